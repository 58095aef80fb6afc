// The jog board's devices alone on a board whose chip is held in reset, its
// pins driven by the test as the firmware would: the order the key chain
// gives its bits in, the LED chain's shifting and latching, and the jog
// encoder's quadrature steps and timing.
#include "board.h"
#include "jogencoder.h"
#include "shiftregisters.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

using boarddev::JogEncoder;
using boarddev::KeyChain;
using boarddev::LedChain;
using core8051::Board;

namespace {

constexpr int PORT_B = 1, PORT_C = 2;

// Stands in for the chip's output pins: pulls port B's lines low or lets
// them go high, one write at a time.
class Driver : public core8051::Device {
public:
    explicit Driver(Board& board) : board_(board) { board_.add(*this); }
    ~Driver() override { board_.remove(*this); }
    // The lines of mask to levels, at once.
    void set(uint8_t mask, uint8_t levels) { board_.drive(*this, PORT_B, mask, levels); }
    void pulse(uint8_t line)
    {
        set(line, 0);
        set(line, line);
    }

private:
    Board& board_;
};

class ChainTest : public testing::Test {
protected:
    void SetUp() override
    {
        board.add(keys);
        board.add(leds);
    }
    void TearDown() override
    {
        board.remove(keys);
        board.remove(leds);
    }
    bool qh() const { return board.pins(PORT_B).levels & KeyChain::QH; }
    // Loads the chain and reads its 48 bits as the firmware does: QH, then
    // a rising clock for the next.
    std::vector<uint8_t> readChain()
    {
        driver.set(KeyChain::CLK, 0);
        driver.pulse(KeyChain::LOAD);
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 6; ++i) {
            uint8_t value = 0;
            for (int bit = 0; bit < 8; ++bit) {
                value = uint8_t(value << 1 | (qh() ? 1 : 0));
                driver.set(KeyChain::CLK, KeyChain::CLK);
                driver.set(KeyChain::CLK, 0);
            }
            bytes.push_back(value);
        }
        return bytes;
    }
    void shiftLeds(uint16_t bits)
    {
        for (int i = 15; i >= 0; --i) {
            driver.set(LedChain::SER | LedChain::SRCLK, (bits >> i & 1) ? LedChain::SER : 0);
            driver.set(LedChain::SRCLK, LedChain::SRCLK);
        }
    }

    Board board;
    KeyChain keys;
    LedChain leds;
    Driver driver{board};
};

TEST_F(ChainTest, KeyChainGivesReportBytesInChainOrderBitSevenFirst)
{
    // Bytes 4 and 5 are the jog counts, not on the chain.
    keys.setInputs(std::array<uint8_t, 8>{0x81, 0x42, 0x24, 0x18, 0xEE, 0xDD, 0xA5, 0x5A});
    EXPECT_EQ(keys.inputs(), 0x8142'2418'A55AULL);
    EXPECT_EQ(readChain(), (std::vector<uint8_t>{0x81, 0x42, 0x24, 0x18, 0xA5, 0x5A}));

    // The 48-bit form: bit 47 comes out first.
    keys.setInputs(uint64_t(1) << 47 | 1);
    EXPECT_EQ(readChain(), (std::vector<uint8_t>{0x80, 0, 0, 0, 0, 0x01}));
}

