// The Intel HEX record reader shared by the core's image loader and the
// board's firmware loader: what it hands on for each data record, and the
// reason it gives for the edges where those loaders word errors differently.
#include "intelhex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace hex = core8051::intelhex;
using Bytes = std::vector<uint8_t>;

struct Data {
    uint32_t address;
    Bytes bytes;
    bool operator==(const Data&) const = default;
};

void PrintTo(const Data& d, std::ostream* os)
{
    *os << std::hex << d.address << "/" << std::dec << d.bytes.size();
}

constexpr hex::Range ram8k = {0x0000, 0x1FFF};

struct ReadCase {
    const char* name;
    std::string text;
    hex::Options options;
    std::vector<Data> data; // handed on, also when the read fails later
    hex::Error::Kind kind;  // None: the read succeeds
    size_t line;
    uint64_t address = 0; // OutsideRange only
    size_t digits = 0;    // line errors after the ':' only
    uint8_t type = 0;     // UnknownType only
};

void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class IntelHexRead : public testing::TestWithParam<ReadCase> {};

TEST_P(IntelHexRead, HandsOnDataOrNamesTheFault)
{
    const ReadCase& c = GetParam();
    std::vector<Data> data;
    hex::Error error;
    const Bytes text(c.text.begin(), c.text.end());
    const bool ok = hex::read(
        text, c.options,
        [&](uint32_t address, std::span<const uint8_t> bytes) {
            data.push_back({address, Bytes(bytes.begin(), bytes.end())});
        },
        error);
    EXPECT_EQ(ok, c.kind == hex::Error::None);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.address, c.address);
    EXPECT_EQ(error.digits, c.digits);
    if (c.kind == hex::Error::UnknownType) {
        EXPECT_EQ(error.type, c.type);
    }
}

const std::string endRecord = ":00000001FF\n";

INSTANTIATE_TEST_SUITE_P(
    Table, IntelHexRead,
    testing::Values(
        // Lower-case digits, CRLF, trailing blanks and blank lines are read.
        ReadCase{"blankLinesCrLfLowerCase",
                 "\r\n:0300100001aBcD74 \t\r\n  \n:00000001FF\r\n",
                 {ram8k},
                 {{0x0010, {0x01, 0xAB, 0xCD}}},
                 hex::Error::None,
                 0},
        // 02 shifts by 4, 04 by 16; 03 and 05 are skipped; nothing after
        // the end record is read.
        ReadCase{"extensionsStartAddressesAndEnd",
                 ":020000021000EC\n:0100050011E9\n:0400000300000000F9\n"
                 ":020000040001F9\n:0100020022DB\n:0400000500000000F7\n" +
                     endRecord + "garbage\n",
                 {{0, 0x1FFFF}},
                 {{0x10005, {0x11}}, {0x10002, {0x22}}},
                 hex::Error::None,
                 0},
        ReadCase{"indentedRecordAllowed",
                 "\t :0100000055AA\n" + endRecord,
                 {ram8k, true},
                 {{0, {0x55}}},
                 hex::Error::None,
                 0},
        ReadCase{"indentedRecordRefused",
                 "\t :0100000055AA\n" + endRecord,
                 {ram8k, false},
                 {},
                 hex::Error::NoColon,
                 1},
        // The record's shape is judged in order: odd length, digits, then
        // size; so a short line with a bad digit is a digit fault.
        ReadCase{"oddDigits", ":0G0\n", {ram8k}, {}, hex::Error::OddDigits, 1, 0, 3},
        ReadCase{"badDigitInShortLine", ":0G\n", {ram8k}, {}, hex::Error::NotHexDigit, 1, 0, 2},
        ReadCase{"tooShort", ":0000\n", {ram8k}, {}, hex::Error::TooShort, 1, 0, 4},
        ReadCase{"lengthMismatch",
                 ":0100000001FE\n:0200000001FD\n",
                 {ram8k},
                 {{0, {0x01}}},
                 hex::Error::LengthMismatch,
                 2,
                 0,
                 12},
        ReadCase{"checksum", ":0100000001FF\n", {ram8k}, {}, hex::Error::Checksum, 1, 0, 12},
        ReadCase{"segmentRecordOneByte",
                 ":0100000210ED\n",
                 {ram8k},
                 {},
                 hex::Error::AddressLength,
                 1,
                 0,
                 12},
        ReadCase{"unknownType", ":00000006FA\n", {ram8k}, {}, hex::Error::UnknownType, 1, 0, 10, 6},
        // Out of range: the start when it lies beyond, otherwise the first
        // address past the range.
        ReadCase{"crossesTheTop",
                 ":021FFF00AABB7B\n",
                 {ram8k},
                 {},
                 hex::Error::OutsideRange,
                 1,
                 0x2000,
                 14},
        ReadCase{"startsBeyond",
                 ":01200000EEF1\n",
                 {ram8k},
                 {},
                 hex::Error::OutsideRange,
                 1,
                 0x2000,
                 12},
        ReadCase{"belowTheRange",
                 ":010FFF0011E0\n",
                 {{0x1000, 0x1FFF}},
                 {},
                 hex::Error::OutsideRange,
                 1,
                 0x2000,
                 12},
        // A linear base of FFFF0000h, offset FFFFh and two bytes run past
        // 2^32; the end must not wrap round into the range.
        ReadCase{"pastFourGigabytes",
                 ":02000004FFFFFC\n:02FFFF00AABB9B\n" + endRecord,
                 {ram8k},
                 {},
                 hex::Error::OutsideRange,
                 2,
                 0xFFFFFFFF,
                 14},
        // An empty data record names no memory, so its address is not checked.
        ReadCase{"emptyDataRecordAnywhere",
                 ":0080000080\n" + endRecord,
                 {ram8k},
                 {},
                 hex::Error::None,
                 0},
        ReadCase{
            "noEndRecord", ":0100000001FE\n", {ram8k}, {{0, {0x01}}}, hex::Error::NoEndRecord, 0},
        ReadCase{"nothingAtAll", "", {ram8k}, {}, hex::Error::NoEndRecord, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
