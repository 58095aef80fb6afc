/*
 * Turns the raw PS/2 byte stream from the board into key events and maps scan codes to the
 * player's key values. The two lookup tables are built once from lists of code and value pairs,
 * and any code not listed reads 0. decode walks the bytes, tells the prefixed sequences apart from
 * single codes and reports each event to a KeySink. It returns how many bytes it used, so the
 * caller can keep an unfinished sequence for the next call.
 */
#include "scancodes.h"
#include "boardkeys.h"

#include <utility>

namespace scancode {

namespace {

using Table = std::array<uint8_t, 256>;

// Any byte code is a valid index. If a code appears twice in the list, the later pair wins.
constexpr Table makeTable(std::initializer_list<std::pair<uint8_t, uint8_t>> entries)
{
    Table t{};
    for (auto [code, value] : entries)
        t[code] = value;
    return t;
}

// Guarantees that F1 + k for k from 0 to 11 stays between F1 and F12, so value minus F1 gives a
// track index from 0 to 11.
static_assert(board::key::F12 - board::key::F1 == 11, "twelve function keys in a row");

} // namespace

const Table scanCodeTable = makeTable({
    // F1..F12 in order; the value minus F1 is a track index.
    {0x05, board::key::F1},
    {0x06, board::key::F1 + 1},
    {0x04, board::key::F1 + 2},
    {0x0C, board::key::F1 + 3},
    {0x03, board::key::F1 + 4},
    {0x0B, board::key::F1 + 5},
    {0x83, board::key::F1 + 6},
    {0x0A, board::key::F1 + 7},
    {0x01, board::key::F1 + 8},
    {0x09, board::key::F1 + 9},
    {0x78, board::key::F1 + 10},
    {0x07, board::key::F12},
    // Letters A..Z.
    {0x1C, 'A'},
    {0x32, 'B'},
    {0x21, 'C'},
    {0x23, 'D'},
    {0x24, 'E'},
    {0x2B, 'F'},
    {0x34, 'G'},
    {0x33, 'H'},
    {0x43, 'I'},
    {0x3B, 'J'},
    {0x42, 'K'},
    {0x4B, 'L'},
    {0x3A, 'M'},
    {0x31, 'N'},
    {0x44, 'O'},
    {0x4D, 'P'},
    {0x15, 'Q'},
    {0x2D, 'R'},
    {0x1B, 'S'},
    {0x2C, 'T'},
    {0x3C, 'U'},
    {0x2A, 'V'},
    {0x1D, 'W'},
    {0x22, 'X'},
    {0x35, 'Y'},
    {0x1A, 'Z'},
    // Digits of the main block.
    {0x16, '1'},
    {0x1E, '2'},
    {0x26, '3'},
    {0x25, '4'},
    {0x2E, '5'},
    {0x36, '6'},
    {0x3D, '7'},
    {0x3E, '8'},
    {0x46, '9'},
    {0x45, '0'},
    // Punctuation and control keys. The equals key gives '+', its shifted character.
    {0x0D, 0x09},
    {0x0E, '`'},
    {0x29, ' '},
    {0x41, ','},
    {0x49, '.'},
    {0x4A, '/'},
    {0x4C, ';'},
    {0x4E, '-'},
    {0x52, '\''},
    {0x54, '['},
    {0x55, '+'},
    {0x5B, ']'},
    {0x5D, '\\'},
    {0x58, 0x14},
    {0x5A, 0x0D},
    {0x66, board::key::Backspace},
    {0x76, 0x1B},
    {0x77, 0x90},
    {0x79, 0x6B},
    {0x7B, 0x6D},
    {0x7C, 0x6A},
    {0x7E, 0x91},
});

// Page Down and Page Up carry each other's virtual-key codes (see boardkeys.h).
const Table extendedScanCodeTable = makeTable({
    {0x5A, board::key::PlayPause}, // keypad Enter
    {0x66, board::key::Backspace},
    {0x69, board::key::End},
    {0x6C, board::key::Home},
    {0x70, 0x2D}, // Insert
    {0x71, board::key::Delete},
    {0x7A, board::key::PageDown},
    {0x7C, 0x2C}, // Print Screen, its second code
    {0x7D, board::key::PageUp},
});

size_t decode(std::span<const uint8_t> bytes, KeySink& sink)
{
    using Kind = KeyEvent::Kind;
    const size_t n = bytes.size();
    size_t p = 0;
    // p moves past whole sequences only, so a break leaves it at the start of the unfinished one.
    while (p < n) {
        const uint8_t b = bytes[p];
        if (b == ps2::EXTENDED) {
            // Example: EXTENDED then BREAK as the last two bytes fails p + 3 > n, so both bytes
            // stay for the next call.
            if (p + 2 > n)
                break;
            if (bytes[p + 1] == ps2::BREAK) {
                if (p + 3 > n)
                    break;
                sink.keyEvent({Kind::ExtendedBreak, bytes[p + 2]});
                p += 3;
            } else {
                sink.keyEvent({Kind::ExtendedMake, bytes[p + 1]});
                p += 2;
            }
        } else if (b == ps2::PAUSE) {
            // The pause sequence is known by its first byte; the rest is skipped unseen.
            const bool complete = p + ps2::PAUSE_LENGTH <= n;
            sink.keyEvent({Kind::Pause, b, complete});
            if (!complete)
                break;
            p += ps2::PAUSE_LENGTH;
        } else if (b == ps2::BREAK) {
            if (p + 2 > n)
                break;
            sink.keyEvent({Kind::Break, bytes[p + 1]});
            p += 2;
        } else {
            // Any byte that is not a prefix is a one-byte make code.
            sink.keyEvent({Kind::Make, b});
            p += 1;
        }
    }
    // This is less than n only when an unfinished sequence remains.
    return p;
}

} // namespace scancode
