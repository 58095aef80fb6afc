// The keyboard and the display alone on a board whose chip is held: what the
// keyboard puts on its pins (frames, timing, inhibit, its buffer) and what
// the display makes of writes on its bus (in time, too early).
#include "board.h"
#include "hd44780.h"
#include "ps2keyboard.h"

#include <gtest/gtest.h>

#include <ostream>

#include <stdexcept>
#include <string>
#include <vector>

using boarddev::Hd44780Display;
using boarddev::Ps2Keyboard;
using core8051::Board;
using core8051::Chip;

namespace {

constexpr uint8_t CLOCK = 0x04, DATA = 0x08; // port C

// Notes each falling edge of the clock with the data line at that moment.
class Probe : public core8051::Device {
public:
    struct Edge {
        uint64_t at;
        bool data;
    };
    std::vector<Edge> edges;
    bool clockHigh = true;
    bool muted = false; // the edges the test's own puller makes

    void pinsChanged(Board& board, int port, uint64_t now) override
    {
        if (port != 2)
            return;
        const uint8_t levels = board.pins(2).levels;
        const bool high = levels & CLOCK;
        if (clockHigh && !high && !muted)
            edges.push_back({now, bool(levels & DATA)});
        clockHigh = high;
    }
};

// Stands in for the host or the firmware: pulls lines down when told.
class Puller : public core8051::Device {};

// The bytes in 11-bit frames of the edges, checking start, parity and stop.
std::vector<int> decode(const std::vector<Probe::Edge>& edges)
{
    std::vector<int> bytes;
    for (size_t i = 0; i + 11 <= edges.size(); i += 11) {
        int b = 0, ones = 0;
        for (int k = 0; k < 8; ++k) {
            b |= int(edges[i + 1 + size_t(k)].data) << k;
            ones += edges[i + 1 + size_t(k)].data;
        }
        ones += edges[i + 9].data;
        const bool good = !edges[i].data && ones % 2 == 1 && edges[i + 10].data;
        bytes.push_back(good ? b : -1);
    }
    return bytes;
}

struct KeyboardBench : testing::Test {
    Board board;
    Probe probe;
    Puller host;