TEST_F(ChainTest, KeyChainShiftsOnlyOnRisingClockWithLoadHigh)
{
    keys.setInputs(uint64_t(0x80) << 40); // only the first bit out is 1
    driver.set(KeyChain::LOAD, 0);
    driver.set(KeyChain::CLK, KeyChain::CLK); // rising while loading: no shift
    driver.set(KeyChain::LOAD, KeyChain::LOAD);
    ASSERT_TRUE(qh());
    driver.set(KeyChain::CLK, 0); // falling: no shift
    EXPECT_TRUE(qh());
    driver.set(KeyChain::CLK, KeyChain::CLK);
    EXPECT_FALSE(qh());

    // While SH/LD# is low the chain follows its inputs; clocks do not shift.
    driver.set(KeyChain::LOAD, 0);
    EXPECT_TRUE(qh());
    driver.set(KeyChain::CLK, 0);
    driver.set(KeyChain::CLK, KeyChain::CLK);
    EXPECT_TRUE(qh());
    keys.setInputs(0);
    EXPECT_FALSE(qh());
    keys.setInputs(uint64_t(1) << 47);
    EXPECT_TRUE(qh());
    driver.set(KeyChain::LOAD, KeyChain::LOAD);

    // The first register's serial input is tied low: zeros follow the 48 bits.
    keys.setInputs(~uint64_t(0));
    driver.set(KeyChain::CLK, 0);
    driver.pulse(KeyChain::LOAD);
    for (int i = 0; i < 48; ++i) {
        EXPECT_TRUE(qh()) << i;
        driver.set(KeyChain::CLK, KeyChain::CLK);
        driver.set(KeyChain::CLK, 0);
    }
    EXPECT_FALSE(qh());
}

TEST_F(ChainTest, LedChainLatchesOnlyOnRisingRclk)
{
    driver.set(LedChain::SER | LedChain::SRCLK | LedChain::RCLK, 0);
    const auto powerUp = leds.outputs();
    shiftLeds(0xA53C);
    EXPECT_EQ(leds.shiftRegister(), 0xA53C);
    EXPECT_EQ(leds.outputs(), powerUp); // nothing latched yet
    EXPECT_EQ(leds.latches(), 0u);

    driver.set(LedChain::RCLK, LedChain::RCLK);
    EXPECT_EQ(leds.outputs(), (std::array<uint8_t, 2>{0xA5, 0x3C})); // flags first shifted
    driver.set(LedChain::RCLK, 0); // a falling edge latches nothing
    shiftLeds(0x0180);
    EXPECT_EQ(leds.outputs(), (std::array<uint8_t, 2>{0xA5, 0x3C}));
    driver.set(LedChain::RCLK, LedChain::RCLK);
    EXPECT_EQ(leds.outputs(), (std::array<uint8_t, 2>{0x01, 0x80}));
    EXPECT_EQ(leds.latches(), 2u);

    // SRCLK falling shifts nothing.
    driver.set(LedChain::SER | LedChain::SRCLK, LedChain::SER | LedChain::SRCLK);
    const uint16_t before = leds.shiftRegister();
    driver.set(LedChain::SRCLK, 0);
    EXPECT_EQ(leds.shiftRegister(), before);

    // Both clocks rising at once: the latch takes the register before the shift.
    driver.set(LedChain::RCLK | LedChain::SER, 0);
    driver.set(LedChain::SRCLK | LedChain::RCLK, LedChain::SRCLK | LedChain::RCLK);
    EXPECT_EQ(leds.outputs(), (std::array<uint8_t, 2>{uint8_t(before >> 8), uint8_t(before)}));
    EXPECT_EQ(leds.shiftRegister(), uint16_t(before << 1));
}

// What channels A and B carried at each change, and when.
class Probe : public core8051::Device {
public:
    struct Change {
        uint64_t at;
        uint8_t ab;
    };
    std::vector<Change> changes;
    void pinsChanged(Board& board, int port, uint64_t now) override
    {
        if (port != PORT_C)
            return;
        const uint8_t ab = board.pins(PORT_C).levels & (JogEncoder::A | JogEncoder::B);
        if (changes.empty() || changes.back().ab != ab)
            changes.push_back({now, ab});
    }
};

std::vector<uint8_t> levelsOf(const std::vector<Probe::Change>& changes)
{
    std::vector<uint8_t> out;
    for (const auto& c : changes)
        out.push_back(c.ab);
    return out;
}

class EncoderTest : public testing::Test {
protected:
    void SetUp() override
    {
        board.add(probe);
        board.add(jog);
    }
    void TearDown() override
    {
        board.remove(jog);
        board.remove(probe);
    }
    void runSteps()
    {
        for (int i = 0; i < 1000 && jog.pending(); ++i)
            board.runUntil(board.chip().now() + STEP);
    }
    static constexpr uint64_t STEP = JogEncoder::MIN_CYCLES_PER_STEP;
    Board board;
    Probe probe;
    JogEncoder jog{STEP, 0}; // without bounce: each edge once
};

