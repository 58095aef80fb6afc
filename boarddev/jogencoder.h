// The jog wheel's quadrature encoder (docs/board.md, "Jog board"): channel A
// on PC2 (the chip's INT0#), channel B on PC3, both open collector and high
// at rest. Each step is one full cycle of the two channels, a quarter of the
// step apart:
//
//   to the right: A falls, B falls, A rises, B rises (B is high when A falls)
//   to the left:  B falls, A falls, B rises, A rises (B is low when A falls)
//
// so a step shows as one falling edge of A, and B at that edge tells the way.
#pragma once

#include "board.h"

#include <cstdint>
#include <deque>
#include <optional>

namespace boarddev {

class JogEncoder : public core8051::Device {
public:
    // Port C bits.
    static constexpr uint8_t A = 0x04;
    static constexpr uint8_t B = 0x08;

    // One step takes cyclesPerStep of the chip's cycles (at least 4); the
    // default is a brisk 1000 steps a second.
    explicit JogEncoder(uint64_t cyclesPerStep = 6000);

    void setCyclesPerStep(uint64_t cycles);
    uint64_t cyclesPerStep() const { return stepCycles_; }

    // Queues steps: positive to the right, negative to the left. They start
    // as soon as the board runs, after any still queued.
    void turn(int steps);
    // Steps queued or under way: both ways together, and each way.
    int64_t pending() const { return pendingLeft() + pendingRight(); }
    int64_t pendingLeft() const { return pendingWay(false); }
    int64_t pendingRight() const { return pendingWay(true); }
    // Whole steps done, right minus left.
    int64_t position() const { return position_; }

    std::optional<uint64_t> nextEvent() const override;
    void run(core8051::Board& board, uint64_t now) override;

private:
    int64_t pendingWay(bool right) const;

    uint64_t stepCycles_;
    std::deque<int64_t> queued_; // runs of steps not yet begun, signed as turn()'s
    bool active_ = false;        // a step is under way, or the next follows at nextAt_
    int phase_ = 0;              // the next quarter of the step, 0..3
    bool right_ = true;          // the way of the step under way
    uint64_t nextAt_ = 0;        // when the next quarter is due, while active
    int64_t position_ = 0;
};

} // namespace boarddev
