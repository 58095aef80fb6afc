// The peripherals around the core: timer periods in machine cycles with
// CKCON's clock selects, the interrupt controller's two levels, its response
// rules and the flags it clears, the USB autovector, and the serial ports'
// character times, receive rules and host queues.
#include "peripherals.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using core8051::Core;
using core8051::Peripherals;
using core8051::Pin;
using core8051::Source;
namespace sfr = core8051::sfr;

namespace {

using Code = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;
using SfrValues = std::vector<std::pair<uint8_t, uint8_t>>;

// The core and its peripherals after reset, with code pieces loaded into
// otherwise zeroed memory: every byte not loaded is a one-cycle NOP, so a
// run of NOPs measures times to the cycle.
struct Chip {
    Core core;
    Peripherals io{core};

    explicit Chip(const Code& code, const SfrValues& sfrs = {})
    {
        core.clearMemory();
        for (const auto& [at, bytes] : code)
            core.load(at, bytes);
        io.reset();
        set(sfrs);
    }
    void set(const SfrValues& sfrs)
    {
        for (auto [address, value] : sfrs)
            core.setSfrByte(address, value);
    }
    bool flag(uint8_t address, uint8_t mask) const { return core.sfrByte(address) & mask; }
    void setFlag(uint8_t address, uint8_t mask, bool on)
    {
        const uint8_t v = core.sfrByte(address);
        core.setSfrByte(address, on ? uint8_t(v | mask) : uint8_t(v & ~mask));
    }
    template <typename Pred> bool runUntil(Pred done, int maxSteps = 1000)
    {
        for (int i = 0; i < maxSteps; ++i) {
            if (done())
                return true;
            io.step();
        }
        return done();
    }
};

// ---- Timers ----------------------------------------------------------------

struct TimerRow {
    const char* name;
    SfrValues sfrs;
    uint8_t flagAddress, flagMask;
    uint64_t first;  // cycle of the first overflow after reset
    uint64_t period; // cycles between the next ones
};

void PrintTo(const TimerRow& row, std::ostream* os)
{
    *os << row.name;
}

class TimerPeriods : public testing::TestWithParam<TimerRow> {};

// The host clears the flag after each overflow; the program is all NOPs, so
// the flag's cycle is exact.
TEST_P(TimerPeriods, OverflowAtTheirCycle)
{
    const TimerRow& row = GetParam();
    Chip chip({}, row.sfrs);
    std::vector<uint64_t> at;
    while (at.size() < 3 && chip.core.cycles() < 4 * row.first + 4 * row.period) {
        chip.io.step();
        if (chip.flag(row.flagAddress, row.flagMask)) {
            at.push_back(chip.core.cycles());
            chip.setFlag(row.flagAddress, row.flagMask, false);
        }
    }
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(at[0], row.first);
    EXPECT_EQ(at[1] - at[0], row.period);
    EXPECT_EQ(at[2] - at[1], row.period);
}

constexpr uint8_t TF0 = 0x20, TF1 = 0x80, TF2 = 0x80;

INSTANTIATE_TEST_SUITE_P(
    Modes, TimerPeriods,
    testing::Values(
        // CKCON 01h is the reset value (clk/12 timers, MOVX stretch 1); 08h,
        // 10h and 20h make timer 0, 1 and 2 count every machine cycle.
        TimerRow{"T0Mode1Clk4",
                 {{sfr::CKCON, 0x09},
                  {sfr::TMOD, 0x01},
                  {sfr::TH0, 0xFC},
                  {sfr::TL0, 0x18},
                  {sfr::TCON, 0x10}},
                 sfr::TCON,
                 TF0,
                 1000,
                 65536},
        TimerRow{"T0Mode1Clk12",
                 {{sfr::TMOD, 0x01}, {sfr::TH0, 0xFC}, {sfr::TL0, 0x18}, {sfr::TCON, 0x10}},
                 sfr::TCON,
                 TF0,
                 3000,
                 3 * 65536},
        TimerRow{"T0Mode0Clk4",
                 {{sfr::CKCON, 0x09}, {sfr::TMOD, 0x00}, {sfr::TCON, 0x10}},
                 sfr::TCON,
                 TF0,
                 8192,
                 8192},
        TimerRow{"T0Mode2Clk4",
                 {{sfr::CKCON, 0x09},
                  {sfr::TMOD, 0x02},
                  {sfr::TH0, 0x9C},
                  {sfr::TL0, 0x9C},
                  {sfr::TCON, 0x10}},
                 sfr::TCON,
                 TF0,
                 100,
                 100},
        TimerRow{"T0Mode2Clk12FromZero",
                 {{sfr::TMOD, 0x02}, {sfr::TH0, 0x9C}, {sfr::TCON, 0x10}},
                 sfr::TCON,
                 TF0,
                 3 * 256,
                 300},
        TimerRow{"T0Mode3LowHalf",
                 {{sfr::CKCON, 0x09}, {sfr::TMOD, 0x03}, {sfr::TCON, 0x10}},
                 sfr::TCON,
                 TF0,
                 256,
                 256},
        TimerRow{"T0Mode3HighHalfRunsOnTr1",
                 {{sfr::CKCON, 0x09}, {sfr::TMOD, 0x03}, {sfr::TH0, 0xF0}, {sfr::TCON, 0x40}},
                 sfr::TCON,
                 TF1,
                 16,
                 256},
        TimerRow{"T1Mode2Clk12",
                 {{sfr::TMOD, 0x20}, {sfr::TH1, 0xF3}, {sfr::TL1, 0xF3}, {sfr::TCON, 0x40}},
                 sfr::TCON,
                 TF1,
                 39,
                 39},
        TimerRow{"T1Mode1Clk4",
                 {{sfr::CKCON, 0x11}, {sfr::TMOD, 0x10}, {sfr::TH1, 0xFF}, {sfr::TCON, 0x40}},
                 sfr::TCON,
                 TF1,
                 256,
                 65536},
        TimerRow{"T2AutoReloadClk4",
                 {{sfr::CKCON, 0x21},
                  {sfr::RCAP2H, 0xFF},
                  {sfr::RCAP2L, 0x00},
                  {sfr::TH2, 0xFF},
                  {sfr::T2CON, 0x04}},
                 sfr::T2CON,
                 TF2,
                 256,
                 256},
        TimerRow{"T2AutoReloadClk12",
                 {{sfr::RCAP2H, 0xFF}, {sfr::RCAP2L, 0x00}, {sfr::TH2, 0xFF}, {sfr::T2CON, 0x04}},
                 sfr::T2CON,
                 TF2,
                 768,
                 768},
        TimerRow{"T2AutoReloadFromZero",
                 {{sfr::CKCON, 0x21}, {sfr::RCAP2H, 0xFC}, {sfr::RCAP2L, 0x18}, {sfr::T2CON, 0x04}},
                 sfr::T2CON,
                 TF2,
                 65536,
                 1000},
        TimerRow{"T2CaptureModeIs16BitFree",
                 {{sfr::CKCON, 0x21}, {sfr::RCAP2H, 0xFF}, {sfr::TH2, 0xFF}, {sfr::T2CON, 0x05}},
                 sfr::T2CON,
                 TF2,
                 256,
                 65536}),
    [](const testing::TestParamInfo<TimerRow>& info) { return std::string(info.param.name); });

TEST(Timers, StopWithoutTrAndHoldOnAClosedGate)
{
    // Timer 0 with GATE counts only while INT0 is high.
    Chip chip({}, {{sfr::CKCON, 0x09}, {sfr::TMOD, 0x09}, {sfr::TCON, 0x10}});
    chip.core.run(10, false); // the bare core: no timer
    EXPECT_EQ(chip.core.sfrByte(sfr::TL0), 0);
    chip.io.run(10, false);
    EXPECT_EQ(chip.core.sfrByte(sfr::TL0), 10);
    chip.io.setPin(Pin::Int0, false);
    chip.io.run(10, false);
    EXPECT_EQ(chip.core.sfrByte(sfr::TL0), 10);
    chip.io.setPin(Pin::Int0, true);
    chip.setFlag(sfr::TCON, 0x10, false);
    chip.io.run(10, false);
    EXPECT_EQ(chip.core.sfrByte(sfr::TL0), 10);
    // Timer 1 holds in mode 3, TR1 or not.
    Chip mode3({}, {{sfr::CKCON, 0x11}, {sfr::TMOD, 0x30}, {sfr::TCON, 0x40}});
    mode3.io.run(10, false);
    EXPECT_EQ(mode3.core.sfrByte(sfr::TL1), 0);
}

TEST(Timers, CountersCountFallingEdgesOfTheirPins)
{
    // Timer 1 as a counter (C/T), timer 2 as a counter (C/T2).
    Chip chip({}, {{sfr::TMOD, 0x50}, {sfr::TCON, 0x40}, {sfr::T2CON, 0x07}});
    for (int i = 0; i < 5; ++i) {
        chip.io.setPin(Pin::T1, false);
        chip.io.setPin(Pin::T2, false);
        chip.io.step();
        chip.io.setPin(Pin::T1, true);
        chip.io.setPin(Pin::T2, true);
        chip.io.step();
    }
    chip.io.run(100, false);
    EXPECT_EQ(chip.core.sfrByte(sfr::TL1), 5);
    EXPECT_EQ(chip.core.sfrByte(sfr::TL2), 5);
}

TEST(Timers, T2exCapturesOrReloadsTimer2)
{
    constexpr uint8_t EXF2 = 0x40;
    // Capture: TR2, EXEN2, CP/RL2; counting every cycle.
    Chip capture({}, {{sfr::CKCON, 0x21}, {sfr::T2CON, 0x0D}});
    capture.io.run(300, false);
    capture.io.setPin(Pin::T2ex, false);
    EXPECT_EQ(capture.core.sfrByte(sfr::RCAP2H) << 8 | capture.core.sfrByte(sfr::RCAP2L), 300);
    EXPECT_TRUE(capture.flag(sfr::T2CON, EXF2));
    // Reload: the counter restarts from RCAP2 at the edge.
    Chip reload({},
                {{sfr::CKCON, 0x21}, {sfr::RCAP2H, 0x12}, {sfr::RCAP2L, 0x34}, {sfr::T2CON, 0x0C}});
    reload.io.run(300, false);
    reload.io.setPin(Pin::T2ex, false);
    EXPECT_EQ(reload.core.sfrByte(sfr::TH2) << 8 | reload.core.sfrByte(sfr::TL2), 0x1234);
    EXPECT_TRUE(reload.flag(sfr::T2CON, EXF2));
    // Without EXEN2 the pin does nothing.
    Chip off({}, {{sfr::CKCON, 0x21}, {sfr::T2CON, 0x05}});
    off.io.run(300, false);
    off.io.setPin(Pin::T2ex, false);
    EXPECT_EQ(off.core.sfrByte(sfr::RCAP2L), 0);
    EXPECT_FALSE(off.flag(sfr::T2CON, EXF2));
}

// ---- Interrupts --------------------------------------------------------------

// Each source k used here vectors to a handler at 0200h + 10h*k that waits for
// bit k (20h.k) from the host, clears it and returns: the host decides when
// a handler ends. Main (0100h) counts in 31h.
constexpr uint16_t MAIN = 0x0100;
uint16_t handlerOf(Source s)
{
    return uint16_t(0x0200 + 0x10 * unsigned(s));
}

Code waitingHandlers()
{
    Code code{{0x0000, {0x02, 0x01, 0x00}},      // LJMP MAIN
              {MAIN, {0x05, 0x31, 0x80, 0xFC}}}; // INC 31h; SJMP MAIN
    for (int k = 0; k < core8051::SOURCE_COUNT; ++k) {
        const Source s = Source(k);
        const uint16_t h = handlerOf(s);
        code.push_back({core8051::vectorOf(s), {0x02, uint8_t(h >> 8), uint8_t(h)}});
        // JNB k,$; CLR k; RETI
        code.push_back({h, {0x30, uint8_t(k), 0xFD, 0xC2, uint8_t(k), 0x32}});
    }
    return code;
}

bool inHandler(const Chip& chip, Source s)
{
    const uint16_t pc = chip.core.pc();
    return pc >= handlerOf(s) && pc < handlerOf(s) + 6;
}

bool inMain(const Chip& chip)
{
    return chip.core.pc() >= MAIN && chip.core.pc() < MAIN + 4;
}

// Raises a source's request as its hardware would.
void request(Chip& chip, Source s)
{
    switch (s) {
    case Source::Int0:
    case Source::Int1: {
        const Pin pin = s == Source::Int0 ? Pin::Int0 : Pin::Int1;
        chip.io.setPin(pin, false);
        chip.io.setPin(pin, true);
        break;
    }
    case Source::Timer0:
        chip.setFlag(sfr::TCON, 0x20, true);
        break;
    case Source::Timer1:
        chip.setFlag(sfr::TCON, 0x80, true);
        break;
    case Source::Serial0:
        chip.setFlag(sfr::SCON0, 0x02, true);
        break;
    case Source::Timer2:
        chip.setFlag(sfr::T2CON, 0x80, true);
        break;
    case Source::Serial1:
        chip.setFlag(sfr::SCON1, 0x01, true);
        break;
    case Source::Usb:
        chip.io.requestUsb();
        break;
    case Source::I2c:
        chip.io.requestI2c();
        break;
    case Source::Int4:
        chip.setFlag(sfr::EXIF, 0x40, true);
        break;
    case Source::Int5:
        chip.setFlag(sfr::EXIF, 0x80, true);
        break;
    case Source::Int6:
        chip.setFlag(sfr::EICON, 0x08, true);
        break;
    }
}

// Lets a waiting handler return, clearing the flag its handler would.
void release(Chip& chip, Source s)
{
    switch (s) {
    case Source::Serial0:
        chip.setFlag(sfr::SCON0, 0x03, false);
        break;
    case Source::Timer2:
        chip.setFlag(sfr::T2CON, 0xC0, false);
        break;
    case Source::Serial1:
        chip.setFlag(sfr::SCON1, 0x03, false);
        break;
    case Source::Usb:
        chip.setFlag(sfr::EXIF, 0x10, false);
        break;
    case Source::I2c:
        chip.setFlag(sfr::EXIF, 0x20, false);
        break;
    case Source::Int4:
        chip.setFlag(sfr::EXIF, 0x40, false);
        break;
    case Source::Int5:
        chip.setFlag(sfr::EXIF, 0x80, false);
        break;
    case Source::Int6:
        chip.setFlag(sfr::EICON, 0x08, false);
        break;
    default:
        break; // cleared by the hardware on entry
    }
    const unsigned k = unsigned(s);
    chip.core.setIram(uint8_t(0x20 + k / 8),
                      uint8_t(chip.core.iram(uint8_t(0x20 + k / 8)) | 1u << (k % 8)));
}

// EA, every source enabled, edge-triggered INT0/INT1.
SfrValues allEnabled(uint8_t ip, uint8_t eip)
{
    return {{sfr::IE, 0xFF},
            {sfr::EIE, 0xFF},
            {sfr::IP, ip},
            {sfr::EIP, uint8_t(0xE0 | eip)},
            {sfr::TCON, 0x05}};
}

struct NestingRow {
    const char* name;
    uint8_t ip, eip;
    Source first, second; // second is requested while first is in service
    bool preempts;
};

void PrintTo(const NestingRow& row, std::ostream* os)
{
    *os << row.name;
}

unsigned levelBit(const NestingRow& row, Source s)
{
    const unsigned k = unsigned(s);
    const bool high = k < 7 ? (row.ip >> k) & 1 : (row.eip >> (k - 7)) & 1;
    return high ? 2u : 1u;
}

class Nesting : public testing::TestWithParam<NestingRow> {};

TEST_P(Nesting, OnlyAHigherLevelPreemptsAndRetiEndsTheLevel)
{
    const NestingRow& row = GetParam();
    Chip chip(waitingHandlers(), allEnabled(row.ip, row.eip));
    const auto in = [&](Source s) { return [&chip, s] { return inHandler(chip, s); }; };
    const auto main = [&chip] { return inMain(chip); };
    ASSERT_TRUE(chip.runUntil(main));
    request(chip, row.first);
    ASSERT_TRUE(chip.runUntil(in(row.first)));
    EXPECT_EQ(chip.io.levelsInService(), levelBit(row, row.first));

    request(chip, row.second);
    chip.io.run(50, false);
    if (row.preempts) {
        ASSERT_TRUE(inHandler(chip, row.second));
        EXPECT_EQ(chip.io.levelsInService(), 3u);
        release(chip, row.second);
        ASSERT_TRUE(chip.runUntil(in(row.first)));
        chip.io.run(50, false);
        EXPECT_TRUE(inHandler(chip, row.first));
        EXPECT_EQ(chip.io.levelsInService(), levelBit(row, row.first));
        release(chip, row.first);
    } else {
        ASSERT_TRUE(inHandler(chip, row.first));
        EXPECT_EQ(chip.io.levelsInService(), levelBit(row, row.first));
        release(chip, row.first);
        ASSERT_TRUE(chip.runUntil(in(row.second)));
        EXPECT_EQ(chip.io.levelsInService(), levelBit(row, row.second));
        release(chip, row.second);
    }
    ASSERT_TRUE(chip.runUntil(main));
    EXPECT_EQ(chip.io.levelsInService(), 0u);
    EXPECT_EQ(chip.io.interruptsTaken(), 2u);
    EXPECT_EQ(chip.core.sp(), 0x07);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, Nesting,
    testing::Values(
        NestingRow{"HighPreemptsLow", 0x01, 0x00, Source::Int1, Source::Int0, true},
        NestingRow{"LowWaitsForHigh", 0x04, 0x00, Source::Int1, Source::Int0, false},
        NestingRow{"LowWaitsForLowEvenEarlierInPolling", 0x00, 0x00, Source::Int1, Source::Int0,
                   false},
        NestingRow{"HighWaitsForHigh", 0x05, 0x00, Source::Int1, Source::Int0, false},
        NestingRow{"HighUsbPreemptsLowTimer0", 0x00, 0x01, Source::Timer0, Source::Usb, true},
        NestingRow{"LowUsbWaitsForHighTimer0", 0x02, 0x00, Source::Timer0, Source::Usb, false},
        NestingRow{"HighI2cPreemptsLowUsb", 0x00, 0x02, Source::Usb, Source::I2c, true},
        NestingRow{"HighSerial1PreemptsLowInt6", 0x40, 0x00, Source::Int6, Source::Serial1, true},
        NestingRow{"HighTimer2PreemptsLowSerial0", 0x20, 0x00, Source::Serial0, Source::Timer2,
                   true}),
    [](const testing::TestParamInfo<NestingRow>& info) { return std::string(info.param.name); });

TEST(Interrupts, SimultaneousRequestsByLevelThenPollingOrder)
{
    struct Row {
        uint8_t ip, eip;
        Source a, b, expected;
    };
    const Row rows[] = {
        {0x00, 0x00, Source::Int1, Source::Int0, Source::Int0},
        {0x04, 0x00, Source::Int1, Source::Int0, Source::Int1},
        {0x00, 0x00, Source::Usb, Source::Timer1, Source::Timer1},
        {0x00, 0x01, Source::Usb, Source::Timer1, Source::Usb},
        {0x00, 0x00, Source::Int6, Source::I2c, Source::I2c},
        {0x00, 0x10, Source::Int6, Source::I2c, Source::Int6},
        {0x00, 0x00, Source::Serial1, Source::Timer2, Source::Timer2},
    };
    for (const Row& row : rows) {
        Chip chip(waitingHandlers(), allEnabled(row.ip, row.eip));
        ASSERT_TRUE(chip.runUntil([&] { return inMain(chip); }));
        chip.setFlag(sfr::IE, 0x80, false);
        request(chip, row.a);
        request(chip, row.b);
        chip.io.step();
        chip.setFlag(sfr::IE, 0x80, true);
        chip.io.run(3, false);
        EXPECT_TRUE(inHandler(chip, row.expected))
            << "sources " << int(row.a) << " and " << int(row.b) << ": PC " << std::hex
            << chip.core.pc();
    }
}

TEST(Interrupts, EntryPushesTheNextPcAndTakesTheLcallsCycles)
{
    // MOV 30h,#1 (3 cycles) with timer 0's request pending: the entry comes
    // after it, as an LCALL of 4 cycles to 000Bh.
    Chip chip({{0x0000, {0x75, 0x30, 0x01}}}, {{sfr::IE, 0x82}, {sfr::TCON, 0x20}});
    EXPECT_EQ(chip.io.step(), 3u + core8051::INTERRUPT_ENTRY_CYCLES);
    EXPECT_EQ(chip.core.iram(0x30), 1);
    EXPECT_EQ(chip.core.pc(), 0x000B);
    EXPECT_EQ(chip.core.cycles(), 7u);
    EXPECT_EQ(chip.core.instructions(), 1u);
    EXPECT_EQ(chip.core.sp(), 0x09);
    EXPECT_EQ(chip.core.iram(0x08), 0x03);
    EXPECT_EQ(chip.core.iram(0x09), 0x00);
    EXPECT_FALSE(chip.flag(sfr::TCON, 0x20));
}

TEST(Interrupts, NothingIsEnteredWithoutEaOrTheSourcesEnable)
{
    for (uint8_t ie : {0x02, 0x80, 0x81}) {
        Chip chip({}, {{sfr::IE, ie}, {sfr::TCON, 0x20}});
        chip.io.run(10, false);
        EXPECT_EQ(chip.io.interruptsTaken(), 0u) << "IE " << int(ie);
        EXPECT_TRUE(chip.flag(sfr::TCON, 0x20));
    }
}

// Which flags the hardware clears as it vectors: the timers' TF0/TF1 and an
// edge-triggered INT0/INT1; a level-triggered one follows its pin, and the
// others stay for the handler.
TEST(Interrupts, EntryClearsOnlyTheFlagsTheHardwareClears)
{
    struct Row {
        const char* name;
        SfrValues sfrs;
        uint8_t flagAddress, flagMask;
        bool cleared;
    };
    const Row rows[] = {
        {"TF0", {{sfr::IE, 0x82}, {sfr::TCON, 0x20}}, sfr::TCON, 0x20, true},
        {"TF1", {{sfr::IE, 0x88}, {sfr::TCON, 0x80}}, sfr::TCON, 0x80, true},
        {"IE0 edge", {{sfr::IE, 0x81}, {sfr::TCON, 0x03}}, sfr::TCON, 0x02, true},
        {"IE1 edge", {{sfr::IE, 0x84}, {sfr::TCON, 0x0C}}, sfr::TCON, 0x08, true},
        {"TI0", {{sfr::IE, 0x90}, {sfr::SCON0, 0x02}}, sfr::SCON0, 0x02, false},
        {"RI1", {{sfr::IE, 0xC0}, {sfr::SCON1, 0x01}}, sfr::SCON1, 0x01, false},
        {"TF2", {{sfr::IE, 0xA0}, {sfr::T2CON, 0x80}}, sfr::T2CON, 0x80, false},
        {"EXF2", {{sfr::IE, 0xA0}, {sfr::T2CON, 0x40}}, sfr::T2CON, 0x40, false},
        {"USB", {{sfr::IE, 0x80}, {sfr::EIE, 0xE1}, {sfr::EXIF, 0x18}}, sfr::EXIF, 0x10, false},
        {"I2C", {{sfr::IE, 0x80}, {sfr::EIE, 0xE2}, {sfr::EXIF, 0x28}}, sfr::EXIF, 0x20, false},
    };
    for (const Row& row : rows) {
        Chip chip({}, row.sfrs);
        chip.io.step();
        EXPECT_EQ(chip.io.interruptsTaken(), 1u) << row.name;
        EXPECT_EQ(chip.flag(row.flagAddress, row.flagMask), !row.cleared) << row.name;
    }
    // INT0 level-triggered, pin held low: requested again after the RETI.
    Chip level({{0x0003, {0x32}}}, {{sfr::IE, 0x81}});
    level.io.setPin(Pin::Int0, false);
    level.io.run(6, false);
    EXPECT_EQ(level.io.interruptsTaken(), 3u);
    level.io.setPin(Pin::Int0, true);
    level.io.run(6, false);
    EXPECT_EQ(level.io.interruptsTaken(), 3u);
}

struct HoldOffRow {
    const char* name;
    std::vector<uint8_t> instruction;
    bool holdsOff;
};

void PrintTo(const HoldOffRow& row, std::ostream* os)
{
    *os << row.name;
}

class HoldOff : public testing::TestWithParam<HoldOffRow> {};

// Timer 0's request arises with the instruction at MAIN: after a write to
// IE, IP, EIE or EIP one more instruction (INC 31h) runs before the entry.
TEST_P(HoldOff, AfterAWriteToAnEnableOrPriorityRegister)
{
    const HoldOffRow& row = GetParam();
    std::vector<uint8_t> main = row.instruction;
    for (uint8_t b : {0x05, 0x31, 0x80, 0xFE}) // INC 31h; SJMP $
        main.push_back(b);
    Chip chip({{MAIN, main}, {0x000B, {0x32}}}, {{sfr::IE, 0x82}});
    chip.core.setPc(MAIN);
    chip.setFlag(sfr::TCON, 0x20, true);
    chip.io.step();
    EXPECT_EQ(chip.io.interruptsTaken(), row.holdsOff ? 0u : 1u);
    ASSERT_TRUE(chip.runUntil([&] { return chip.io.interruptsTaken() == 1; }, 3));
    EXPECT_EQ(chip.core.iram(0x31), row.holdsOff ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Writes, HoldOff,
                         testing::Values(HoldOffRow{"MovIE", {0x75, 0xA8, 0x82}, true},
                                         HoldOffRow{"SetbEA", {0xD2, 0xAF}, true},
                                         HoldOffRow{"MovIP", {0x75, 0xB8, 0x00}, true},
                                         HoldOffRow{"MovEIE", {0x75, 0xE8, 0x00}, true},
                                         HoldOffRow{"MovEIP", {0x75, 0xF8, 0x00}, true},
                                         HoldOffRow{"ReadOfIE", {0xE5, 0xA8}, false},
                                         HoldOffRow{"MovRam", {0x75, 0x30, 0x00}, false},
                                         HoldOffRow{"MovTCON", {0x75, 0x88, 0x20}, false}),
                         [](const testing::TestParamInfo<HoldOffRow>& info) {
                             return std::string(info.param.name);
                         });

// A request pending at RETI waits for one instruction of the interrupted
// program; with RET in its place the level stays in service and holds it off.
TEST(Interrupts, RetiLetsOneInstructionRunBeforeTheNextEntry)
{
    // Main is a run of INC 31h, so the instruction after each RETI counts.
    std::vector<uint8_t> incs;
    for (int i = 0; i < 200; ++i)
        incs.insert(incs.end(), {0x05, 0x31});
    Chip chip({{0x0000, {0x02, 0x01, 0x00}}, {MAIN, incs}, {0x000B, {0x32}}}, {{sfr::IE, 0x82}});
    chip.io.run(3, false);
    std::vector<uint8_t> countAtEntry;
    while (countAtEntry.size() < 4) {
        chip.setFlag(sfr::TCON, 0x20, true);
        const uint64_t before = chip.io.interruptsTaken();
        chip.io.step();
        if (chip.io.interruptsTaken() != before) {
            ASSERT_EQ(chip.core.pc(), 0x000B);
            countAtEntry.push_back(chip.core.iram(0x31));
        }
    }
    for (size_t i = 1; i < countAtEntry.size(); ++i)
        EXPECT_EQ(uint8_t(countAtEntry[i] - countAtEntry[i - 1]), 1) << "entry " << i;

    // RET instead of RETI: the level stays in service, no second entry.
    Chip ret({{0x0000, {0x02, 0x01, 0x00}}, {MAIN, {0x05, 0x31, 0x80, 0xFC}}, {0x000B, {0x22}}},
             {{sfr::IE, 0x82}, {sfr::TCON, 0x20}});
    ret.io.run(3, false);
    ret.setFlag(sfr::TCON, 0x20, true);
    ret.io.run(20, false);
    EXPECT_EQ(ret.io.interruptsTaken(), 1u);
    EXPECT_EQ(ret.io.levelsInService(), 1u);
}

TEST(Interrupts, UsbAutovectorReplacesTheLjmpsLowByte)
{
    // INT2's vector: LJMP 0500h; the jump table entry for IVEC 08h at 0508h.
    const Code code{{0x0043, {0x02, 0x05, 0x00}}, {0x0500, {0x80, 0xFE}}, {0x0508, {0x80, 0xFE}}};
    for (int ivec : {-1, 0x08}) {
        Chip chip(code, {{sfr::IE, 0x80}, {sfr::EIE, 0xE1}});
        chip.io.setUsbAutovector(ivec);
        chip.io.requestUsb();
        chip.io.run(3, false);
        EXPECT_EQ(chip.core.pc(), ivec < 0 ? 0x0500 : 0x0508);
    }
    // An LJMP elsewhere is not touched.
    Chip other({{0x0000, {0x02, 0x05, 0x00}}});
    other.io.setUsbAutovector(0x08);
    other.io.step();
    EXPECT_EQ(other.core.pc(), 0x0500);
}

TEST(Interrupts, ExtendedEnableAndPriorityRegistersReadTheirTopBitsAsOne)
{
    // MOV EIE,#0; MOV EIP,#0; MOV A,EIE; MOV R0,EIP (A8 F8)
    Chip chip({{0x0000, {0x75, 0xE8, 0x00, 0x75, 0xF8, 0x00, 0xE5, 0xE8, 0xA8, 0xF8}}});
    chip.io.run(4, false);
    EXPECT_EQ(chip.core.a(), 0xE0);
    EXPECT_EQ(chip.core.iram(0), 0xE0);
}

// ---- Serial ports ------------------------------------------------------------

// Timer 1 in mode 2 reloading FFh at clk/4: one overflow every machine cycle.
const SfrValues TIMER1_EVERY_CYCLE = {
    {sfr::TMOD, 0x20}, {sfr::TH1, 0xFF}, {sfr::TL1, 0xFF}, {sfr::CKCON, 0x11}, {sfr::TCON, 0x40}};

SfrValues with(SfrValues base, const SfrValues& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

struct TxRow {
    const char* name;
    int port;
    SfrValues sfrs;
    uint64_t cycles; // from the end of the MOV to SBUF to TI
    uint16_t frame;  // as the host receives it
};

void PrintTo(const TxRow& row, std::ostream* os)
{
    *os << row.name;
}

class TransmitTime : public testing::TestWithParam<TxRow> {};

TEST_P(TransmitTime, TiComesAfterTheCharacterTime)
{
    const TxRow& row = GetParam();
    const uint8_t scon = row.port == 0 ? sfr::SCON0 : sfr::SCON1;
    const uint8_t sbuf = row.port == 0 ? sfr::SBUF0 : sfr::SBUF1;
    Chip chip({{0x0000, {0x75, sbuf, 0xA5}}}, row.sfrs); // MOV SBUF,#A5h (3 cycles)
    chip.io.step();
    ASSERT_TRUE(chip.runUntil([&] { return chip.flag(scon, 0x02); }, 1000));
    EXPECT_EQ(chip.core.cycles() - 3, row.cycles);
    EXPECT_EQ(chip.io.takeTransmitted(row.port), std::vector<uint16_t>{row.frame});
    EXPECT_TRUE(chip.io.takeTransmitted(row.port).empty());
    EXPECT_TRUE(chip.io.takeTransmitted(1 - row.port).empty());
    EXPECT_FALSE(chip.flag(row.port == 0 ? sfr::SCON1 : sfr::SCON0, 0x02));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TransmitTime,
    testing::Values(
        // Mode 0: 8 bits at clk/12 (3 cycles), with SM2 at clk/4.
        TxRow{"Port0Mode0Clk12", 0, {{sfr::SCON0, 0x00}}, 24, 0xA5},
        TxRow{"Port0Mode0Clk4", 0, {{sfr::SCON0, 0x20}}, 8, 0xA5},
        // Mode 1: start and 8 data bits, 32 timer 1 overflows a bit (16 with SMOD).
        TxRow{"Port0Mode1Timer1", 0, with(TIMER1_EVERY_CYCLE, {{sfr::SCON0, 0x40}}), 288, 0xA5},
        TxRow{"Port0Mode1Timer1Smod", 0,
              with(TIMER1_EVERY_CYCLE, {{sfr::SCON0, 0x40}, {sfr::PCON, 0x80}}), 144, 0xA5},
        // Timer 2 as baud generator counts at clk/2: reloading FFFFh it
        // overflows twice a cycle, 16 overflows a bit.
        TxRow{"Port0Mode1Timer2",
              0,
              {{sfr::SCON0, 0x40},
               {sfr::RCAP2H, 0xFF},
               {sfr::RCAP2L, 0xFF},
               {sfr::TH2, 0xFF},
               {sfr::TL2, 0xFF},
               {sfr::T2CON, 0x14}},
              72,
              0xA5},
        // Modes 2 and 3: TB8 goes out as the ninth bit; 64 clocks a bit (32 with SMOD).
        TxRow{"Port0Mode2", 0, {{sfr::SCON0, 0x88}}, 160, 0x1A5},
        TxRow{"Port0Mode2Smod", 0, {{sfr::SCON0, 0x80}, {sfr::PCON, 0x80}}, 80, 0x0A5},
        TxRow{"Port0Mode3Timer1", 0, with(TIMER1_EVERY_CYCLE, {{sfr::SCON0, 0xC8}}), 320, 0x1A5},
        // Timer 0 in mode 3 has taken TR1 and TF1: timer 1 runs on without
        // them, for the baud rate.
        TxRow{"Port0Mode1Timer1BesideTimer0Mode3",
              0,
              {{sfr::TMOD, 0x23},
               {sfr::TH1, 0xFF},
               {sfr::TL1, 0xFF},
               {sfr::CKCON, 0x11},
               {sfr::SCON0, 0x40}},
              288,
              0xA5},
        TxRow{"Port1Mode1Timer1", 1, with(TIMER1_EVERY_CYCLE, {{sfr::SCON1, 0x40}}), 288, 0xA5},
        // Port 1 doubles with EICON's SMOD1, not PCON's.
        TxRow{"Port1Mode1Smod1", 1,
              with(TIMER1_EVERY_CYCLE, {{sfr::SCON1, 0x40}, {sfr::EICON, 0xC0}}), 144, 0xA5},
        TxRow{"Port1IgnoresPconSmod", 1,
              with(TIMER1_EVERY_CYCLE, {{sfr::SCON1, 0x40}, {sfr::PCON, 0x80}}), 288, 0xA5},
        // TCLK is port 0's only: port 1 keeps timer 1.
        TxRow{"Port1IgnoresTclk", 1,
              with(TIMER1_EVERY_CYCLE, {{sfr::SCON1, 0x40},
                                        {sfr::RCAP2H, 0xFF},
                                        {sfr::RCAP2L, 0xFF},
                                        {sfr::T2CON, 0x14}}),
              288, 0xA5}),
    [](const testing::TestParamInfo<TxRow>& info) { return std::string(info.param.name); });

TEST(Serial, NoTimerOverflowsNoCharacter)
{
    Chip chip({{0x0000, {0x75, 0x99, 0x41}}}, {{sfr::SCON0, 0x40}});
    chip.io.run(5000, false);
    EXPECT_FALSE(chip.flag(sfr::SCON0, 0x02));
    EXPECT_TRUE(chip.io.takeTransmitted(0).empty());
}

// Mode 1 on timer 1 at 32 cycles a bit: RI in the middle of the stop bit,
// 9.5 bits after the instruction that sets REN.
TEST(Serial, ReceiveSetsRiInTheStopBitAndSbufReadsTheByte)
{
    // MOV SCON0,#50h; then NOPs
    Chip chip({{0x0000, {0x75, 0x98, 0x50}}}, TIMER1_EVERY_CYCLE);
    chip.io.receiveByte(0, 0x3C);
    chip.io.receiveByte(0, 0x7E);
    chip.io.step();
    EXPECT_EQ(chip.io.receiveQueued(0), 1u);
    ASSERT_TRUE(chip.runUntil([&] { return chip.flag(sfr::SCON0, 0x01); }, 1000));
    EXPECT_EQ(chip.core.cycles() - 3, 304u);
    EXPECT_TRUE(chip.flag(sfr::SCON0, 0x04)); // RB8: the stop bit
    // MOV A,SBUF0 at the current PC.
    const uint16_t pc = chip.core.pc();
    chip.core.load(pc, std::vector<uint8_t>{0xE5, 0x99});
    chip.io.step();
    EXPECT_EQ(chip.core.a(), 0x3C);
    // The second frame follows the first's stop bit, and finds RI still set: lost.
    chip.io.run(400, false);
    EXPECT_EQ(chip.io.receiveQueued(0), 0u);
    chip.core.load(chip.core.pc(), std::vector<uint8_t>{0xE5, 0x99});
    chip.io.step();
    EXPECT_EQ(chip.core.a(), 0x3C);
}

TEST(Serial, ReceiveRulesOfSm2AndTheNinthBit)
{
    struct Row {
        uint8_t scon; // with REN
        uint16_t frame;
        bool received;
        bool rb8;
    };
    const Row rows[] = {
        {0x50, 0x03C, true, false},  // mode 1: a bad stop bit is taken, RB8 0
        {0x70, 0x03C, false, false}, // mode 1 with SM2: it is not
        {0x70, 0x13C, true, true},
        {0xD0, 0x13C, true, true}, // mode 3: RB8 is the ninth bit
        {0xD0, 0x03C, true, false},
        {0xF0, 0x03C, false, false}, // with SM2 only a ninth bit 1 (an address) is taken
        {0xF0, 0x13C, true, true},
        {0x90, 0x13C, true, true},  // mode 2
        {0x10, 0x03C, true, false}, // mode 0
    };
    for (const Row& row : rows) {
        Chip chip({{0x0000, {0x75, 0x98, row.scon}}}, TIMER1_EVERY_CYCLE);
        chip.io.receive(0, row.frame);
        chip.io.run(1000, false);
        EXPECT_EQ(chip.flag(sfr::SCON0, 0x01), row.received)
            << "SCON " << std::hex << int(row.scon);
        EXPECT_EQ(chip.flag(sfr::SCON0, 0x04), row.rb8) << "SCON " << std::hex << int(row.scon);
    }
    // Without REN nothing is received, and the frame waits.
    Chip off({}, with(TIMER1_EVERY_CYCLE, {{sfr::SCON0, 0x40}}));
    off.io.receiveByte(0, 0x55);
    off.io.run(1000, false);
    EXPECT_FALSE(off.flag(sfr::SCON0, 0x01));
    EXPECT_EQ(off.io.receiveQueued(0), 1u);
}

// An interrupt-driven echo on each port: what the host queues comes back.
TEST(Serial, InterruptDrivenEchoOnBothPorts)
{
    for (int port : {0, 1}) {
        const uint8_t scon = port == 0 ? 0x98 : 0xC0, sbuf = port == 0 ? 0x99 : 0xC1;
        const uint8_t ri = scon, ti = uint8_t(scon + 1); // bit addresses
        const uint16_t vector = port == 0 ? 0x0023 : 0x003B;
        const Code code{
            {0x0000, {0x02, 0x01, 0x00}},
            {vector, {0x02, 0x03, 0x00}},
            // JNB RI,tx; CLR RI; MOV A,SBUF; MOV SBUF,A; tx: JNB TI,done; CLR TI; done: RETI
            {0x0300,
             {0x30, ri, 0x06, 0xC2, ri, 0xE5, sbuf, 0xF5, sbuf, 0x30, ti, 0x02, 0xC2, ti, 0x32}},
            // Timer 1 mode 2 FFh at clk/4; SCON mode 1 with REN; EA and ES.
            {0x0100,
             {0x75, 0x89, 0x20, 0x75, 0x8D, 0xFF, 0x75, 0x8E, 0x11,
              0x75, 0x88, 0x40, 0x75, scon, 0x50, 0x75, 0xA8, uint8_t(port == 0 ? 0x90 : 0xC0),
              0x80, 0xFE}},
        };
        Chip chip(code);
        const std::string text = "8051";
        for (char c : text)
            chip.io.receiveByte(port, uint8_t(c));
        chip.io.run(10000, false);
        std::string echoed;
        for (uint16_t f : chip.io.takeTransmitted(port))
            echoed += char(f);
        EXPECT_EQ(echoed, text) << "port " << port;
        EXPECT_EQ(chip.io.levelsInService(), 0u);
    }
}

// ---- The run loop ------------------------------------------------------------

TEST(Peripherals, RunStopsAtASelfJumpOnlyWhenNoInterruptCanCome)
{
    // Timer 0 at clk/4 from FFF0h interrupts SJMP $ ; its handler counts in
    // 30h and after 3 clears EA: CJNE: INC 30h; MOV A,30h; CJNE A,#3,out; CLR EA; out: RETI
    const Code code{{0x0000, {0x75, 0xA8, 0x82, 0x80, 0xFE}},
                    {0x000B, {0x05, 0x30, 0xE5, 0x30, 0xB4, 0x03, 0x02, 0xC2, 0xAF, 0x32}}};
    Chip chip(code, {{sfr::CKCON, 0x09}, {sfr::TMOD, 0x02}, {sfr::TCON, 0x10}});
    const uint64_t ran = chip.io.run(100'000, true);
    EXPECT_LT(ran, 100'000u);
    EXPECT_EQ(chip.core.iram(0x30), 3);
    EXPECT_EQ(chip.core.pc(), 0x0003);
    EXPECT_TRUE(chip.core.atSelfJump());
}

TEST(Peripherals, TakeTheirHooksOffTheCoreWhenDestroyed)
{
    Core core;
    core.clearMemory();
    // MOV SBUF0,#5Ah; MOV A,SBUF0; RETI (with a return address of 0 on the stack)
    core.load(0, std::vector<uint8_t>{0x75, 0x99, 0x5A, 0xE5, 0x99, 0x32});
    {
        Peripherals io(core);
        io.reset();
        io.setUsbAutovector(0x08);
    }
    core.run(3, false);
    EXPECT_EQ(core.a(), 0x5A); // SBUF is the core's plain byte again
    EXPECT_EQ(core.pc(), 0x0000);
}

} // namespace
