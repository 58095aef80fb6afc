#include "image.h"

#include "core.h"

#include <cstdio>

namespace core8051 {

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

bool fail(ImageError& error, ImageError::Kind kind, size_t line, uint32_t address = 0)
{
    error.kind = kind;
    error.line = line;
    error.address = address;
    return false;
}

} // namespace

bool parseIntelHex(std::span<const uint8_t> text, std::vector<uint8_t>& memory, ImageError& error)
{
    memory.assign(RAM_SIZE, 0);
    uint32_t base = 0;
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size() && text[end] != '\n')
            ++end;
        ++lineNo;
        std::span<const uint8_t> line = text.subspan(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line = line.first(line.size() - 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line = line.subspan(1);
        if (line.empty())
            continue;
        if (line[0] != ':' || (line.size() - 1) % 2 != 0)
            return fail(error, ImageError::Syntax, lineNo);
        std::vector<uint8_t> bytes;
        for (size_t i = 1; i + 1 < line.size(); i += 2) {
            const int hi = hexDigit(line[i]), lo = hexDigit(line[i + 1]);
            if (hi < 0 || lo < 0)
                return fail(error, ImageError::Syntax, lineNo);
            bytes.push_back(uint8_t(hi << 4 | lo));
        }
        if (bytes.size() < 5)
            return fail(error, ImageError::RecordLength, lineNo);
        const size_t count = bytes[0];
        if (bytes.size() != count + 5)
            return fail(error, ImageError::RecordLength, lineNo);
        uint8_t sum = 0;
        for (uint8_t b : bytes)
            sum = uint8_t(sum + b);
        if (sum != 0)
            return fail(error, ImageError::Checksum, lineNo);
        const uint32_t offset = uint32_t(bytes[1] << 8 | bytes[2]);
        const uint8_t type = bytes[3];
        const uint8_t* data = bytes.data() + 4;
        switch (type) {
        case 0x00: {
            const uint32_t start = base + offset;
            if (count > 0 && start + count > RAM_SIZE)
                return fail(error, ImageError::OutsideMemory, lineNo,
                            start >= RAM_SIZE ? start : RAM_SIZE);
            for (size_t i = 0; i < count; ++i)
                memory[start + i] = data[i];
            break;
        }
        case 0x01:
            return true;
        case 0x02:
            if (count != 2)
                return fail(error, ImageError::RecordLength, lineNo);
            base = uint32_t(data[0] << 8 | data[1]) << 4;
            break;
        case 0x04:
            if (count != 2)
                return fail(error, ImageError::RecordLength, lineNo);
            base = uint32_t(data[0] << 8 | data[1]) << 16;
            break;
        case 0x03:
        case 0x05:
            break;
        default:
            return fail(error, ImageError::Syntax, lineNo);
        }
    }
    return fail(error, ImageError::NoEndRecord, 0);
}

bool loadRawImage(std::span<const uint8_t> bytes, std::vector<uint8_t>& memory, ImageError& error)
{
    if (bytes.size() > RAM_SIZE)
        return fail(error, ImageError::TooLarge, 0, uint32_t(bytes.size()));
    memory.assign(RAM_SIZE, 0);
    std::copy(bytes.begin(), bytes.end(), memory.begin());
    return true;
}

std::string describe(const ImageError& error)
{
    std::string where = error.line ? "regel " + std::to_string(error.line) + ": " : "";
    char address[8];
    std::snprintf(address, sizeof address, "%04X", unsigned(error.address));
    switch (error.kind) {
    case ImageError::None:
        return "geen fout";
    case ImageError::Syntax:
        return where + "geen geldig Intel HEX-record";
    case ImageError::RecordLength:
        return where + "recordlengte klopt niet";
    case ImageError::Checksum:
        return where + "controlegetal klopt niet";
    case ImageError::NoEndRecord:
        return "geen eindrecord";
    case ImageError::OutsideMemory:
        return where + "gegevens buiten het geheugen (0000..1FFF), op adres " + address;
    case ImageError::TooLarge:
        return "groter dan het geheugen van 8192 bytes (" + std::to_string(error.address) +
               " bytes)";
    }
    return {};
}

} // namespace core8051
