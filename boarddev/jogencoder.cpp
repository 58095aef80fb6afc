#include "jogencoder.h"

#include <algorithm>
#include <stdexcept>

namespace boarddev {

namespace {

// The levels of (A, B) after each quarter of a step; the last is the detent.
constexpr uint8_t RIGHT_QUARTERS[4] = {JogEncoder::B, 0, JogEncoder::A,
                                       JogEncoder::A | JogEncoder::B};
constexpr uint8_t LEFT_QUARTERS[4] = {JogEncoder::A, 0, JogEncoder::B,
                                      JogEncoder::A | JogEncoder::B};

} // namespace

JogEncoder::JogEncoder(uint64_t cyclesPerStep, uint64_t bounceCycles)
{
    setCyclesPerStep(cyclesPerStep);
    setBounceCycles(bounceCycles);
}

void JogEncoder::setCyclesPerStep(uint64_t cycles)
{
    if (cycles < MIN_CYCLES_PER_STEP || bounceCycles_ * 8 >= cycles)
        throw std::invalid_argument("jog wheel faster than its parts allow");
    stepCycles_ = cycles;
}

void JogEncoder::setBounceCycles(uint64_t cycles)
{
    if (cycles * 8 >= stepCycles_)
        throw std::invalid_argument("bounce as long as half a quarter step");
    bounceCycles_ = cycles;
}

void JogEncoder::queueQuarters(const uint8_t (&levels)[4], int step)
{
    for (int q = 0; q < 4; ++q)
        moves_.push_back({levels[q], q == 3 ? step : 0});
}

void JogEncoder::turn(int steps)
{
    // A turn back is steps of its own: the wheel's pulses both ways reach the
    // firmware, which counts each way.
    for (int i = 0; i < (steps < 0 ? -steps : steps); ++i)
        queueQuarters(steps > 0 ? RIGHT_QUARTERS : LEFT_QUARTERS, steps > 0 ? 1 : -1);
}

void JogEncoder::rock(int times)
{
    const uint8_t out = times > 0 ? RIGHT_QUARTERS[0] : LEFT_QUARTERS[0];
    for (int i = 0; i < (times < 0 ? -times : times); ++i) {
        moves_.push_back({out, 0});
        moves_.push_back({A | B, 0});
    }
}

int64_t JogEncoder::pendingWay(bool right) const
{
    int64_t steps = 0;
    for (const Move& m : moves_)
        steps += m.step == (right ? 1 : -1);
    return steps;
}

std::optional<uint64_t> JogEncoder::nextEvent() const
{
    std::optional<uint64_t> next;
    if (!bounces_.empty())
        next = bounces_.front().first;
    if (!moves_.empty()) {
        // A turn from rest starts at once.
        const uint64_t at = active_ ? nextAt_ : 0;
        next = std::min(next.value_or(at), at);
    }
    return next;
}

void JogEncoder::run(core8051::Board& board, uint64_t now)
{
    while (!bounces_.empty() && bounces_.front().first <= now) {
        board.drive(*this, 2, A | B, bounces_.front().second);
        bounces_.pop_front();
    }
    if (moves_.empty()) {
        active_ = false;
        return;
    }
    if (!active_) {
        active_ = true;
        nextAt_ = now;
    }
    if (now < nextAt_)
        return;
    const Move m = moves_.front();
    moves_.pop_front();
    // The contact that moves makes, breaks and makes again within the
    // bounce time; the other one stays.
    const uint8_t before = levels_;
    levels_ = m.levels;
    board.drive(*this, 2, A | B, levels_);
    if (bounceCycles_ > 0 && before != levels_) {
        bounces_.push_back({now + bounceCycles_ / 3, before});
        bounces_.push_back({now + 2 * bounceCycles_ / 3, levels_});
    }
    position_ += m.step;
    // Quarters keep to the schedule even when the board came late, so that
    // steps follow each other at the rate set.
    nextAt_ += stepCycles_ / 4;
    if (moves_.empty())
        active_ = false;
}

} // namespace boarddev
