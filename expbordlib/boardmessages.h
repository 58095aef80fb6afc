// The board's own messages as bytes, built and parsed by pure functions: the
// jog unit's control report and LED block, the player's display message and
// LED patterns; boardkeys.h holds the key values. The programs and the
// virtual board share these; the device layer moves them.
#pragma once

#include "boardkeys.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace board {

// ---- the jog/shuttle unit's control report: a bulk read of pipe 0

constexpr size_t controlReportSize = 8;

// Bytes 0..2 and 6..7 carry key bits; 3 is the shuttle's position (signed);
// 4 and 5 count the jog wheel's steps to the left and right since the last report.
struct ControlReport {
    uint8_t keyBytes[3] = {};
    int8_t shuttle = 0;
    uint8_t jogLeft = 0;
    uint8_t jogRight = 0;
    uint8_t keyByte6 = 0;
    uint8_t keyByte7 = 0;
};

enum ReportByte : int { ShuttleByte = 3, JogLeftByte = 4, JogRightByte = 5 };

// Nothing from fewer than 8 bytes; bytes past the 8th are not looked at.
std::optional<ControlReport> parseControlReport(std::span<const uint8_t> bytes);
std::array<uint8_t, controlReportSize> buildControlReport(const ControlReport& report);
// Byte index (0..7) of the report as sent.
uint8_t reportByte(const ControlReport& report, int index);

// The unit's 34 keys by the jog window's indicator number (0..23, 32..41):
// the report byte and bit that carry each, in the order the poll shows them.
// Indicators 12..15 take 0x02, 0x08, 0x04, 0x01, out of index order.
struct ReportKey {
    int indicator;
    int reportByte;
    uint8_t mask;
};
constexpr std::array<ReportKey, 34> reportKeys = {{
    {0, 0, 0x01},  {1, 0, 0x02},  {2, 0, 0x04},  {3, 0, 0x08},  {4, 2, 0x80},  {5, 2, 0x40},
    {6, 2, 0x20},  {7, 2, 0x10},  {8, 2, 0x01},  {9, 2, 0x02},  {10, 2, 0x04}, {11, 2, 0x08},
    {12, 1, 0x02}, {13, 1, 0x08}, {14, 1, 0x04}, {15, 1, 0x01}, {16, 0, 0x80}, {17, 0, 0x40},
    {18, 0, 0x20}, {19, 0, 0x10}, {20, 1, 0x80}, {21, 1, 0x40}, {22, 1, 0x20}, {23, 1, 0x10},
    {32, 6, 0x01}, {33, 6, 0x02}, {34, 6, 0x04}, {35, 6, 0x08}, {36, 6, 0x10}, {37, 6, 0x20},
    {38, 6, 0x40}, {39, 6, 0x80}, {40, 7, 0x02}, {41, 7, 0x01},
}};

// ---- the jog unit's 16 LEDs: a bulk write of the block [flags, leds] on pipe 1

constexpr size_t jogLedBlockSize = 2;

struct JogLeds {
    uint8_t flags = 0; // the LEDs on the keys
    uint8_t leds = 0;  // the row of eight
};

// Keys 16..23 carry an LED each: its bit in the flag byte, by key.
constexpr int firstLedKey = 16;
constexpr std::array<uint8_t, 8> keyLedFlagBits = {0x80, 0x40, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20};
// The flag-byte bit of indicator's LED, 0 for a key without one.
constexpr uint8_t keyLedFlagBit(int indicator)
{
    return indicator >= firstLedKey && indicator < firstLedKey + 8
               ? keyLedFlagBits[size_t(indicator - firstLedKey)]
               : 0;
}
// The row of eight, indicators 24..31, is the LED byte from bit 7 down.
constexpr int firstRowLed = 24;

std::array<uint8_t, jogLedBlockSize> buildJogLedBlock(const JogLeds& leds);
std::optional<JogLeds> parseJogLedBlock(std::span<const uint8_t> block);

// ---- the player board's display: one message = field digit + 8-bit text

enum class DisplayField : char { TrackName = '0', PlayTime = '1', TypedText = '2' };
constexpr int displayFields = 3;
// The display takes at most this much of a typed-text message, digit included.
constexpr size_t typedTextMessageLimit = 64;

// The message for field; typed text is cut to its limit, the others go whole.
std::string displayMessage(DisplayField field, std::string_view text);

struct DisplayUpdate {
    int field; // 0..2
    std::string text;
};
// Nothing for a message that names no field.
std::optional<DisplayUpdate> parseDisplayMessage(std::string_view message);

// ---- the player board's eight LEDs: one bit each, bit 7 leftmost

constexpr uint8_t ledsAllOn = 0xFF;
constexpr uint8_t ledsOff = 0x00;

} // namespace board
