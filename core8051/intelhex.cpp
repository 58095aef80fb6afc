#include "intelhex.h"

#include <vector>

namespace core8051::intelhex {

namespace {

bool blank(uint8_t c)
{
    return c == ' ' || c == '\t';
}

} // namespace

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

bool read(std::span<const uint8_t> text, const Options& options, const DataRecord& onData,
          Error& error)
{
    error = {};
    uint32_t base = 0;
    size_t lineNo = 0;
    std::vector<uint8_t> bytes;
    while (!text.empty()) {
        size_t end = 0;
        while (end < text.size() && text[end] != '\n')
            ++end;
        ++lineNo;
        std::span<const uint8_t> line = text.first(end);
        text = text.subspan(end < text.size() ? end + 1 : end);
        while (!line.empty() && (line.back() == '\r' || blank(line.back())))
            line = line.first(line.size() - 1);
        while (options.leadingBlanks && !line.empty() && blank(line.front()))
            line = line.subspan(1);
        if (line.empty())
            continue;
        if (line[0] != ':') {
            error.kind = Error::NoColon;
            error.line = lineNo;
            return false;
        }
        const std::span<const uint8_t> digits = line.subspan(1);
        bytes.clear();
        auto refuse = [&](Error::Kind kind) {
            error.kind = kind;
            error.line = lineNo;
            error.digits = digits.size();
            if (bytes.size() >= 5) {
                error.count = bytes[0];
                error.type = bytes[3];
            }
            return false;
        };
        if (digits.size() % 2 != 0)
            return refuse(Error::OddDigits);
        for (size_t i = 0; i < digits.size(); i += 2) {
            const int hi = hexDigit(digits[i]), lo = hexDigit(digits[i + 1]);
            if (hi < 0 || lo < 0) {
                bytes.clear();
                return refuse(Error::NotHexDigit);
            }
            bytes.push_back(uint8_t(hi << 4 | lo));
        }
        // Length, two address bytes, type and checksum: 5 bytes at the least.
        if (bytes.size() < 5)
            return refuse(Error::TooShort);
        const uint8_t count = bytes[0];
        const uint8_t type = bytes[3];
        if (bytes.size() != size_t(count) + 5)
            return refuse(Error::LengthMismatch);
        uint8_t sum = 0;
        for (uint8_t b : bytes)
            sum = uint8_t(sum + b);
        if (sum != 0)
            return refuse(Error::Checksum);
        const uint32_t offset = uint32_t(bytes[1] << 8 | bytes[2]);
        const std::span<const uint8_t> data(bytes.data() + 4, count);
        switch (type) {
        case 0x00: {
            if (data.empty())
                break;
            // 64 bits: a linear base of FFFF0000h plus the offset and the
            // length passes 2^32.
            const uint64_t start = uint64_t(base) + offset;
            const uint64_t last = start + data.size() - 1;
            const Range& range = options.memory;
            if (start < range.first || last > range.last) {
                error.address = start > range.last ? start : uint64_t(range.last) + 1;
                return refuse(Error::OutsideRange);
            }
            onData(uint32_t(start), data);
            break;
        }
        case 0x01:
            return true;
        case 0x02:
        case 0x04: {
            if (count != 2)
                return refuse(Error::AddressLength);
            const uint32_t value = uint32_t(data[0] << 8 | data[1]);
            base = type == 0x02 ? value << 4 : value << 16;
            break;
        }
        case 0x03:
        case 0x05:
            break;
        default:
            return refuse(Error::UnknownType);
        }
    }
    error.kind = Error::NoEndRecord;
    return false;
}

} // namespace core8051::intelhex
