#include "shiftregisters.h"

#include <random>

namespace boarddev {

namespace {
constexpr uint64_t CHAIN_MASK = (uint64_t(1) << KeyChain::INPUTS) - 1;
} // namespace

void KeyChain::setInputs(uint64_t bits)
{
    inputs_ = bits & CHAIN_MASK;
    // While SH/LD# is low the registers follow their inputs.
    if (loading_ && board_)
        load(*board_);
}

void KeyChain::setInputs(const std::array<uint8_t, 8>& report)
{
    uint64_t bits = 0;
    for (size_t byte : {0, 1, 2, 3, 6, 7})
        bits = bits << 8 | report[byte];
    setInputs(bits);
}

void KeyChain::load(core8051::Board& board)
{
    register_ = inputs_;
    driveQh(board);
}

void KeyChain::driveQh(core8051::Board& board)
{
    const bool high = register_ >> (INPUTS - 1) & 1;
    board.drive(*this, 1, QH, high ? QH : 0);
}

void KeyChain::pinsChanged(core8051::Board& board, int port, uint64_t now)
{
    (void)now;
    if (port != 1)
        return;
    board_ = &board;
    const uint8_t levels = board.pins(1).levels;
    const bool loading = !(levels & LOAD);
    const bool clk = levels & CLK;
    const bool rising = clk && !clk_;
    clk_ = clk;
    loading_ = loading;
    if (loading) {
        load(board);
    } else if (rising) {
        register_ = register_ << 1 & CHAIN_MASK; // the first register's SER is tied low
        driveQh(board);
    }
}

LedChain::LedChain() : LedChain(std::random_device{}()) {}

LedChain::LedChain(uint32_t seed)
{
    std::mt19937 bits(seed);
    shift_ = uint16_t(bits());
    latch_ = uint16_t(bits());
}

std::array<uint8_t, 2> LedChain::outputs() const
{
    return {uint8_t(latch_ >> 8), uint8_t(latch_)};
}

void LedChain::pinsChanged(core8051::Board& board, int port, uint64_t now)
{
    (void)now;
    if (port != 1)
        return;
    const uint8_t levels = board.pins(1).levels;
    const bool srclk = levels & SRCLK, rclk = levels & RCLK;
    // Both clocks may rise in one write: the '595 then latches what the
    // shift register held before the shift.
    if (rclk && !rclk_) {
        latch_ = shift_;
        ++latches_;
    }
    if (srclk && !srclk_)
        shift_ = uint16_t(shift_ << 1 | ((levels & SER) ? 1 : 0));
    srclk_ = srclk;
    rclk_ = rclk;
}

} // namespace boarddev
