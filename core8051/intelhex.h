// Intel HEX records, the one reader behind every image loader: it splits the
// text into records, checks them and hands each data record on with its
// absolute address. What the data becomes and how an error is worded is the
// caller's, so the reasons below are finer than any caller reports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace core8051::intelhex {

// 0..15 for a hex digit (either case), -1 otherwise.
int hexDigit(uint8_t c);

// The addresses data may go to, both ends included.
struct Range {
    uint32_t first;
    uint32_t last;
};

struct Options {
    Range memory;
    // Whether a record may be indented by spaces and tabs; trailing blanks
    // and CR are always allowed.
    bool leadingBlanks = true;
};

struct Error {
    // Per line, checked in this order: NoColon, OddDigits, NotHexDigit,
    // TooShort (under 5 bytes), LengthMismatch, Checksum, then by type.
    enum Kind {
        None,
        NoColon,
        OddDigits,
        NotHexDigit,
        TooShort,
        LengthMismatch,
        Checksum,
        AddressLength, // an 02/04 record without exactly 2 data bytes
        UnknownType,
        OutsideRange,
        NoEndRecord
    };
    Kind kind = None;
    size_t line = 0;   // 1-based; 0 for NoEndRecord
    size_t digits = 0; // characters after the line's ':'; 0 for NoColon
    uint8_t count = 0; // the record's length field, once its bytes are read
    uint8_t type = 0;  // the record's type, once its bytes are read
    // OutsideRange: the record's start when it lies beyond the range,
    // otherwise the first address past the range.
    uint64_t address = 0;
};

// Called for each data record that carries bytes, in file order.
using DataRecord = std::function<void(uint32_t address, std::span<const uint8_t> data)>;

// Reads records up to the end record (01; required, nothing after it is
// read). 02 and 04 set the segment and linear base, 03 and 05 (start
// addresses) are skipped. Stops at the first error; data records before it
// have been handed on already.
bool read(std::span<const uint8_t> text, const Options& options, const DataRecord& onData,
          Error& error);

} // namespace core8051::intelhex
