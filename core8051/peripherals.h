// The EZ-USB 8051's on-chip peripherals around the core: the interrupt
// controller (IE, IP and the extended sources EIE, EIP, EXIF, EICON), timers
// 0, 1 and 2 and the two serial ports, as the DS80C320 has them. They keep
// their registers in the core's SFR bytes and hook only those whose reads or
// writes have side effects. No I/O: pins and serial lines are host calls.
#pragma once

#include "core.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace core8051 {

namespace sfr {
inline constexpr uint8_t PCON = 0x87; // bit 7: SMOD0, serial port 0's doubler
inline constexpr uint8_t TCON = 0x88;
inline constexpr uint8_t TMOD = 0x89;
inline constexpr uint8_t TL0 = 0x8A;
inline constexpr uint8_t TL1 = 0x8B;
inline constexpr uint8_t TH0 = 0x8C;
inline constexpr uint8_t TH1 = 0x8D;
inline constexpr uint8_t EXIF = 0x91; // 7..4: INT5, INT4, INT3 (I2C), INT2 (USB) flags
inline constexpr uint8_t SCON0 = 0x98;
inline constexpr uint8_t SBUF0 = 0x99;
inline constexpr uint8_t IE = 0xA8;
inline constexpr uint8_t IP = 0xB8;
inline constexpr uint8_t SCON1 = 0xC0;
inline constexpr uint8_t SBUF1 = 0xC1;
inline constexpr uint8_t T2CON = 0xC8;
inline constexpr uint8_t RCAP2L = 0xCA;
inline constexpr uint8_t RCAP2H = 0xCB;
inline constexpr uint8_t TL2 = 0xCC;
inline constexpr uint8_t TH2 = 0xCD;
inline constexpr uint8_t EICON = 0xD8; // bit 7: SMOD1, bit 3: INT6 flag
inline constexpr uint8_t EIE = 0xE8;
inline constexpr uint8_t EIP = 0xF8;
} // namespace sfr

// Interrupt sources in the chip's polling order, which decides between
// requests of the same priority level.
enum class Source {
    Int0,
    Timer0,
    Int1,
    Timer1,
    Serial0,
    Timer2,
    Serial1,
    Usb, // INT2
    I2c, // INT3
    Int4,
    Int5,
    Int6,
};
inline constexpr int SOURCE_COUNT = 12;
// The vector of a source: 0003h, 000Bh, ... (0033h is the resume interrupt,
// which is not modelled).
uint16_t vectorOf(Source source);

// Machine cycles of the hardware LCALL that enters an interrupt, the same as
// the LCALL instruction.
inline constexpr unsigned INTERRUPT_ENTRY_CYCLES = 4;

enum class Pin { Int0, Int1, T0, T1, T2, T2ex };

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
    static constexpr uint8_t EXIF_USB = 0x10, EXIF_I2C = 0x20; // INT2's and INT3's flags
    void requestUsb() { setExifFlag(EXIF_USB); }
    void requestI2c() { setExifFlag(EXIF_I2C); }
    // The USB autovector byte (IVEC) while autovectoring is on, -1 for off.
    void setUsbAutovector(int ivec) { core_.setAutovector(ivec); }

    // Serial ports 0 and 1, host side. A frame is the data byte in bits 7..0
    // and the ninth bit in bit 8: TB8/RB8 in modes 2 and 3, the stop bit in
    // mode 1 (a frame with bit 8 clear has a bad stop bit).
    void receive(int port, uint16_t frame);
    void receiveByte(int port, uint8_t byte) { receive(port, uint16_t(0x100 | byte)); }
    // Frames whose transmission finished (TI set), oldest first; bit 8 is TB8
    // in modes 2 and 3, else 0. Takes them out of the queue.
    std::vector<uint16_t> takeTransmitted(int port);
    size_t receiveQueued(int port) const { return serial_[port].rxQueue.size(); }

    // A lower bound of the machine cycles until the timers or serial ports
    // change, by themselves, something a program can see or be interrupted
    // by (a flag that is clear, a request that is enabled); nothing when they
    // never will, 0 when it cannot be told (a serial port is busy).
    std::optional<uint64_t> quietCycles() const;
    // Lets cycles pass without instructions, for a program that waits in a
    // loop: the timers count on. Call only with less than quietCycles().
    void skip(uint64_t cycles);

    // Levels in service: bit 0 low, bit 1 high.
    unsigned levelsInService() const { return inService_; }
    uint64_t interruptsTaken() const { return taken_; }

private:
    struct Serial {
        uint8_t scon, sbuf;
        uint8_t rxBuffer = 0;   // what a read of SBUF gives
        bool txBusy = false;    // a character is being sent
        bool txFresh = false;   // SBUF was written during the current instruction
        uint32_t txElapsed = 0; // in 1/192 bit
        uint16_t txFrame = 0;
        bool rxBusy = false;
        bool rxDelivered = false;
        uint32_t rxElapsed = 0;
        uint16_t rxFrame = 0;
        std::deque<uint16_t> rxQueue;
        std::deque<uint16_t> txDone;
    };

    void advance(unsigned cycles);
    unsigned timer01(int n, uint64_t prescaled, unsigned edges);
    void timer2(unsigned cycles, uint64_t prescaled);
    void serialTick(int port, unsigned cycles, unsigned t1Overflows, unsigned t2Overflows);
    unsigned poll();
    void setExifFlag(uint8_t flag);
    uint8_t reg(uint8_t address) const { return core_.sfrByte(address); }
    void setReg(uint8_t address, uint8_t value) { core_.setSfrByte(address, value); }
    void setBits(uint8_t address, uint8_t mask, bool on);

    Core& core_;
    uint64_t clockCycles_ = 0; // machine cycles the timers have seen
    unsigned inService_ = 0;
    bool holdOff_ = false; // the last instruction was RETI or wrote IE/IP/EIE/EIP
    uint64_t taken_ = 0;
    std::array<bool, 6> pins_{};
    std::array<unsigned, 3> edges_{}; // falling edges on T0, T1, T2 not yet counted
    std::array<Serial, 2> serial_{};
    unsigned t2Overflows_ = 0; // in this advance, for serial port 0's baud clock
};

} // namespace core8051
