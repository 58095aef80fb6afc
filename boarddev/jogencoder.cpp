#include "jogencoder.h"

#include <algorithm>

namespace boarddev {

JogEncoder::JogEncoder(uint64_t cyclesPerStep)
{
    setCyclesPerStep(cyclesPerStep);
}

void JogEncoder::setCyclesPerStep(uint64_t cycles)
{
    stepCycles_ = std::max<uint64_t>(cycles, 4);
}

void JogEncoder::turn(int steps)
{
    if (!steps)
        return;
    // A turn back is steps of its own: the wheel's pulses both ways reach the
    // firmware, which counts each way.
    if (!queued_.empty() && (queued_.back() > 0) == (steps > 0))
        queued_.back() += steps;
    else
        queued_.push_back(steps);
}

int64_t JogEncoder::pendingWay(bool right) const
{
    int64_t steps = active_ && phase_ && right_ == right ? 1 : 0;
    for (int64_t run : queued_)
        if ((run > 0) == right)
            steps += run < 0 ? -run : run;
    return steps;
}

std::optional<uint64_t> JogEncoder::nextEvent() const
{
    if (active_)
        return nextAt_;
    if (!queued_.empty())
        return 0; // a turn from rest starts at once
    return std::nullopt;
}

void JogEncoder::run(core8051::Board& board, uint64_t now)
{
    if (!active_) {
        if (queued_.empty())
            return;
        active_ = true;
        phase_ = 0;
        nextAt_ = now;
    }
    if (phase_ == 0) {
        int64_t& run = queued_.front();
        right_ = run > 0;
        run += right_ ? -1 : 1;
        if (!run)
            queued_.pop_front();
    }
    // The levels of (A, B) after each quarter; the last is the rest.
    static constexpr uint8_t rightPhases[4] = {B, 0, A, A | B};
    static constexpr uint8_t leftPhases[4] = {A, 0, B, A | B};
    board.drive(*this, 2, A | B, (right_ ? rightPhases : leftPhases)[phase_]);
    // Quarters keep to the schedule even when the board came late, so that
    // steps follow each other at the rate set.
    nextAt_ += stepCycles_ / 4;
    if (++phase_ == 4) {
        phase_ = 0;
        position_ += right_ ? 1 : -1;
        active_ = !queued_.empty();
    }
}

} // namespace boarddev
