#include "firmwareimage.h"
#include "ezusb.h"

#include <map>

namespace firmware {

namespace {

int hexDigit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool blank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct Record {
    uint8_t type = 0;
    uint16_t offset = 0;
    std::vector<uint8_t> data;
};

// One line without its line end; false with error set when it is no record.
bool parseRecord(std::span<const uint8_t> line, Record& record, HexError& error)
{
    while (!line.empty() && blank(line.back()))
        line = line.first(line.size() - 1);
    if (line.empty() || line[0] != ':') {
        error.kind = HexError::Syntax;
        error.message = "not a record (no ':')";
        return false;
    }
    line = line.subspan(1);
    if (line.size() % 2 || line.size() < 10) {
        error.kind = HexError::Syntax;
        error.message = "record too short or odd number of digits";
        return false;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < line.size(); i += 2) {
        int hi = hexDigit(line[i]), lo = hexDigit(line[i + 1]);
        if (hi < 0 || lo < 0) {
            error.kind = HexError::Syntax;
            error.message = "not a hex digit";
            return false;
        }
        bytes.push_back(uint8_t(hi << 4 | lo));
    }
    const size_t count = bytes[0];
    if (bytes.size() != count + 5) {
        error.kind = HexError::Syntax;
        error.message = "length field says " + std::to_string(count) + " data bytes, record has " +
                        std::to_string(bytes.size() > 5 ? bytes.size() - 5 : 0);
        return false;
    }
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = uint8_t(sum + b);
    if (sum != 0) {
        error.kind = HexError::Checksum;
        error.message = "checksum mismatch";
        return false;
    }
    record.offset = uint16_t(bytes[1] << 8 | bytes[2]);
    record.type = bytes[3];
    record.data.assign(bytes.begin() + 4, bytes.end() - 1);
    return true;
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
    // byte written twice takes its last value.
    std::map<uint32_t, uint8_t> memory;
    uint32_t base = 0;
    bool ended = false;
    size_t lineNumber = 0;
    while (!text.empty() && !ended) {
        ++lineNumber;
        size_t end = 0;
        while (end < text.size() && text[end] != '\n')
            ++end;
        std::span<const uint8_t> line = text.first(end);
        text = text.subspan(end < text.size() ? end + 1 : end);
        bool empty = true;
        for (uint8_t c : line)
            empty = empty && blank(c);
        if (empty)
            continue;
        Record record;
        if (!parseRecord(line, record, error)) {
            error.line = lineNumber;
            return false;
        }
        switch (record.type) {
        case 0x00: {
            const uint32_t address = base + record.offset;
            const uint64_t last = uint64_t(address) + record.data.size() - 1;
            constexpr ezusb::MemoryRegion ram = ezusb::PROGRAM_RAM;
            if (!record.data.empty() && (address < ram.first || last > ram.last)) {
                error.kind = HexError::OutsideMemory;
                error.line = lineNumber;
                error.address = address > ram.last ? int64_t(address) : int64_t(ram.last + 1);
                error.message = "data outside the board's memory";
                return false;
            }
            for (size_t i = 0; i < record.data.size(); ++i)
                memory[uint32_t(address + i)] = record.data[i];
            break;
        }
        case 0x01:
            ended = true;
            break;
        case 0x02:
        case 0x04:
            if (record.data.size() != 2) {
                error.kind = HexError::Syntax;
                error.line = lineNumber;
                error.message = "address record needs 2 data bytes";
                return false;
            }
            base = record.type == 0x02 ? uint32_t(record.data[0] << 8 | record.data[1]) << 4
                                       : uint32_t(record.data[0] << 8 | record.data[1]) << 16;
            break;
        case 0x03:
        case 0x05:
            break;
        default:
            error.kind = HexError::Syntax;
            error.line = lineNumber;
            error.message = "unknown record type " + std::to_string(record.type);
            return false;
        }
    }
    // A file cut short (no end record) may have lost data: refuse it whole.
    if (!ended) {
        error.kind = HexError::NoEndRecord;
        error.message = "no end-of-file record";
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
