/*
 * Converts between the board's messages as bytes and as values: the jog unit's 8-byte control
 * report and 2-byte LED block, and display messages made of a field digit followed by text. The
 * functions keep no state.
 */
#include "boardmessages.h"

namespace board {

std::optional<ControlReport> parseControlReport(std::span<const uint8_t> b)
{
    if (b.size() < controlReportSize)
        return std::nullopt;
    ControlReport r;
    r.keyBytes[0] = b[0];
    r.keyBytes[1] = b[1];
    r.keyBytes[2] = b[2];
    // Byte 3 is reinterpreted as signed: 0xFE reads as -2.
    r.shuttle = int8_t(b[ShuttleByte]);
    r.jogLeft = b[JogLeftByte];
    r.jogRight = b[JogRightByte];
    r.keyByte6 = b[6];
    r.keyByte7 = b[7];
    return r;
}

std::array<uint8_t, controlReportSize> buildControlReport(const ControlReport& r)
{
    return {r.keyBytes[0], r.keyBytes[1], r.keyBytes[2], uint8_t(r.shuttle),
            r.jogLeft,     r.jogRight,    r.keyByte6,    r.keyByte7};
}

uint8_t reportByte(const ControlReport& report, int index)
{
    // The report is rebuilt in full for each call; index must be 0..7.
    return buildControlReport(report)[size_t(index)];
}

std::array<uint8_t, jogLedBlockSize> buildJogLedBlock(const JogLeds& leds)
{
    return {leds.flags, leds.leds};
}

std::optional<JogLeds> parseJogLedBlock(std::span<const uint8_t> block)
{
    if (block.size() != jogLedBlockSize)
        return std::nullopt;
    return JogLeds{block[0], block[1]};
}

std::string displayMessage(DisplayField field, std::string_view text)
{
    std::string message(1, char(field));
    message += text;
    // The limit counts the field digit: 70 characters of typed text give a 71-byte message, cut to
    // 64, keeping 63 characters.
    if (field == DisplayField::TypedText && message.size() > typedTextMessageLimit)
        message.resize(typedTextMessageLimit);
    return message;
}

std::optional<DisplayUpdate> parseDisplayMessage(std::string_view message)
{
    // Only '0' up to '0' + displayFields - 1 name a field: "2abc" gives field 2 with text "abc",
    // while "" or "9x" give nothing.
    if (message.empty() || message[0] < '0' || message[0] >= '0' + displayFields)
        return std::nullopt;
    return DisplayUpdate{message[0] - '0', std::string(message.substr(1))};
}

} // namespace board
