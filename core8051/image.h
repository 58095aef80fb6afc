// Program images for the core: Intel HEX (as sdas8051/sdld and SDCC write
// it) or raw bytes from address 0. Parsing does no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace core8051 {

struct ImageError {
    enum Kind { None, Syntax, RecordLength, Checksum, NoEndRecord, OutsideMemory, TooLarge };
    Kind kind = None;
    size_t line = 0; // 1-based; 0 when no single line is at fault
    uint32_t address = 0;
};

// Fills memory (RAM_SIZE bytes, zeroed first) from Intel HEX. Record types
// 00 data, 01 end (required; nothing after it is read), 02/04 address
// extensions, 03/05 start addresses (ignored: the core starts at 0). Data
// outside 0000h..1FFFh is refused, as it would be lost.
bool parseIntelHex(std::span<const uint8_t> text, std::vector<uint8_t>& memory, ImageError& error);

// A raw image: byte i at address i; larger than the memory is refused.
bool loadRawImage(std::span<const uint8_t> bytes, std::vector<uint8_t>& memory, ImageError& error);

// Dutch text of an error, for the command line.
std::string describe(const ImageError& error);

} // namespace core8051
