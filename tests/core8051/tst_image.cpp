// The core's Intel HEX loader: how the record reader's edges reach its error
// kinds (the words are describe()'s, checked through `expbord-sim core`).
#include "image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core8051::ImageError;

struct KindCase {
    const char* name;
    std::string text;
    ImageError::Kind kind; // None: loads
    size_t line;
    uint32_t address = 0;
};

void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreImageHex : public testing::TestWithParam<KindCase> {};

TEST_P(CoreImageHex, ErrorKind)
{
    const KindCase& c = GetParam();
    const std::vector<uint8_t> text(c.text.begin(), c.text.end());
    std::vector<uint8_t> memory;
    ImageError error;
    EXPECT_EQ(core8051::parseIntelHex(text, memory, error), c.kind == ImageError::None);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.address, c.address);
    ASSERT_EQ(memory.size(), 0x2000u);
    // Line 1 of every case loads 55h at 0.
    EXPECT_EQ(memory[0], 0x55);
}

const std::string first = ":0100000055AA\n";
const std::string endRecord = ":00000001FF\n";

INSTANTIATE_TEST_SUITE_P(
    Table, CoreImageHex,
    testing::Values(
        KindCase{"indentedRecordLoads", first + "\t :010100006698\n" + endRecord, ImageError::None,
                 0},
        KindCase{"notARecord", first + "hello\n", ImageError::Syntax, 2},
        KindCase{"shortWithBadDigit", first + ":0G\n", ImageError::Syntax, 2},
        KindCase{"short", first + ":0000\n", ImageError::RecordLength, 2},
        KindCase{"segmentOneByte", first + ":0100000210ED\n", ImageError::RecordLength, 2},
        KindCase{"unknownType", first + ":00000006FA\n", ImageError::Syntax, 2},
        // A linear base of FFFF0000h puts these two bytes past
        // 2^32: refused, not wrapped round into memory.
        KindCase{"pastFourGigabytes", first + ":02000004FFFFFC\n:02FFFF00AABB9B\n" + endRecord,
                 ImageError::OutsideMemory, 3, 0xFFFFFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

// The message names the whole address, however far out it lies.
TEST(CoreImageHex, OutsideMemoryNamesTheWholeAddress)
{
    ImageError error;
    error.kind = ImageError::OutsideMemory;
    error.line = 3;
    error.address = 0xFFFFFFFF;
    EXPECT_EQ(describe(error),
              "regel 3: gegevens buiten het geheugen (0000..1FFF), op adres FFFFFFFF");
    error.address = 0x2000;
    EXPECT_EQ(describe(error), "regel 3: gegevens buiten het geheugen (0000..1FFF), op adres 2000");
}

} // namespace
