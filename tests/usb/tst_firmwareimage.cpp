// The Intel HEX parser without a board: what it hands its poke function, and
// which files it refuses before the first poke.
#include "firmwareimage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One call of the poke function as recorded: where it started and a copy of its bytes, so the
// record does not depend on the span once the call returns. The defaulted == lets EXPECT_EQ
// compare whole vectors of pokes.
struct Poked {
    uint32_t address;
    Bytes bytes;
    bool operator==(const Poked&) const = default;
};

// Shows a poke as hex address and decimal byte count, e.g. a 32-byte run at 0x100 prints "100/32",
// so a failed comparison stays short.
void PrintTo(const Poked& p, std::ostream* os)
{
    *os << std::hex << p.address << "/" << std::dec << p.bytes.size();
}

// Builds one Intel HEX line: count, address high byte first, type, data, then a checksum byte that
// brings the sum of every byte to zero modulo 256. For example, record(0, 1, {}) has bytes 00 00
// 00 01, which sum to 1, so the checksum is 0xFF and the line is ":00000001FF\n".
std::string record(uint16_t address, uint8_t type, const Bytes& data)
{
    Bytes b = {uint8_t(data.size()), uint8_t(address >> 8), uint8_t(address), type};
    b.insert(b.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t x : b)
        sum = uint8_t(sum + x);
    // Two's complement of the running sum, so that adding it wraps the total to 0.
    b.push_back(uint8_t(-sum));
    std::string text = ":";
    // Two digits plus the terminator that snprintf always writes.
    char hex[3];
    for (uint8_t x : b) {
        std::snprintf(hex, sizeof hex, "%02X", x);
        text += hex;
    }
    return text + "\n";
}

// The end-of-file record; every case the parser accepts carries one.
const std::string end = record(0, 1, {});

// n consecutive byte values starting at first, so run(16, 16) is 0x10..0x1F and follows run(0, 16)
// to form run(0, 32).
Bytes run(uint8_t first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(first + i);
    return b;
}

struct HexCase {
    const char* name;
    std::string text;
    size_t maxRun;
    bool ok;
    std::vector<Poked> pokes;
    firmware::HexError::Kind kind;
    size_t line;
    int64_t address;
};

void PrintTo(const HexCase& c, std::ostream* os)
{
    *os << c.name;
}

class IntelHex : public testing::TestWithParam<HexCase> {};

// isIntelHex must accept every text here, including files the parser refuses, so recognising a
// file and accepting it are separate verdicts.
TEST_P(IntelHex, PokesRunsOrRefusesWhole)
{
    const HexCase& c = GetParam();
    std::vector<Poked> pokes;
    firmware::HexError error;
    const Bytes text(c.text.begin(), c.text.end());
    bool ok = firmware::parseIntelHex(
        text,
        [&](uint32_t address, std::span<const uint8_t> bytes) {
            pokes.push_back({address, Bytes(bytes.begin(), bytes.end())});
            // Pokes always succeed here; a failing poke has its own test below.
            return true;
        },
        error, c.maxRun);
    EXPECT_EQ(ok, c.ok) << error.message;
    EXPECT_EQ(pokes, c.pokes);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.address, c.address);
    EXPECT_TRUE(firmware::isIntelHex(text));
}

// Two records at 0x1B3E..0x1B40 and 0x1B3F being accepted means memory ends after 0x1B3F, so the
// first address outside (0x1B40) is named. A type-2 base of 0x1000 shifted by 4 and a type-4 base
// of 0x0001 shifted by 16 both reach 0x10000. ":0100000001FF" sums to 0x101, not a multiple of
// 256, so the checksum fails. ":0200000001FD" sums to 0x100 and passes the checksum, yet it claims
// 2 data bytes and has 1.
INSTANTIATE_TEST_SUITE_P(
    Table, IntelHex,
    testing::Values(HexCase{"adjacentRecordsMerge",
                            record(0, 0, run(0, 16)) + record(16, 0, run(16, 16)) + end,
                            4096,
                            true,
                            {{0, run(0, 32)}},
                            firmware::HexError::None,
                            0,
                            -1},
                    HexCase{"gapStartsNewRun",
                            record(0, 0, run(0, 4)) + record(0x100, 0, run(9, 2)) + end,
                            4096,
                            true,
                            {{0, run(0, 4)}, {0x100, run(9, 2)}},
                            firmware::HexError::None,
                            0,
                            -1},
                    HexCase{"outOfOrderRecordsSorted",
                            record(4, 0, run(4, 4)) + record(0, 0, run(0, 4)) + end,
                            4096,
                            true,
                            {{0, run(0, 8)}},
                            firmware::HexError::None,
                            0,
                            -1},
                    HexCase{"runsSplitAtMaxRun",
                            record(0, 0, run(0, 10)) + end,
                            4,
                            true,
                            {{0, run(0, 4)}, {4, run(4, 4)}, {8, run(8, 2)}},
                            firmware::HexError::None,
                            0,
                            -1},
                    HexCase{"lastMemoryByte",
                            record(0x1B3F, 0, {0xEE}) + end,
                            4096,
                            true,
                            {{0x1B3F, {0xEE}}},
                            firmware::HexError::None,
                            0,
                            -1},
                    HexCase{"startAddressRecordIgnored",
                            record(0, 3, {0, 0, 0, 0}) + record(0, 0, {1}) + end,
                            4096,
                            true,
                            {{0, {1}}},
                            firmware::HexError::None,
                            0,
                            -1},
                    HexCase{"nothingAfterEndRecord",
                            record(0, 0, {1}) + end + "garbage\n",
                            4096,
                            true,
                            {{0, {1}}},
                            firmware::HexError::None,
                            0,
                            -1},
                    HexCase{"crossesEndOfMemory",
                            record(0, 0, {1}) + record(0x1B3E, 0, {1, 2, 3}) + end,
                            4096,
                            false,
                            {},
                            firmware::HexError::OutsideMemory,
                            2,
                            0x1B40},
                    HexCase{"segmentAddressMovesOut",
                            record(0, 2, {0x10, 0x00}) + record(0, 0, {1}) + end,
                            4096,
                            false,
                            {},
                            firmware::HexError::OutsideMemory,
                            2,
                            0x10000},
                    HexCase{"linearAddressMovesOut",
                            record(0, 4, {0x00, 0x01}) + record(0, 0, {1}) + end,
                            4096,
                            false,
                            {},
                            firmware::HexError::OutsideMemory,
                            2,
                            0x10000},
                    HexCase{"badChecksum",
                            ":0100000001FF\n" + end,
                            4096,
                            false,
                            {},
                            firmware::HexError::Checksum,
                            1,
                            -1},
                    HexCase{"lengthDisagrees",
                            ":0200000001FD\n" + end,
                            4096,
                            false,
                            {},
                            firmware::HexError::Syntax,
                            1,
                            -1},
                    HexCase{"unknownType",
                            record(0, 7, {}) + end,
                            4096,
                            false,
                            {},
                            firmware::HexError::Syntax,
                            1,
                            -1},
                    HexCase{"missingEndRecord",
                            record(0, 0, {1}),
                            4096,
                            false,
                            {},
                            firmware::HexError::NoEndRecord,
                            0,
                            -1},
                    HexCase{"secondLineNotARecord",
                            record(0, 0, {1}) + "hello\n" + end,
                            4096,
                            false,
                            {},
                            firmware::HexError::Syntax,
                            2,
                            -1}),
    [](const auto& info) { return std::string(info.param.name); });

