#include "ps2keyboard.h"

#include <algorithm>
#include <stdexcept>

namespace boarddev {

using core8051::Board;
using core8051::Chip;

Ps2Keyboard::Ps2Keyboard(unsigned clockHz, const Ps2Wiring& wiring)
    : period_(Chip::CYCLES_PER_SECOND / (clockHz ? clockHz : 1)), wiring_(wiring)
{
    if (clockHz < MIN_CLOCK_HZ || clockHz > MAX_CLOCK_HZ)
        throw std::invalid_argument("PS/2 clock out of 10..16.7 kHz");
}

void Ps2Keyboard::type(std::span<const uint8_t> bytes, uint64_t now)
{
    for (uint8_t b : bytes) {
        if (buffer_.size() >= BUFFER_SIZE) {
            ++dropped_;
            if (onDropped)
                onDropped(b);
            continue;
        }
        buffer_.push_back(b);
    }
    if (state_ == State::Idle && !buffer_.empty())
        startWaiting(now);
}

void Ps2Keyboard::press(std::span<const uint8_t> bytes, uint64_t now)
{
    if (pressing_.empty())
        pressAt_ = now;
    pressing_.insert(pressing_.end(), bytes.begin(), bytes.end());
}

void Ps2Keyboard::cutNextFrame(int edges, uint64_t pauseCycles)
{
    cut_ = {edges, pauseCycles};
}

bool Ps2Keyboard::clockHigh(const Board& board) const
{
    return board.pins(wiring_.port).levels & wiring_.clock;
}

void Ps2Keyboard::startWaiting(uint64_t now)
{
    if (lineHigh_) {
        state_ = State::Ready;
        at_ = std::max(at_, now + HOLDOFF_CYCLES);
    } else {
        state_ = State::Waiting;
    }
}

void Ps2Keyboard::pinsChanged(Board& board, int port, uint64_t now)
{
    if (port != wiring_.port)
        return;
    const bool high = clockHigh(board);
    if (high == lineHigh_)
        return;
    lineHigh_ = high;
    if (!high && !drivingClockLow_)
        lowSince_ = now; // the host took the clock
    // While sending or receiving the keyboard looks at the clock at its own
    // steps.
    if (state_ == State::Sending || state_ == State::Receiving)
        return;
    // The host lets the clock go with data low: a byte for the keyboard.
    if (high && !(board.pins(wiring_.port).levels & wiring_.data)) {
        if (now - lowSince_ < REQUEST_CYCLES) {
            ++shortRequests_;
        } else {
            state_ = State::Receiving;
            step_ = Step::ClockLow;
            bit_ = 0;
            rxFrame_ = 0;
            at_ = now + period_ / 2;
            return;
        }
    }
    if (state_ == State::Ready && !high) {
        state_ = State::Waiting;
    } else if (state_ == State::Waiting && high) {
        state_ = State::Ready;
        at_ = std::max(at_, now + HOLDOFF_CYCLES);
    }
}

std::optional<uint64_t> Ps2Keyboard::nextEvent() const
{
    std::optional<uint64_t> next;
    if (state_ == State::Ready || state_ == State::Sending || state_ == State::Receiving)
        next = at_;
    if (!pressing_.empty())
        next = std::min(next.value_or(pressAt_), pressAt_);
    return next;
}

void Ps2Keyboard::startFrame()
{
    const uint8_t b = buffer_.front();
    const bool oddOnes = __builtin_parity(b);
    bool parity = !oddOnes; // odd parity: data and parity bit have an odd count of ones
    if (parityError_)
        parity = !parity;
    parityError_ = false;
    frame_ = uint16_t(uint16_t(b) << 1 | uint16_t(parity) << 9 | 1u << 10);
    edges_ = 11;
    afterFrame_ = 2 * period_;
    if (cut_) {
        edges_ = cut_->first;
        afterFrame_ = cut_->second;
        cut_.reset();
    }
    bit_ = 0;
    step_ = Step::SetData;
    state_ = State::Sending;
}

void Ps2Keyboard::run(Board& board, uint64_t now)
{
    if (!pressing_.empty() && now >= pressAt_) {
        const uint8_t b = pressing_.front();
        pressing_.pop_front();
        type({&b, 1}, now);
        // A frame, the keyboard's pause after it and the hold-off before the
        // next, and a little more.
        pressAt_ = now + 14 * period_ + HOLDOFF_CYCLES;
    }
    if (state_ == State::Ready) {
        if (now < at_)
            return;
        startFrame();
        if (onFrameStart)
            onFrameStart(buffer_.front(), now);
    }
    if (state_ == State::Receiving && now >= at_) {
        receiveStep(board, now);
        return;
    }
    if (state_ != State::Sending || now < at_)
        return;
    const uint8_t data = wiring_.data;
    switch (step_) {
    case Step::SetData:
        if (bit_ >= edges_) { // cut short
            endFrame(board, now, false);
            return;
        }
        board.drive(*this, wiring_.port, data, (frame_ >> bit_) & 1 ? data : 0);
        step_ = Step::ClockLow;
        at_ = now + period_ / 4;
        return;
    case Step::ClockLow:
        if (!clockHigh(board)) { // the host took the clock
            abortFrame(board, now);
            return;
        }
        driveClock(board, true);
        step_ = Step::ClockHigh;
        at_ = now + period_ / 2;
        return;
    case Step::ClockHigh:
        driveClock(board, false);
        if (bit_ == 10) {
            endFrame(board, now, true);
            return;
        }
        if (!clockHigh(board)) {
            abortFrame(board, now);
            return;
        }
        ++bit_;
        step_ = Step::SetData;
        at_ = now + (period_ - period_ / 4 - period_ / 2);
        return;
    case Step::AckLow:
    case Step::AckEnd:
        return; // receiving only
    }
}

// The keyboard clocks the host's frame: the host sets each bit while the
// clock is low, the keyboard reads it as the clock rises; after the stop
// bit it pulls data low for one more clock, its acknowledge.
void Ps2Keyboard::receiveStep(Board& board, uint64_t now)
{
    const uint8_t clock = wiring_.clock, data = wiring_.data;
    switch (step_) {
    case Step::ClockLow:
        driveClock(board, true);
        step_ = Step::ClockHigh;
        at_ = now + period_ / 2;
        return;
    case Step::ClockHigh:
        driveClock(board, false);
        if (board.pins(wiring_.port).levels & data)
            rxFrame_ = uint16_t(rxFrame_ | 1u << bit_);
        ++bit_;
        step_ = bit_ == 10 ? Step::AckLow : Step::ClockLow;
        at_ = now + period_ / 2;
        return;
    case Step::AckLow:
        drivingClockLow_ = true;
        board.drive(*this, wiring_.port, uint8_t(clock | data), 0);
        step_ = Step::AckEnd;
        at_ = now + period_ / 2;
        return;
    case Step::AckEnd:
    default:
        drivingClockLow_ = false;
        board.drive(*this, wiring_.port, uint8_t(clock | data), 0xFF);
        lineHigh_ = clockHigh(board);
        answer(rxFrame_);
        state_ = State::Idle;
        at_ = now + 2 * period_;
        if (!buffer_.empty())
            startWaiting(now);
        return;
    }
}

void Ps2Keyboard::answer(uint16_t frame)
{
    const uint8_t byte = uint8_t(frame);
    const bool parityRight = __builtin_parity(frame & 0x1FF);
    const bool stop = frame & 0x200;
    if (!parityRight || !stop)
        return; // a keyboard would ask for it again; the host here never errs
    received_.push_back(byte);
    if (byte == RESEND) {
        if (lastSent_)
            buffer_.push_front(*lastSent_);
    } else {
        buffer_.push_front(ACKNOWLEDGE);
    }
}

void Ps2Keyboard::driveClock(Board& board, bool low)
{
    drivingClockLow_ = low;
    board.drive(*this, wiring_.port, wiring_.clock, low ? 0 : wiring_.clock);
}

void Ps2Keyboard::endFrame(Board& board, uint64_t now, bool whole)
{
    drivingClockLow_ = false;
    board.drive(*this, wiring_.port, uint8_t(wiring_.clock | wiring_.data), 0xFF);
    if (whole)
        sent_.push_back(buffer_.front());
    lastSent_ = buffer_.front();
    buffer_.pop_front();
    state_ = State::Idle;
    at_ = now + afterFrame_;
    lineHigh_ = clockHigh(board);
    if (!buffer_.empty())
        startWaiting(now);
}

void Ps2Keyboard::abortFrame(Board& board, uint64_t now)
{
    // The byte stays first and goes again once the host lets go.
    drivingClockLow_ = false;
    board.drive(*this, wiring_.port, uint8_t(wiring_.clock | wiring_.data), 0xFF);
    ++interrupted_;
    lineHigh_ = clockHigh(board);
    at_ = now;
    state_ = State::Idle;
    startWaiting(now);
}

} // namespace boarddev
