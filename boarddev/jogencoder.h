// The jog wheel: a mechanical quadrature encoder with detents (docs/board.md,
// "Jog board"): channel A on PC2, channel B on PC3, both open collector and
// high at rest, where the detent holds the wheel. A step from one detent to
// the next is one full cycle of the two channels, a quarter of the step
// apart:
//
//   to the right: A falls, B falls, A rises, B rises
//   to the left:  B falls, A falls, B rises, A rises
//
// so the way shows only in the order of the edges of both channels. Each
// edge bounces: the contact that moves makes and breaks a few times within
// the bounce time before it stays. A rock is the wheel pushed a quarter out
// of its detent and let go: it springs back, across one edge and back again.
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
    // A step takes at least a millisecond: a hand spins a jog wheel at some
    // hundred detents a second at most (assumed; the parts' datasheets give
    // rotational speeds of one or two turns a second).
    static constexpr uint64_t MIN_CYCLES_PER_STEP = core8051::Chip::CYCLES_PER_SECOND / 1000;
    // Contact bounce after each edge (assumed: short against a quarter step
    // at the highest speed; mechanical encoders' datasheets allow a few ms at
    // their slow rated speed).
    static constexpr uint64_t DEFAULT_BOUNCE_CYCLES = core8051::Chip::CYCLES_PER_SECOND / 10'000;

    // cyclesPerStep below MIN_CYCLES_PER_STEP, or a bounce of half a quarter
    // step or more, throws std::invalid_argument.
    explicit JogEncoder(uint64_t cyclesPerStep = MIN_CYCLES_PER_STEP,
                        uint64_t bounceCycles = DEFAULT_BOUNCE_CYCLES);

    void setCyclesPerStep(uint64_t cycles);
    uint64_t cyclesPerStep() const { return stepCycles_; }
    void setBounceCycles(uint64_t cycles);
    uint64_t bounceCycles() const { return bounceCycles_; }

    // Queues steps: positive to the right, negative to the left. They start
    // as soon as the board runs, after any still queued.
    void turn(int steps);
    // Queues rocks: pushed a quarter out of the detent (to the right for a
    // positive count, to the left for a negative one) and back, each.
    void rock(int times);
    // Steps queued or under way: both ways together, and each way.
    int64_t pending() const { return pendingLeft() + pendingRight(); }
    int64_t pendingLeft() const { return pendingWay(false); }
    int64_t pendingRight() const { return pendingWay(true); }
    // Whether anything is queued or under way, rocks included.
    bool moving() const { return !moves_.empty() || !bounces_.empty(); }
    // Whole steps done, right minus left.
    int64_t position() const { return position_; }

    std::optional<uint64_t> nextEvent() const override;
    void run(core8051::Board& board, uint64_t now) override;

private:
    // One quarter: the levels the channels go to, and what it completes
    // (+1 a right step, -1 a left step, 0 nothing).
    struct Move {
        uint8_t levels;
        int step;
    };
    int64_t pendingWay(bool right) const;
    void queueQuarters(const uint8_t (&levels)[4], int step);

    uint64_t stepCycles_ = MIN_CYCLES_PER_STEP;
    uint64_t bounceCycles_ = DEFAULT_BOUNCE_CYCLES;
    std::deque<Move> moves_;
    std::deque<std::pair<uint64_t, uint8_t>> bounces_; // levels due at a cycle
    bool active_ = false;                              // moves are being made, the next at nextAt_
    uint64_t nextAt_ = 0;
    uint8_t levels_ = A | B; // where the contacts settle
    int64_t position_ = 0;
};

} // namespace boarddev
