// Firmware images for the shell loader: a raw memory image (.bix, byte i to
// address i) or Intel HEX (.hex/.ihx, what SDCC and the 8051 assemblers
// write), told apart by content. Parsing does no I/O: each run of contiguous
// data goes to a poke function, so the parser is tested without a board.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace firmware {

// Returns false to stop the parse (the error is then the poke's).
using Poke = std::function<bool(uint32_t address, std::span<const uint8_t> bytes)>;

struct HexError {
    size_t line = 0;      // 1-based; 0 when the error is not one line's
    std::string message;  // English, for the trace
    int64_t address = -1; // the address a refused record names
    enum Kind { None, Syntax, Checksum, OutsideMemory, NoEndRecord, Poke } kind = None;
};

// Whether bytes are meant as Intel HEX: the first non-blank byte is ':'
// followed by a hex digit.
bool isIntelHex(std::span<const uint8_t> bytes);

// Checks every record (syntax, checksum, addresses within ezusb::PROGRAM_RAM)
// before the first poke, then pokes the data merged into runs of at most
// maxRun bytes. Record types 00 data, 01 end, 02 and 04 address extensions,
// 03 and 05 start addresses (ignored: the 8051 starts at 0).
bool parseIntelHex(std::span<const uint8_t> text, const Poke& poke, HexError& error,
                   size_t maxRun = 4096);

} // namespace firmware
