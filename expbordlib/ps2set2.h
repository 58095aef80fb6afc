// PS/2 scan code set 2: the prefix bytes that make a key event longer than
// one byte. The keyboard the virtual board plays and the player's decoder
// both go by these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ps2 {

constexpr uint8_t EXTENDED = 0xE0; // prefix of the keys added after the XT layout
constexpr uint8_t BREAK = 0xF0;    // prefix of a key release
constexpr uint8_t PAUSE = 0xE1;    // Pause sends the whole sequence below and no release

constexpr std::array<uint8_t, 8> PAUSE_SEQUENCE = {PAUSE, 0x14, 0x77,  PAUSE,
                                                   BREAK, 0x14, BREAK, 0x77};
constexpr size_t PAUSE_LENGTH = PAUSE_SEQUENCE.size();

} // namespace ps2
