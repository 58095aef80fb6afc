// The boards' own firmware on the virtual board, reached as the programs
// reach it: `expbord-sim --firmware` with the player or the jog image, its
// parts (keyboard, display, LEDs; key chain, LED chain) on the chip's pins,
// driven by ctl as the built-in board is and read back through the board
// library and ctl state. Skipped where SDCC did not build the images.
#include "simboard.h"
#include "waituntil.h"

#include "unitexpbordlib.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using testsupport::SimBoard;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string PLAYER = PLAYER_IMAGE ".hex";
const std::string JOG = JOG_IMAGE ".hex";

// Re-enumeration (half a second off the bus), the host's debounce and the
// requests, with room for a slow machine.
constexpr auto ENUMERATION_DEADLINE = 10s;

// A board running image, opened once its firmware answers the LED request
// (player) or a control read (jog).
struct FirmwareBoard {
    explicit FirmwareBoard(const std::string& image) : sim({0}, {"--firmware", image}) {}
    ~FirmwareBoard()
    {
        if (handle != INVALID_HANDLE_VALUE)
            closeBoard(handle);
    }
    bool open(const std::function<bool(BoardHandle)>& answers)
    {
        handle = openBoard(sim.devicePath().c_str());
        return handle != INVALID_HANDLE_VALUE &&
               testsupport::waitUntil([&] { return answers(handle); }, ENUMERATION_DEADLINE, {},
                                      10ms);
    }
    QJsonObject state() { return sim.state(); }
    SimBoard sim;
    BoardHandle handle = INVALID_HANDLE_VALUE;
};

bool imagesBuilt()
{
    return std::filesystem::exists(PLAYER) && std::filesystem::exists(JOG);
}

// ------------------------------------------------------------------ player

class PlayerFirmware : public testing::Test {
protected:
    void SetUp() override
    {
        if (!imagesBuilt())
            GTEST_SKIP() << "the board images were not built (no SDCC)";
        board = std::make_unique<FirmwareBoard>(PLAYER);
        ASSERT_TRUE(board->open([](BoardHandle h) { return setBoardLeds(h, 0); }))
            << "the player image never answered the LED request";
    }
    std::unique_ptr<FirmwareBoard> board;
};

// Keys become PS/2 frames on the pins; the firmware hands them on in blocks
// of its own making, so what matters is every byte, in order.
TEST_F(PlayerFirmware, KeysSentByCtlArriveAsTheKeyboardSentThem)
{
    ASSERT_EQ(board->sim.ctl({"keys", "E0", "6C", "E0", "F0", "6C", "1C", "F0", "1C"}).exitCode, 0);
    const Bytes expected = {0xE0, 0x6C, 0xE0, 0xF0, 0x6C, 0x1C, 0xF0, 0x1C};
    Bytes got;
    while (got.size() < expected.size()) {
        uint8_t buffer[64];
        uint32_t n = 0;
        ASSERT_TRUE(readBoardKeys(board->handle, buffer, n)) << "after " << got.size() << " bytes";
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, expected);
}

// Keys nobody reads fill the firmware's ring and the armed packet; then the
// firmware holds the keyboard's clock, the keyboard's own buffer fills, and
// the keys pressed after that are the keydrop events. Nothing else is lost
// or reordered: a reader gets everything before them.
TEST_F(PlayerFirmware, KeysNobodyReadsAreKeptUpToTheRingThenDroppedAndLogged)
{
    const long since = board->sim.lastSeq();
    Bytes typed;
    for (int block = 0; block < 18; ++block) {
        std::vector<std::string> args{"keys"};
        for (int i = 0; i < 64; ++i) {
            const uint8_t b = uint8_t((block * 64 + i) % 251);
            typed.push_back(b);
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", b);
            args.push_back(hex);
        }
        ASSERT_EQ(board->sim.ctl(args).exitCode, 0);
    }
    // The keyboard presses a byte a little over a millisecond: wait until the
    // drops stop.
    Bytes dropped;
    auto drops = [&] {
        dropped.clear();
        for (const QJsonObject& e : board->sim.events("keydrop", 0, since))
            for (uint8_t b : QByteArray::fromHex(e["bytes"].toString().toLatin1()))
                dropped.push_back(b);
        return dropped.size();
    };
    size_t last = 0;
    testsupport::waitUntil(
        [&] {
            const size_t now = drops();
            const bool still = now > 0 && now == last;
            last = now;
            return still;
        },
        10s, {}, 300ms);
    ASSERT_GT(dropped.size(), 0u);
    ASSERT_LT(dropped.size(), typed.size());
    const size_t kept = typed.size() - dropped.size();
    EXPECT_EQ(dropped, Bytes(typed.begin() + long(kept), typed.end()));
    Bytes got;
    while (got.size() < kept) {
        uint8_t buffer[64];
        uint32_t n = 0;
        ASSERT_TRUE(readBoardKeys(board->handle, buffer, n)) << "after " << got.size() << " bytes";
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, Bytes(typed.begin(), typed.begin() + long(kept)));
}

TEST_F(PlayerFirmware, DisplayTextAndLedsShowInCtlState)
{
    ASSERT_TRUE(writeBoardText(board->handle, "0Hotel California"));
    ASSERT_TRUE(writeBoardText(board->handle, "100:42"));
    ASSERT_TRUE(writeBoardText(board->handle, "2hallo wereld"));
    ASSERT_TRUE(setBoardLeds(board->handle, 0xA5));
    // The firmware writes the display at the controller's pace after the
    // transfer: a few milliseconds of the board's time.
    QJsonObject s;
    testsupport::waitUntil(
        [&] {
            s = board->state();
            return s["display"].toArray()[2].toString() == "hallo wereld";
        },
        2s, {}, 10ms);
    const QJsonArray display = s["display"].toArray();
    EXPECT_EQ(display[0].toString(), "Hotel California");
    EXPECT_EQ(display[1].toString(), "00:42");
    EXPECT_EQ(display[2].toString(), "hallo wereld");
    EXPECT_EQ(s["leds"].toString(), "A5");
}

