// The anchor download's address block, which both ends of the request share.
#include "ezusb.h"

#include "printrows.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using testsupport::PrintTo;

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
    const AnchorCase& c = GetParam();
    EXPECT_EQ(ezusb::anchorAddressBlock(c.address), c.block);
    EXPECT_EQ(ezusb::anchorAddress(c.block), std::optional<uint16_t>(c.address));
}

INSTANTIATE_TEST_SUITE_P(Cases, AnchorAddress,
                         ::testing::Values(AnchorCase{"Zero", 0x0000, {0x00, 0x00}},
                                           AnchorCase{"Cpucs", 0x7F92, {0x92, 0x7F}},
                                           AnchorCase{"RamEnd", 0x1B3F, {0x3F, 0x1B}},
                                           AnchorCase{"Top", 0xFFFF, {0xFF, 0xFF}}));

TEST(AnchorAddress, NothingFromABlockThatIsNotTwoBytes)
{
    for (const std::vector<uint8_t>& block :
         {std::vector<uint8_t>{}, {0x92}, {0x92, 0x7F, 0x00}, {0x00, 0x00, 0x00, 0x00}})
        EXPECT_EQ(ezusb::anchorAddress(block), std::nullopt) << block.size() << " bytes";
}
