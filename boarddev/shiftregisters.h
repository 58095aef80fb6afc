// The jog board's two shift register chains (docs/board.md, "Jog board").
//
// KeyChain: six 74HC165 parallel-in, serial-out registers in a chain, the
// first register's serial input tied low. SH/LD# (PB0) low loads the 48
// inputs, and keeps loading while it is low; with it high each rising edge
// of CLK (PB1) shifts the chain one place towards QH (PB2), which the chain
// drives, open collector as every pin here.
//
// LedChain: two 74HC595 serial-in registers with output latches. Each rising
// edge of SRCLK (PB4) shifts SER (PB3) in; a rising edge of RCLK (PB5) copies
// the 16 bits to the outputs. The first bit shifted ends up as bit 7 of the
// far register, the flag byte. The '595's datasheet gives its registers no
// state at power-up, so both hold random bits until the firmware writes them:
// LEDs lit at random until the first latch, as on a board.
#pragma once

#include "board.h"

#include <array>
#include <cstdint>

namespace boarddev {

class KeyChain : public core8051::Device {
public:
    // Port B bits.
    static constexpr uint8_t LOAD = 0x01; // SH/LD#
    static constexpr uint8_t CLK = 0x02;
    static constexpr uint8_t QH = 0x04;
    static constexpr int INPUTS = 48;

    // Bit 47 is the one QH shows after a load, bit 0 the last to come out.
    void setInputs(uint64_t bits);
    // The report's key and shuttle bytes 0, 1, 2, 3, 6 and 7 in that order
    // on the chain, each bit 7 first; bytes 4 and 5 (the jog counts) are not
    // on the chain.
    void setInputs(const std::array<uint8_t, 8>& report);
    uint64_t inputs() const { return inputs_; }
    // What the chain holds now, bit 47 at QH.
    uint64_t shiftRegister() const { return register_; }

    void pinsChanged(core8051::Board& board, int port, uint64_t now) override;

private:
    void load(core8051::Board& board);
    void driveQh(core8051::Board& board);

    uint64_t inputs_ = 0;
    uint64_t register_ = 0;
    bool clk_ = true; // as the pull-ups hold the pins until the chip drives them
    bool loading_ = false;
    core8051::Board* board_ = nullptr; // the last board that told of a change
};

class LedChain : public core8051::Device {
public:
    // The power-up bits come from seed; without one, a different pattern
    // each time, as a real chain's.
    LedChain();
    explicit LedChain(uint32_t seed);

    // Port B bits.
    static constexpr uint8_t SER = 0x08;
    static constexpr uint8_t SRCLK = 0x10;
    static constexpr uint8_t RCLK = 0x20;

    // The latched outputs: [flags, leds], a 1 lights the LED.
    std::array<uint8_t, 2> outputs() const;
    // The shift register's 16 bits, the first shifted in at bit 15.
    uint16_t shiftRegister() const { return shift_; }
    // Rising RCLK edges so far: how often the outputs were latched.
    unsigned latches() const { return latches_; }

    void pinsChanged(core8051::Board& board, int port, uint64_t now) override;

private:
    uint16_t shift_;
    uint16_t latch_;
    unsigned latches_ = 0;
    bool srclk_ = true, rclk_ = true; // pulled up until the chip drives them
};

} // namespace boarddev