// The keyboard starting each byte and the LEDs changing on port A are logged
// at the chip's cycle, for timing a key's way to the LEDs on the board's own
// clock; the requests' events keep their fields.
TEST_F(PlayerFirmware, FrameStartsAndLedChangesAreLoggedAtTheChipsCycle)
{
    const long since = board->sim.lastSeq();
    ASSERT_EQ(board->sim.ctl({"keys", "1C", "F0", "1C"}).exitCode, 0);
    size_t got = 0;
    while (got < 3) {
        uint8_t buffer[64];
        uint32_t n = 0;
        ASSERT_TRUE(readBoardKeys(board->handle, buffer, n));
        got += n;
    }
    // Twice the same pattern: the pins change once.
    ASSERT_TRUE(setBoardLeds(board->handle, 0xA5));
    ASSERT_TRUE(setBoardLeds(board->handle, 0xA5));
    ASSERT_TRUE(setBoardLeds(board->handle, 0x00));

    std::vector<QJsonObject> frames, pins;
    for (const QJsonObject& e : board->sim.events(0, since)) {
        if (e["op"] == "ps2frame")
            frames.push_back(e);
        else if (e["op"] == "ledpins")
            pins.push_back(e);
        else
            EXPECT_FALSE(e.contains("cycle")) << e["op"].toString().toStdString();
    }
    ASSERT_EQ(frames.size(), 3u);
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(frames[0]["bytes"], "1C");
    EXPECT_EQ(frames[1]["bytes"], "F0");
    EXPECT_EQ(frames[2]["bytes"], "1C");
    // A frame is 11 bits at the keyboard's clock (10..16.7 kHz, 6 MHz of
    // cycles): the next starts no sooner than 11 periods of the fastest.
    constexpr double minFrameCycles = 11 * 6e6 / 16'700;
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_GE(frames[i]["cycle"].toDouble() - frames[i - 1]["cycle"].toDouble(),
                  minFrameCycles);
    EXPECT_EQ(pins[0]["pattern"], "A5");
    EXPECT_EQ(pins[1]["pattern"], "00");
    EXPECT_GT(pins[0]["cycle"].toDouble(), frames[2]["cycle"].toDouble());
    EXPECT_GT(pins[1]["cycle"].toDouble(), pins[0]["cycle"].toDouble());
}

// ------------------------------------------------------------------- jog

class JogFirmware : public testing::Test {
protected:
    void SetUp() override
    {
        if (!imagesBuilt())
            GTEST_SKIP() << "the board images were not built (no SDCC)";
        board = std::make_unique<FirmwareBoard>(JOG);
        ASSERT_TRUE(board->open([this](BoardHandle h) { return read(h); }))
            << "the jog image never answered a control read";
    }
    bool read(BoardHandle h)
    {
        return readBoardControls(h, keys, shuttle, left, right, key6, key7);
    }
    std::unique_ptr<FirmwareBoard> board;
    uint8_t keys[3] = {};
    int8_t shuttle = 0;
    uint8_t left = 0, right = 0, key6 = 0, key7 = 0;
};

// The report kept armed is as old as the last read: the second read after a
// change shows it.
TEST_F(JogFirmware, ControlsSetByCtlComeBackInTheReport)
{
    ASSERT_EQ(board->sim.ctl({"controls", "05", "A0", "10", "FE", "00", "00", "81", "02"}).exitCode,
              0);
    ASSERT_TRUE(read(board->handle));
    ASSERT_TRUE(read(board->handle));
    EXPECT_EQ(keys[0], 0x05);
    EXPECT_EQ(keys[1], 0xA0);
    EXPECT_EQ(keys[2], 0x10);
    EXPECT_EQ(shuttle, -2);
    EXPECT_EQ(key6, 0x81);
    EXPECT_EQ(key7, 0x02);
}

// Wheel bytes turn the wheel a step a millisecond of the board's time; until
// the steps are made, ctl state shows them on their way, each way apart, and
// once made the next report but one carries every step.
TEST_F(JogFirmware, WheelStepsShowUntilMadeAndThenCountInTheReport)
{
    // Time for the report armed after open()'s read: the board runs it before
    // it takes the change, so that report carries none of the steps.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(board->sim.ctl({"controls", "00", "00", "00", "00", "C8", "64", "00", "00"}).exitCode,
              0);
    const QJsonObject steps = board->state()["jogSteps"].toObject();
    EXPECT_GT(steps["left"].toInt(), 0);
    EXPECT_LE(steps["left"].toInt(), 200);
    EXPECT_EQ(steps["right"].toInt(), 100); // behind the 200 to the left
    ASSERT_TRUE(board->sim.waitWheelStill());
    ASSERT_TRUE(read(board->handle));
    ASSERT_TRUE(read(board->handle));
    EXPECT_EQ(left, 200);
    EXPECT_EQ(right, 100);
}

TEST_F(JogFirmware, LedBlockEndsOnTheLedChain)
{
    ASSERT_TRUE(writeBoardLeds(board->handle, 0x34, 0x12));
    QJsonObject leds;
    testsupport::waitUntil(
        [&] {
            leds = board->state()["jogLeds"].toObject();
            return leds["leds"].toString() == "34";
        },
        2s, {}, 10ms);
    EXPECT_EQ(leds["flags"].toString(), "12");
    EXPECT_EQ(leds["leds"].toString(), "34");
}

} // namespace
