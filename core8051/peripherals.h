// The EZ-USB 8051's on-chip peripherals around the core, one object per
// unit as the DS80C320 has them: the interrupt controller (interrupts.h),
// timers 0, 1 and 2 (timers.h) and the two serial ports (serialport.h).
// They keep their registers in the core's SFR bytes and hook only those
// whose reads or writes have side effects. No I/O: pins and serial lines are
// host calls.
#pragma once

#include "core.h"
#include "interrupts.h"
#include "serialport.h"
#include "timers.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace core8051 {

class Peripherals {
public:
    // Hooks the core's SFRs; the core must outlive this object, and nothing
    // else may hook the same registers.
    explicit Peripherals(Core& core);
    // Takes its hooks off the core again.
    ~Peripherals();
    Peripherals(const Peripherals&) = delete;
    Peripherals& operator=(const Peripherals&) = delete;

    // The chip's reset: the core's and the peripherals' (pins high, serial
    // queues kept, a character in flight dropped).
    void reset();

    // Executes one instruction, advances the timers and serial ports by its
    // cycles, then enters the interrupt the controller selects, if any.
    // Returns the cycles including the entry's.
    unsigned step();
    // Steps up to count instructions; with stopAtSelfJump it stops before an
    // instruction that jumps to itself unless an interrupt could still come
    // (EA set with a source enabled). Returns how many ran.
    uint64_t run(uint64_t count, bool stopAtSelfJump);

    // Pins: INT0/INT1 (falling edge or low level as IT0/IT1 say; also the
    // timers' GATE), T0/T1/T2 (counter inputs, falling edges), T2EX (timer
    // 2's capture/reload input with EXEN2). All start high.
    void setPin(Pin pin, bool high);
    // The USB core's and the I2C controller's requests: set EXIF's flag, which
    // the firmware clears (the hardware does not on entry).
    void requestUsb() { interrupts_.requestExtended(bits::EXIF_USB); }
    void requestI2c() { interrupts_.requestExtended(bits::EXIF_I2C); }
    // The USB autovector byte (IVEC) while autovectoring is on, -1 for off.
    void setUsbAutovector(int ivec) { core_.setAutovector(ivec); }

    // Serial ports 0 and 1, host side. A frame is the data byte in bits 7..0
    // and the ninth bit in bit 8: TB8/RB8 in modes 2 and 3, the stop bit in
    // mode 1 (a frame with bit 8 clear has a bad stop bit).
    void receive(int port, uint16_t frame) { serial_[size_t(port)].receive(frame); }
    void receiveByte(int port, uint8_t byte) { receive(port, uint16_t(0x100 | byte)); }
    // Frames whose transmission finished (TI set), oldest first; bit 8 is TB8
    // in modes 2 and 3, else 0. Takes them out of the queue.
    std::vector<uint16_t> takeTransmitted(int port)
    {
        return serial_[size_t(port)].takeTransmitted();
    }
    size_t receiveQueued(int port) const { return serial_[size_t(port)].receiveQueued(); }

    // A lower bound of the machine cycles until the timers or serial ports
    // change, by themselves, something a program can see or be interrupted
    // by (a flag that is clear, a request that is enabled); nothing when they
    // never will, 0 when it cannot be told (a serial port is busy).
    std::optional<uint64_t> quietCycles() const;
    // Lets cycles pass without instructions, for a program that waits in a
    // loop: the timers count on. Call only with less than quietCycles().
    void skip(uint64_t cycles);

    // Levels in service: bit 0 low, bit 1 high.
    unsigned levelsInService() const { return interrupts_.levelsInService(); }
    uint64_t interruptsTaken() const { return interrupts_.interruptsTaken(); }

private:
    void advance(unsigned cycles);
    bool gateOpen(int timer) const;

    Core& core_;
    InterruptController interrupts_;
    std::array<Timer01, 2> timers01_;
    Timer2 timer2_;
    std::array<SerialPort, 2> serial_;
    uint64_t clockCycles_ = 0; // machine cycles the timers have seen
    std::array<bool, 6> pins_{};
    std::array<unsigned, 3> edges_{}; // falling edges on T0, T1, T2 not yet counted
};

} // namespace core8051
