// The key values of the player's scan-code tables that mean something to the
// player, as constants only: the decoder's tables and the player's actions
// both use these names.
#pragma once

#include <cstdint>

namespace board {

namespace key {
constexpr uint8_t Backspace = 0x08;
// F1..F12; the value minus F1 is the playlist index.
constexpr uint8_t F1 = 0x70;
constexpr uint8_t F12 = 0x7B;
// Page Down and Page Up carry each other's virtual-key codes; the actions
// go by the value, so Page Down plays the next track.
constexpr uint8_t PageDown = 0x21;
constexpr uint8_t PageUp = 0x22;
constexpr uint8_t End = 0x23;
constexpr uint8_t Home = 0x24;
constexpr uint8_t Delete = 0x2E;
// Keypad Enter: play or pause.
constexpr uint8_t PlayPause = 0xF5;
} // namespace key

} // namespace board
