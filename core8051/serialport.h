// One of the DS80C320's two serial ports: SCONx and SBUFx (two registers
// behind one address: reads give the receive buffer, writes start a
// transmission), the four modes and their baud clocks. The line is a queue
// of frames on each side, kept across the chip's reset.
#pragma once

#include "sfrbits.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace core8051 {

class SerialPort : public SfrBytes {
public:
    // Hooks SBUFx on the core; unhook() takes the hook off again.
    SerialPort(Core& core, int port);
    // The hook holds this object's address.
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    void unhook();
    // The chip's reset: a character in flight is dropped, the queues kept.
    void reset();

    // Advances the port by an instruction's cycles and the overflows of the
    // timers that may clock it.
    void tick(unsigned cycles, unsigned t1Overflows, unsigned t2Overflows)
    {
        if (busy()) // an idle port, the common case, costs no call
            tickBusy(cycles, t1Overflows, t2Overflows);
    }
    // A character being sent or received, or one waiting on the line.
    bool busy() const { return txBusy_ || rxBusy_ || !rxQueue_.empty(); }
    // TI or RI: the port's interrupt request.
    bool requesting() const { return reg(scon_) & (bits::TI | bits::RI); }

    void receive(uint16_t frame) { rxQueue_.push_back(uint16_t(frame & 0x1FF)); }
    std::vector<uint16_t> takeTransmitted();
    size_t receiveQueued() const { return rxQueue_.size(); }

private:
    void tickBusy(unsigned cycles, unsigned t1Overflows, unsigned t2Overflows);

    int port_;
    uint8_t scon_, sbuf_;
    uint8_t rxBuffer_ = 0;   // what a read of SBUF gives
    bool txBusy_ = false;    // a character is being sent
    bool txFresh_ = false;   // SBUF was written during the current instruction
    uint32_t txElapsed_ = 0; // in 1/192 bit
    uint16_t txFrame_ = 0;
    bool rxBusy_ = false;
    bool rxDelivered_ = false;
    uint32_t rxElapsed_ = 0;
    uint16_t rxFrame_ = 0;
    std::deque<uint16_t> rxQueue_;
    std::deque<uint16_t> txDone_;
};

} // namespace core8051
