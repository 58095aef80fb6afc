// A PS/2 keyboard on two of the chip's pins: it clocks the bytes it is given
// out as 11-bit frames (start 0, eight data bits LSB first, odd parity, stop
// 1), both lines open collector, data valid on the falling clock edge. It
// holds a byte while the host keeps the clock low (inhibit) and sends again
// a frame the host cut; what does not fit its own buffer is dropped.
//
// The host sends it a byte as the PS/2 protocol has it: the clock held low
// at least 100 us, the data line pulled low, the clock let go; the keyboard
// then clocks the frame in, reading each bit as the clock rises, and
// acknowledges it by pulling data low for an 11th clock. A request whose
// clock was held low less long is not taken (counted in shortRequests()).
// It answers Resend (FEh) with the byte of the last frame it sent (whole or
// cut short), any other byte with FAh (acknowledge).
#pragma once

#include "board.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace boarddev {

// Which pins the device is on.
struct Ps2Wiring {
    int port = 2;         // port C
    uint8_t clock = 0x04; // PC2
    uint8_t data = 0x08;  // PC3
};

class Ps2Keyboard : public core8051::Device {
public:
    static constexpr size_t BUFFER_SIZE = 16;
    static constexpr unsigned MIN_CLOCK_HZ = 10'000, MAX_CLOCK_HZ = 16'700;
    static constexpr unsigned DEFAULT_CLOCK_HZ = 12'500;
    // The clock must have been high this long before a frame starts.
    static constexpr uint64_t HOLDOFF_CYCLES = core8051::Chip::CYCLES_PER_SECOND / 20'000; // 50 us
    // How long a host holds the clock low before a byte to the keyboard.
    static constexpr uint64_t REQUEST_CYCLES = core8051::Chip::CYCLES_PER_SECOND / 10'000; // 100 us
    static constexpr uint8_t RESEND = 0xFE, ACKNOWLEDGE = 0xFA;

    // clockHz outside MIN_CLOCK_HZ..MAX_CLOCK_HZ throws std::invalid_argument.
    explicit Ps2Keyboard(unsigned clockHz = DEFAULT_CLOCK_HZ, const Ps2Wiring& wiring = {});

    // Bytes to send, as keys make them, from now (the chip's cycle) on.
    void type(std::span<const uint8_t> bytes, uint64_t now);
    // Bytes of keys pressed one after the other from now on, each a little
    // later than the keyboard can send the one before: typing this fast
    // fills the buffer only while the host holds the clock low.
    void press(std::span<const uint8_t> bytes, uint64_t now);
    // Bytes of press() not yet pressed.
    size_t toPress() const { return pressing_.size(); }
    // A byte that did not fit the buffer.
    std::function<void(uint8_t)> onDropped;
    // A frame starts (its start bit goes out) at the chip's cycle now; a
    // frame the host cut starts again.
    std::function<void(uint8_t byte, uint64_t now)> onFrameStart;

    // For tests: the next frame goes with the wrong parity, or stops after
    // its first `edges` falling edges and stays silent for pauseCycles. Its
    // byte is gone either way: the keyboard does not know.
    void injectParityError() { parityError_ = true; }
    void cutNextFrame(int edges, uint64_t pauseCycles);

    // Cycles from one falling clock edge to the next.
    uint64_t period() const { return period_; }
    // Bytes waiting, the one being sent included.
    size_t buffered() const { return buffer_.size(); }
    // Bytes whose frames went out whole, in order (bad-parity ones too).
    const std::vector<uint8_t>& sent() const { return sent_; }
    // Frames the host cut by pulling the clock low, and bytes dropped.
    unsigned interrupted() const { return interrupted_; }
    unsigned dropped() const { return dropped_; }
    bool sending() const { return state_ == State::Sending; }
    // Bytes the host sent that arrived whole, and requests it began with the
    // clock held low for less than REQUEST_CYCLES (not taken).
    const std::vector<uint8_t>& received() const { return received_; }
    unsigned shortRequests() const { return shortRequests_; }

    void pinsChanged(core8051::Board& board, int port, uint64_t now) override;
    std::optional<uint64_t> nextEvent() const override;
    void run(core8051::Board& board, uint64_t now) override;

private:
    enum class State {
        Idle,    // nothing to send
        Waiting, // something to send, the host holds the clock low
        Ready,   // the clock is free: a frame starts at at_
        Sending,
        Receiving, // a byte from the host
    };
    enum class Step { SetData, ClockLow, ClockHigh, AckLow, AckEnd };

    bool clockHigh(const core8051::Board& board) const;
    void startWaiting(uint64_t now);
    void startFrame();
    void endFrame(core8051::Board& board, uint64_t now, bool whole);
    void abortFrame(core8051::Board& board, uint64_t now);
    void receiveStep(core8051::Board& board, uint64_t now);
    // Pulls the clock low or lets it go, knowing the low is its own.
    void driveClock(core8051::Board& board, bool low);
    void answer(uint16_t frame);

    uint64_t period_;
    Ps2Wiring wiring_;
    std::deque<uint8_t> buffer_;
    std::vector<uint8_t> sent_;
    State state_ = State::Idle;
    Step step_ = Step::SetData;
    uint64_t at_ = 0;
    int bit_ = 0;              // the frame's bit being sent, 0..10
    uint16_t frame_ = 0;       // its bits, bit 0 first
    int edges_ = 11;           // falling edges this frame gets
    uint64_t afterFrame_ = 0;  // silence after it
    bool lineHigh_ = true;     // the clock as last seen
    bool parityError_ = false; // for the next frame
    std::optional<std::pair<int, uint64_t>> cut_;
    std::deque<uint8_t> pressing_;
    uint64_t pressAt_ = 0; // when the next of pressing_ is pressed
    unsigned interrupted_ = 0, dropped_ = 0;
    // The host's side: since when it holds the clock low, the frame coming in.
    bool drivingClockLow_ = false;
    uint64_t lowSince_ = 0;
    uint16_t rxFrame_ = 0;
    std::vector<uint8_t> received_;
    std::optional<uint8_t> lastSent_; // of the last frame sent, whole or not
    unsigned shortRequests_ = 0;
};

} // namespace boarddev