constexpr uint8_t A = JogEncoder::A, B = JogEncoder::B;

TEST_F(EncoderTest, RightStepFallsAWhileBIsHigh)
{
    EXPECT_EQ(board.pins(PORT_C).levels & (A | B), A | B); // at rest both high
    const uint64_t start = board.chip().now();
    jog.turn(2);
    runSteps();
    EXPECT_EQ(levelsOf(probe.changes), (std::vector<uint8_t>{B, 0, A, A | B, B, 0, A, A | B}));
    EXPECT_EQ(jog.position(), 2);
    // A quarter of a step apart, the steps back to back.
    ASSERT_EQ(probe.changes.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(probe.changes[i].at, start + i * STEP / 4) << i;
}

TEST_F(EncoderTest, LeftStepFallsAWhileBIsLow)
{
    jog.turn(-1);
    runSteps();
    EXPECT_EQ(levelsOf(probe.changes), (std::vector<uint8_t>{A, 0, B, A | B}));
    EXPECT_EQ(jog.position(), -1);
}

// A turn back is not a cancel: the wheel's pulses go both ways, and the
// firmware counts each way.
TEST_F(EncoderTest, TurnsQueueInOrderBothWaysAtTheRate)
{
    jog.setCyclesPerStep(8000);
    jog.turn(2);
    jog.turn(1);
    jog.turn(-1);
    EXPECT_EQ(jog.pending(), 4);
    const uint64_t start = board.chip().now();
    runSteps();
    EXPECT_EQ(jog.position(), 2);
    EXPECT_EQ(levelsOf(probe.changes), (std::vector<uint8_t>{B, 0, A, A | B, B, 0, A, A | B, B, 0,
                                                             A, A | B, A, 0, B, A | B}));
    ASSERT_EQ(probe.changes.size(), 16u);
    EXPECT_EQ(probe.changes.back().at, start + 15 * 2000);
    EXPECT_FALSE(jog.nextEvent()); // at rest, nothing due
}

// Each edge bounces: the channel that moves changes back and again within
// the bounce time, the other stays; a rock crosses one edge and comes back.
TEST_F(EncoderTest, EdgesBounceAndARockComesBackToTheDetent)
{
    const uint64_t bounce = STEP / 10;
    jog.setBounceCycles(bounce);
    const uint64_t start = board.chip().now();
    jog.turn(1);
    runSteps();
    for (int i = 0; i < 10 && jog.moving(); ++i)
        board.runUntil(board.chip().now() + STEP);
    EXPECT_EQ(levelsOf(probe.changes),
              (std::vector<uint8_t>{B, A | B, B, 0, B, 0, A, 0, A, A | B, A, A | B}));
    for (size_t q = 0; q < 4; ++q) {
        const uint64_t edge = start + q * STEP / 4;
        EXPECT_EQ(probe.changes[3 * q].at, edge);
        EXPECT_LE(probe.changes[3 * q + 2].at, edge + bounce);
    }
    probe.changes.clear();
    jog.rock(-1);
    EXPECT_EQ(jog.pending(), 0);
    for (int i = 0; i < 10 && jog.moving(); ++i)
        board.runUntil(board.chip().now() + STEP);
    EXPECT_EQ(levelsOf(probe.changes), (std::vector<uint8_t>{A, A | B, A, A | B, A, A | B}));
    EXPECT_EQ(jog.position(), 1);
}

TEST_F(EncoderTest, SpeedsAndBouncesBeyondThePartAreRefused)
{
    EXPECT_THROW(JogEncoder(STEP - 1, 0), std::invalid_argument);
    EXPECT_THROW(JogEncoder(STEP, STEP / 8), std::invalid_argument);
    EXPECT_THROW(jog.setBounceCycles(STEP / 8), std::invalid_argument);
}

} // namespace
