// The board's small encodings that both ends of a request share: the anchor
// download's address block and the device names of the boards.
#include "devicelayer.h"
#include "ezusb.h"

#include "printrows.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using testsupport::PrintTo;

// One row of the anchor address table: the test's name, a 16-bit address and the two-byte block
// expected for it.
struct AnchorCase {
    const char* name;
    uint16_t address;
    ezusb::AnchorAddressBlock block;
};

class AnchorAddress : public ::testing::TestWithParam<AnchorCase> {};

// The chip takes the address low byte first; the model and the USB transport
// read it back with the same function.
TEST_P(AnchorAddress, EncodesLowByteFirstAndReadsBack)
{
    // Checks both directions for each row. For example, 0x7F92 encodes to {0x92, 0x7F}, low byte
    // first, and that block decodes back to 0x7F92 inside an optional.
    const AnchorCase& c = GetParam();
    EXPECT_EQ(ezusb::anchorAddressBlock(c.address), c.block);
    EXPECT_EQ(ezusb::anchorAddress(c.block), std::optional<uint16_t>(c.address));
}

INSTANTIATE_TEST_SUITE_P(Cases, AnchorAddress,
                         ::testing::Values(AnchorCase{"Zero", 0x0000, {0x00, 0x00}},
                                           AnchorCase{"Cpucs", 0x7F92, {0x92, 0x7F}},
                                           AnchorCase{"RamEnd", 0x1B3F, {0x3F, 0x1B}},
                                           AnchorCase{"Top", 0xFFFF, {0xFF, 0xFF}}));

// anchorAddress gives nullopt for any block that is not exactly two bytes; zero, one, three and
// four bytes are tried, and the size is streamed into the failure message to tell the cases apart.
TEST(AnchorAddress, NothingFromABlockThatIsNotTwoBytes)
{
    for (const std::vector<uint8_t>& block :
         {std::vector<uint8_t>{}, {0x92}, {0x92, 0x7F, 0x00}, {0x00, 0x00, 0x00, 0x00}})
        EXPECT_EQ(ezusb::anchorAddress(block), std::nullopt) << block.size() << " bytes";
}

// number is the value the name must parse to, or nullopt where the name must be rejected.
struct NameCase {
    const char* name;
    const char* text;
    std::optional<unsigned> number;
};

class BoardName : public ::testing::TestWithParam<NameCase> {};

TEST_P(BoardName, ParsesOnlyDigitsAfterThePrefix)
{
    EXPECT_EQ(device::boardNumberOf(GetParam().text), GetParam().number);
}

// The cases mark the edges of boardNumberOf. It takes only decimal digits after the exact
// lowercase "ezusb-" prefix, and leading zeros are allowed, so "ezusb-01" gives 1. It accepts at
// most 2147483647; one more than that, or a longer run of digits, gives nullopt, as do a sign, a
// space, letters, a ".ctl" suffix, another prefix and an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardName,
    ::testing::Values(
        NameCase{"Zero", "ezusb-0", 0u}, NameCase{"Seven", "ezusb-7", 7u},
        NameCase{"ThreeDigits", "ezusb-123", 123u}, NameCase{"LeadingZero", "ezusb-01", 1u},
        NameCase{"LargestInt", "ezusb-2147483647", 2147483647u},
        NameCase{"PastInt", "ezusb-2147483648", std::nullopt},
        NameCase{"Overflow", "ezusb-99999999999999999999", std::nullopt},
        NameCase{"NoNumber", "ezusb-", std::nullopt},
        NameCase{"ControlSocket", "ezusb-0.ctl", std::nullopt},
        NameCase{"Sign", "ezusb-+1", std::nullopt}, NameCase{"Negative", "ezusb--1", std::nullopt},
        NameCase{"Letters", "ezusb-abc", std::nullopt}, NameCase{"Space", "ezusb- 1", std::nullopt},
        NameCase{"OtherPrefix", "ezusb0", std::nullopt},
        NameCase{"UpperCase", "EZUSB-0", std::nullopt}, NameCase{"Empty", "", std::nullopt}));

// Round trip: each number, up to the largest one accepted, formats as "ezusb-" plus its decimal
// digits and parses back to itself.
TEST(BoardName, FormatsWhatItParses)
{
    for (unsigned n : {0u, 1u, 42u, 2147483647u}) {
        EXPECT_EQ(device::boardDeviceName(n), "ezusb-" + std::to_string(n));
        EXPECT_EQ(device::boardNumberOf(device::boardDeviceName(n)), n);
    }
}