    void SetUp() override { board.add(probe); }
    void run(uint64_t cycles) { board.runUntil(board.chip().now() + cycles); }
};

TEST_F(KeyboardBench, FramesCarryTheBytesAtTheClockRateWithTheLinesLetGoBetween)
{
    for (unsigned hz : {10'000u, 12'500u, 16'700u}) {
        SCOPED_TRACE(hz);
        Board b;
        Probe p;
        Ps2Keyboard kbd(hz);
        b.add(p);
        b.add(kbd);
        const uint64_t start = b.chip().now();
        const std::vector<uint8_t> bytes{0x1C, 0xF0, 0x1C, 0x00, 0xFF, 0xE0};
        kbd.type(bytes, start);
        b.runUntil(start + 6 * Chip::CYCLES_PER_SECOND / 1000 * 2);
        ASSERT_EQ(p.edges.size(), 66u);
        EXPECT_EQ(decode(p.edges), std::vector<int>(bytes.begin(), bytes.end()));
        EXPECT_EQ(kbd.sent(), bytes);
        // Within a frame the falling edges come one clock period apart.
        const uint64_t period = Chip::CYCLES_PER_SECOND / hz;
        for (size_t f = 0; f < 6; ++f)
            for (size_t k = 1; k < 11; ++k)
                EXPECT_EQ(p.edges[f * 11 + k].at - p.edges[f * 11 + k - 1].at, period);
        EXPECT_GE(p.edges[0].at - start, Ps2Keyboard::HOLDOFF_CYCLES);
        // Idle afterwards: both lines high.
        EXPECT_EQ(b.pins(2).levels & (CLOCK | DATA), CLOCK | DATA);
        EXPECT_EQ(kbd.buffered(), 0u);
    }
}

TEST_F(KeyboardBench, ClockRatesOutsideTheKeyboardsRangeAreRefused)
{
    EXPECT_THROW(Ps2Keyboard(9'999), std::invalid_argument);
    EXPECT_THROW(Ps2Keyboard(16'701), std::invalid_argument);
}

TEST_F(KeyboardBench, WaitsWhileTheClockIsHeldLowAndResendsAFrameTheHostCut)
{
    Ps2Keyboard kbd;
    board.add(kbd);
    board.add(host);
    probe.muted = true;
    board.drive(host, 2, CLOCK, 0); // inhibited from the start
    probe.muted = false;
    kbd.type(std::vector<uint8_t>{0x5A, 0x29}, board.chip().now());
    run(5 * Chip::CYCLES_PER_FRAME);
    EXPECT_TRUE(probe.edges.empty());
    EXPECT_EQ(kbd.buffered(), 2u);

    board.drive(host, 2, CLOCK, CLOCK);
    // Let go, then cut the first frame after five edges.
    while (probe.edges.size() < 5)
        run(10);
    run(kbd.period() / 2);
    probe.muted = true;
    board.drive(host, 2, CLOCK, 0);
    probe.muted = false;
    run(3 * Chip::CYCLES_PER_FRAME);
    EXPECT_EQ(kbd.interrupted(), 1u);
    const size_t cutEdges = probe.edges.size();
    EXPECT_LT(cutEdges, 11u);
    board.drive(host, 2, CLOCK, CLOCK);
    run(5 * Chip::CYCLES_PER_FRAME);

    const std::vector<Probe::Edge> after(probe.edges.begin() + long(cutEdges), probe.edges.end());
    EXPECT_EQ(decode(after), (std::vector<int>{0x5A, 0x29}));
    EXPECT_EQ(kbd.sent(), (std::vector<uint8_t>{0x5A, 0x29}));
}

// Where each frame's start bit goes out, a cut frame's second start too:
// its first falling edge follows a quarter period later.
TEST_F(KeyboardBench, TellsTheCycleAtWhichEachFrameStarts)
{
    Ps2Keyboard kbd;
    struct Start {
        uint8_t byte;
        uint64_t at;
    };
    std::vector<Start> starts;
    kbd.onFrameStart = [&](uint8_t b, uint64_t now) { starts.push_back({b, now}); };
    board.add(kbd);
    board.add(host);
    kbd.type(std::vector<uint8_t>{0x5A, 0x29}, board.chip().now());
    while (probe.edges.size() < 5)
        run(10);
    probe.muted = true;
    board.drive(host, 2, CLOCK, 0);
    probe.muted = false;
    run(3 * Chip::CYCLES_PER_FRAME);
    const size_t cutEdges = probe.edges.size();
    board.drive(host, 2, CLOCK, CLOCK);
    run(5 * Chip::CYCLES_PER_FRAME);

    ASSERT_EQ(starts.size(), 3u);
    ASSERT_EQ(probe.edges.size(), cutEdges + 22);
    EXPECT_EQ(starts[0].byte, 0x5A);
    EXPECT_EQ(starts[1].byte, 0x5A);
    EXPECT_EQ(starts[2].byte, 0x29);
    const uint64_t quarter = kbd.period() / 4;
    EXPECT_EQ(probe.edges[0].at - starts[0].at, quarter);
    EXPECT_EQ(probe.edges[cutEdges].at - starts[1].at, quarter);
    EXPECT_EQ(probe.edges[cutEdges + 11].at - starts[2].at, quarter);
}

TEST_F(KeyboardBench, KeepsSixteenBytesAndReportsWhatDoesNotFit)
{
    Ps2Keyboard kbd;
    std::vector<uint8_t> dropped;
    kbd.onDropped = [&](uint8_t b) { dropped.push_back(b); };
    board.add(kbd);
    board.add(host);
    board.drive(host, 2, CLOCK, 0);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 20; ++i)
        bytes.push_back(uint8_t(0x10 + i));
    kbd.type(bytes, board.chip().now());
    EXPECT_EQ(kbd.buffered(), Ps2Keyboard::BUFFER_SIZE);
    EXPECT_EQ(dropped, (std::vector<uint8_t>{0x20, 0x21, 0x22, 0x23}));
    EXPECT_EQ(kbd.dropped(), 4u);

    board.drive(host, 2, CLOCK, CLOCK);
    run(30 * Chip::CYCLES_PER_FRAME);
    EXPECT_EQ(kbd.sent(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16));
}

// Keys pressed no faster than the keyboard sends: a long burst goes out
// whole while the host listens, and overflows only while the host holds the
// clock, the bytes pressed after the buffer filled being the ones dropped.
TEST_F(KeyboardBench, PressedKeysOverflowOnlyWhileTheHostHoldsTheClock)
{
    Ps2Keyboard kbd;
    std::vector<uint8_t> dropped;
    kbd.onDropped = [&](uint8_t b) { dropped.push_back(b); };
    board.add(kbd);
    board.add(host);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 64; ++i)
        bytes.push_back(uint8_t(i * 7 + 3));
    kbd.press(bytes, board.chip().now());
    run(100 * Chip::CYCLES_PER_FRAME);
    EXPECT_EQ(kbd.sent(), bytes);
    EXPECT_EQ(decode(probe.edges), std::vector<int>(bytes.begin(), bytes.end()));
    EXPECT_TRUE(dropped.empty());
    EXPECT_EQ(kbd.toPress(), 0u);

    probe.muted = true;
    board.drive(host, 2, CLOCK, 0);
    kbd.press(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20), board.chip().now());
    run(100 * Chip::CYCLES_PER_FRAME);
    EXPECT_EQ(kbd.buffered(), Ps2Keyboard::BUFFER_SIZE);
    EXPECT_EQ(dropped, std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 20));
}

TEST_F(KeyboardBench, InjectedFaultsShowOnThePins)
{
    Ps2Keyboard kbd;
    board.add(kbd);
    kbd.injectParityError();
    kbd.type(std::vector<uint8_t>{0x1C}, board.chip().now());
    run(3 * Chip::CYCLES_PER_FRAME);
    kbd.cutNextFrame(4, 3 * Chip::CYCLES_PER_FRAME);
    kbd.type(std::vector<uint8_t>{0x32, 0x21}, board.chip().now());
    run(6 * Chip::CYCLES_PER_FRAME);
    // A frame with bad parity, four edges of a frame, then a whole one;
    // the silence after the cut is the one asked for.
    ASSERT_EQ(probe.edges.size(), 11u + 4u + 11u);
    EXPECT_EQ(decode({probe.edges.begin(), probe.edges.begin() + 11}), std::vector<int>{-1});
    EXPECT_EQ(decode({probe.edges.begin() + 15, probe.edges.end()}), std::vector<int>{0x21});
    EXPECT_GE(probe.edges[15].at - probe.edges[14].at, 3 * Chip::CYCLES_PER_FRAME);
    EXPECT_EQ(kbd.sent(), (std::vector<uint8_t>{0x1C, 0x21}));
}

constexpr uint64_t HOST_US = Chip::CYCLES_PER_SECOND / 1'000'000;

// Sends a byte to the keyboard as a host does: the clock held low, data
// pulled low, the clock let go; then each bit on the data line after each
// falling edge the keyboard makes, and its acknowledge read at the 11th.
class HostSender : public core8051::Device {
public:
    int edge = 0; // falling edges seen since the clock was let go
    bool acknowledged = false;
    uint16_t frame = 0; // data, parity, stop from bit 0
    bool sending = false;

    void start(Board& board, uint8_t byte, uint64_t holdCycles)
    {
        frame = uint16_t(byte | (__builtin_parity(byte) ? 0 : 0x100) | 0x200);
        board.drive(*this, 2, CLOCK, 0);
        board.runUntil(board.chip().now() + holdCycles);
        board.drive(*this, 2, DATA, 0);
        edge = 0;
        sending = true;
        clockHigh = false;
        board.drive(*this, 2, CLOCK, CLOCK);
    }
    void pinsChanged(Board& board, int port, uint64_t) override
    {
        if (port != 2 || !sending)
            return;
        const uint8_t levels = board.pins(2).levels;
        const bool high = levels & CLOCK;
        if (clockHigh && !high) {
            ++edge;
            if (edge <= 10) {
                board.drive(*this, 2, DATA, (frame >> (edge - 1)) & 1 ? DATA : 0);
            } else {
                acknowledged = !(levels & DATA);
                sending = false;
            }
        }
        clockHigh = high;
    }

private:
    bool clockHigh = true;
};

struct HostByteCase {
    const char* name;
    uint8_t byte;
    uint64_t holdCycles;
    std::vector<int> answer; // what the keyboard sends back
    unsigned shortRequests;
};

void PrintTo(const HostByteCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostBytes : public KeyboardBench, public testing::WithParamInterface<HostByteCase> {};

TEST_P(HostBytes, AreTakenAfterAHoldOf100UsAndAnswered)
{
    const HostByteCase& c = GetParam();
    Ps2Keyboard kbd;
    HostSender sender;
    board.add(kbd);
    board.add(sender);
    kbd.type(std::vector<uint8_t>{0x1C}, board.chip().now());
    run(2 * Chip::CYCLES_PER_FRAME);
    ASSERT_EQ(kbd.sent(), std::vector<uint8_t>{0x1C});
    probe.muted = true;
    sender.start(board, c.byte, c.holdCycles);
    probe.muted = false;
    const size_t before = probe.edges.size();
    run(4 * Chip::CYCLES_PER_FRAME);
    EXPECT_EQ(kbd.shortRequests(), c.shortRequests);
    if (c.shortRequests) {
        EXPECT_TRUE(kbd.received().empty());
        EXPECT_FALSE(sender.acknowledged);
        board.drive(sender, 2, DATA, DATA);
        return;
    }
    EXPECT_TRUE(sender.acknowledged);
    EXPECT_EQ(kbd.received(), std::vector<uint8_t>{c.byte});
    // The host's frame is 11 clocks the keyboard made; its answer follows.
    ASSERT_GE(probe.edges.size(), before + 11);
    EXPECT_EQ(decode({probe.edges.begin() + long(before) + 11, probe.edges.end()}), c.answer);
    EXPECT_EQ(board.pins(2).levels & (CLOCK | DATA), CLOCK | DATA);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, HostBytes,
    testing::Values(
        HostByteCase{"resendGivesTheLastByteAgain", Ps2Keyboard::RESEND, 120 * HOST_US, {0x1C}, 0},
        HostByteCase{
            "otherBytesAreAcknowledged", 0xED, 120 * HOST_US, {Ps2Keyboard::ACKNOWLEDGE}, 0},
        HostByteCase{"aHoldShorterThan100UsIsNoRequest", Ps2Keyboard::RESEND, 60 * HOST_US, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the display ----------------------------------------------------------

constexpr uint8_t RS = 0x01, E1 = 0x02, E2 = 0x04;
constexpr uint64_t US = Chip::CYCLES_PER_SECOND / 1'000'000;

// The bus protocol, with the datasheet's typical times (270 kHz); how the
// times follow the oscillator is DisplayClock's.
struct DisplayBench : testing::Test {
    Board board;
    Hd44780Display display{0, {}, Hd44780Display::TYPICAL_KHZ};
    Puller bus;

    void SetUp() override
    {
        board.add(display);
        board.add(bus);
    }
    void wait(uint64_t us) { board.runUntil(board.chip().now() + us * US); }
    // A nibble latched on E's falling edge.
    void nibble(uint8_t e, uint8_t rs, uint8_t n)
    {
        const uint8_t levels = uint8_t(n << 4 | rs);
        board.drive(bus, 1, 0xFF, levels);
        board.drive(bus, 1, 0xFF, levels | e);
        board.drive(bus, 1, 0xFF, levels);
    }
    void write(uint8_t e, uint8_t rs, uint8_t v, uint64_t waitUs = 40)
    {
        nibble(e, rs, v >> 4);
        nibble(e, rs, v & 15);
        wait(waitUs);
    }
    void init(uint8_t e)
    {
        wait(16'000);
        nibble(e, 0, 3);
        wait(4'200);
        nibble(e, 0, 3);
        wait(110);
        nibble(e, 0, 3);
        wait(40);
        nibble(e, 0, 2);
        wait(40);
        write(e, 0, 0x28);
        write(e, 0, 0x08);
        write(e, 0, 0x01, 1'600);
        write(e, 0, 0x06);
        write(e, 0, 0x0C);
    }
    void text(uint8_t e, const std::string& s)
    {
        for (char c : s)
            write(e, RS, uint8_t(c));
    }
};

std::string trimmed(std::string s)
{
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

TEST_F(DisplayBench, WritesInTimeLandOnTheirLines)
{
    init(E1 | E2);
    write(E1, 0, 0x80);
    text(E1, "one");
    write(E1, 0, 0xC0);
    text(E1, "two");
    write(E2, 0, 0x80 | 0x25);
    text(E2, "threefour"); // past 27h the address runs on at 40h
    EXPECT_EQ(trimmed(display.line(0)), "one");
    EXPECT_EQ(trimmed(display.line(1)), "two");
    EXPECT_EQ(display.line(2).substr(37), "thr");
    EXPECT_EQ(trimmed(display.line(3)), "eefour");
    EXPECT_EQ(display.lostWrites(), 0u);
}

TEST_F(DisplayBench, AWriteBeforeTheLastOneIsDoneIsLost)
{
    init(E1);
    write(E1, 0, 0x80);
    write(E1, RS, 'a', 40);
    write(E1, RS, 'b', 10); // 'c' comes 10 us after 'b'
    write(E1, RS, 'c', 40);
    EXPECT_EQ(display.lostWrites(0), 2u);
    EXPECT_NE(trimmed(display.line(0)), "abc");

    // Clear takes 1.52 ms: a write at 1 ms is lost, one at 1.6 ms is not.
    write(E1, 0, 0x01, 1'000);
    const unsigned before = display.lostWrites(0);
    write(E1, RS, 'x', 600);
    EXPECT_EQ(display.lostWrites(0), before + 2);
    write(E1, RS, 'y');
    EXPECT_EQ(trimmed(display.line(0)), "y");
}

// An instruction's execution time at the display's oscillator, in cycles of
// the chip (6 a microsecond), worked out by hand from the datasheet's time at
// 270 kHz: a write that comes one cycle sooner is lost, one that comes then
// is taken.
struct ClockCase {
    const char* name;
    unsigned khz;
    bool rs;
    uint8_t value;
    uint64_t cycles;
};

void PrintTo(const ClockCase& c, std::ostream* os)
{
    *os << c.name;
}

class DisplayClock : public testing::TestWithParam<ClockCase> {};

TEST_P(DisplayClock, TheNextWriteWaitsForTheExecutionTime)
{
    const ClockCase& c = GetParam();
    Board board;
    Hd44780Display display(0, {}, c.khz);
    Puller bus;
    board.add(display);
    board.add(bus);
    auto run = [&](uint64_t cycles) { board.runUntil(board.chip().now() + cycles); };
    auto nibble = [&](bool rs, uint8_t n) {
        const uint8_t levels = uint8_t(n << 4 | (rs ? RS : 0));
        board.drive(bus, 1, 0xFF, levels);
        board.drive(bus, 1, 0xFF, levels | E1);
        board.drive(bus, 1, 0xFF, levels);
    };
    auto write = [&](bool rs, uint8_t v) {
        nibble(rs, v >> 4);
        nibble(rs, v & 15);
    };
    // Initialised with room to spare at any clock.
    run(16'000 * US);
    for (uint8_t n : {3, 3, 3, 2}) {
        nibble(false, n);
        run(8'000 * US);
    }
    for (uint8_t v : {0x28, 0x08, 0x01, 0x06, 0x0C, 0x80}) {
        write(false, v);
        run(4'000 * US);
    }
    ASSERT_EQ(display.lostWrites(), 0u);

    write(c.rs, c.value);
    run(c.cycles - 1);
    write(true, 'x');
    EXPECT_EQ(display.lostWrites(), 2u) << "both nibbles one cycle early";
    run(4'000 * US);
    write(c.rs, c.value);
    run(c.cycles);
    write(true, 'y');
    EXPECT_EQ(display.lostWrites(), 2u) << "none lost on time";
    EXPECT_NE(display.line(0).find('y'), std::string::npos) << display.line(0);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, DisplayClock,
    testing::Values(ClockCase{"CharacterAtTypical270kHz", 270, true, 'a', 37 * 6},
                    // 37 us x 270 / 190 = 52.58 us: 315.5 cycles.
                    ClockCase{"CharacterAtSlowest190kHz", 190, true, 'a', 316},
                    // 37 us x 270 / 350 = 28.54 us: 171.3 cycles.
                    ClockCase{"CharacterAtFastest350kHz", 350, true, 'a', 172},
                    ClockCase{"ClearAtTypical270kHz", 270, false, 0x01, 1'520 * 6},
                    // 1.52 ms x 270 / 190 = 2.16 ms.
                    ClockCase{"ClearAtSlowest190kHz", 190, false, 0x01, 2'160 * 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayBench, NothingShowsBeforeTheInitialisationOrOnTheOtherController)
{
    // Straight after power-on the controller is busy; and in 8-bit mode a
    // 4-bit write is not understood.
    nibble(E1, 0, 0x0);
    nibble(E1, 0, 0xC);
    EXPECT_EQ(display.lostWrites(0), 2u);
    wait(16'000);
    write(E1, RS, 'a');
    EXPECT_EQ(trimmed(display.line(0)), "");

    init(E1);
    write(E1, 0, 0x80);
    text(E1, "only one");
    EXPECT_EQ(trimmed(display.line(0)), "only one");
    for (int n : {1, 2, 3})
        EXPECT_EQ(trimmed(display.line(n)), "") << n;
}

} // namespace
