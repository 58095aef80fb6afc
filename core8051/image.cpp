#include "image.h"

#include "core.h"
#include "intelhex.h"

#include <algorithm>
#include <cstdio>

namespace core8051 {

namespace {

bool fail(ImageError& error, ImageError::Kind kind, size_t line, uint32_t address = 0)
{
    error.kind = kind;
    error.line = line;
    error.address = address;
    return false;
}

ImageError::Kind imageErrorKind(intelhex::Error::Kind kind)
{
    switch (kind) {
    case intelhex::Error::TooShort:
    case intelhex::Error::LengthMismatch:
    case intelhex::Error::AddressLength:
        return ImageError::RecordLength;
    case intelhex::Error::Checksum:
        return ImageError::Checksum;
    case intelhex::Error::OutsideRange:
        return ImageError::OutsideMemory;
    case intelhex::Error::NoEndRecord:
        return ImageError::NoEndRecord;
    case intelhex::Error::None:
        return ImageError::None;
    case intelhex::Error::NoColon:
    case intelhex::Error::OddDigits:
    case intelhex::Error::NotHexDigit:
    case intelhex::Error::UnknownType:
        break;
    }
    return ImageError::Syntax;
}

} // namespace

bool parseIntelHex(std::span<const uint8_t> text, std::vector<uint8_t>& memory, ImageError& error)
{
    memory.assign(RAM_SIZE, 0);
    intelhex::Error hexError;
    const bool ok = intelhex::read(
        text, {.memory = {0, RAM_SIZE - 1}, .leadingBlanks = true},
        [&memory](uint32_t address, std::span<const uint8_t> data) {
            std::copy(data.begin(), data.end(), memory.begin() + address);
        },
        hexError);
    if (!ok)
        return fail(error, imageErrorKind(hexError.kind), hexError.line,
                    uint32_t(hexError.address));
    return true;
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
    char address[12]; // up to FFFFFFFF and the terminator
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
