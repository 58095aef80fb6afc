#include "firmwareimage.h"
#include "ezusb.h"
#include "intelhex.h"

#include <map>

namespace firmware {

namespace {

using core8051::intelhex::hexDigit;

bool blank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The reader's reason in this loader's kinds and words.
void report(const core8051::intelhex::Error& from, HexError& error)
{
    using Reason = core8051::intelhex::Error;
    error.line = from.line;
    error.kind = HexError::Syntax;
    switch (from.kind) {
    case Reason::None:
        error.kind = HexError::None;
        break;
    case Reason::NoColon:
        error.message = "not a record (no ':')";
        break;
    case Reason::OddDigits:
    case Reason::NotHexDigit:
    case Reason::TooShort:
        // A line too short or of odd length is reported as such even when
        // a digit is bad as well.
        error.message = from.digits % 2 || from.digits < 10
                            ? "record too short or odd number of digits"
                            : "not a hex digit";
        break;
    case Reason::LengthMismatch:
        error.message = "length field says " + std::to_string(from.count) +
                        " data bytes, record has " + std::to_string(from.digits / 2 - 5);
        break;
    case Reason::Checksum:
        error.kind = HexError::Checksum;
        error.message = "checksum mismatch";
        break;
    case Reason::AddressLength:
        error.message = "address record needs 2 data bytes";
        break;
    case Reason::UnknownType:
        error.message = "unknown record type " + std::to_string(from.type);
        break;
    case Reason::OutsideRange:
        error.kind = HexError::OutsideMemory;
        error.address = int64_t(from.address);
        error.message = "data outside the board's memory";
        break;
    case Reason::NoEndRecord:
        error.kind = HexError::NoEndRecord;
        error.message = "no end-of-file record";
        break;
    }
}

} // namespace

bool isIntelHex(std::span<const uint8_t> bytes)
{
    size_t i = 0;
    while (i < bytes.size() && blank(bytes[i]))
        ++i;
    // An 8051 image starts with its reset vector (mostly LJMP, 0x02), never
    // with ':' and a hex digit, so a damaged record still counts as HEX and
    // is refused instead of being sent as raw bytes.
    return i + 1 < bytes.size() && bytes[i] == ':' && hexDigit(bytes[i + 1]) >= 0;
}

bool parseIntelHex(std::span<const uint8_t> text, const Poke& poke, HexError& error, size_t maxRun)
{
    error = {};
    // Address -> byte, so that records in any order merge into runs and a
    // byte written twice takes its last value. Nothing is poked until every
    // record has passed: a file cut short (no end record) may have lost data,
    // so it is refused whole.
    std::map<uint32_t, uint8_t> memory;
    core8051::intelhex::Error hexError;
    constexpr ezusb::MemoryRegion ram = ezusb::PROGRAM_RAM;
    if (!core8051::intelhex::read(
            text, {.memory = {ram.first, ram.last}, .leadingBlanks = false},
            [&memory](uint32_t address, std::span<const uint8_t> data) {
                for (size_t i = 0; i < data.size(); ++i)
                    memory[uint32_t(address + i)] = data[i];
            },
            hexError)) {
        report(hexError, error);
        return false;
    }
    std::vector<uint8_t> run;
    uint32_t runStart = 0;
    auto flush = [&] {
        if (run.empty())
            return true;
        bool ok = poke(runStart, run);
        run.clear();
        if (!ok) {
            error.kind = HexError::Poke;
            error.address = runStart;
            error.message = "the board did not take the data";
        }
        return ok;
    };
    for (const auto& [address, value] : memory) {
        if (!run.empty() && (address != runStart + run.size() || run.size() == maxRun))
            if (!flush())
                return false;
        if (run.empty())
            runStart = address;
        run.push_back(value);
    }
    return flush();
}

} // namespace firmware