// What expbord-fw shows in brackets for a malformed record: a short or odd
// line is called that even when a digit is bad too, and an indented record
// is no record.
struct WordsCase {
    // The malformed line goes in as the second line; message is the exact text the parser
    // produces.
    const char* name;
    std::string text;
    std::string message;
};

void PrintTo(const WordsCase& c, std::ostream* os)
{
    *os << c.name;
}

class IntelHexWords : public testing::TestWithParam<WordsCase> {};

TEST_P(IntelHexWords, SyntaxMessage)
{
    const WordsCase& c = GetParam();
    firmware::HexError error;
    const std::string text = record(0, 0, {1}) + c.text + end;
    // maxRun is left out, so the parser's default run length applies.
    EXPECT_FALSE(firmware::parseIntelHex(
        Bytes(text.begin(), text.end()), [](uint32_t, std::span<const uint8_t>) { return true; },
        error));
    EXPECT_EQ(error.kind, firmware::HexError::Syntax);
    EXPECT_EQ(error.line, 2u);
    EXPECT_EQ(error.message, c.message);
}

// ":0000" has 4 digits and ":00000001F" has 9. ":0G" counts as short even though G is not a hex
// digit, because the length verdict wins.
INSTANTIATE_TEST_SUITE_P(
    Table, IntelHexWords,
    testing::Values(
        WordsCase{"indented", "  " + record(0, 0, {1}), "not a record (no ':')"},
        WordsCase{"short", ":0000\n", "record too short or odd number of digits"},
        WordsCase{"odd", ":00000001F\n", "record too short or odd number of digits"},
        WordsCase{"shortWithBadDigit", ":0G\n", "record too short or odd number of digits"},
        WordsCase{"badDigit", ":0000000G01FF\n", "not a hex digit"},
        WordsCase{"lengthDisagrees", ":0200000001FD\n",
                  "length field says 2 data bytes, record has 1"},
        WordsCase{"segmentOneByte", record(0, 2, {0x10}), "address record needs 2 data bytes"},
        WordsCase{"unknownType", record(0, 6, {}), "unknown record type 6"}),
    [](const auto& info) { return std::string(info.param.name); });

// The three records are not adjacent, so each one is its own poke. The second poke fails, and only
// two calls are allowed.
TEST(IntelHexPoke, FailedPokeStopsAndNamesTheAddress)
{
    const std::string text = record(0, 0, {1}) + record(0x10, 0, {2}) + record(0x20, 0, {3}) + end;
    int calls = 0;
    firmware::HexError error;
    EXPECT_FALSE(firmware::parseIntelHex(
        Bytes(text.begin(), text.end()),
        [&](uint32_t address, std::span<const uint8_t>) { return ++calls, address != 0x10; },
        error));
    EXPECT_EQ(calls, 2) << "nothing is poked after the failure";
    EXPECT_EQ(error.kind, firmware::HexError::Poke);
    // The error names the start of the poke that failed.
    EXPECT_EQ(error.address, 0x10);
}

// Binary bytes, a lone ':', ':G0' with a non-hex digit, and empty input are all treated as raw
// images.
TEST(IntelHexContent, RawImagesAreNotHex)
{
    for (const std::string& raw :
         {std::string("\x02\x01\x00", 3), std::string(":"), std::string(":G0"), std::string()})
        EXPECT_FALSE(firmware::isIntelHex(Bytes(raw.begin(), raw.end()))) << raw;
    // Blank lines and leading spaces before the first record still count as hex, unlike the
    // indented record that the parser rejects.
    const std::string blankFirst = "\r\n  :00000001FF\n";
    EXPECT_TRUE(firmware::isIntelHex(Bytes(blankFirst.begin(), blankFirst.end())));
}

} // namespace
