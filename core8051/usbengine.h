// The AN21xx's USB core, its I/O ports and its I2C controller as the 8051
// sees them in the register block at 7B40h..7FFFh, and as the bus sees them:
// a host drives it one transaction at a time (SETUP, IN, OUT) between the
// core's instructions and gets the handshake the chip would give.
//
// While USBCS.RENUM is 0 the chip's own core answers every control request
// with its default descriptors; with RENUM set the 8051 answers them through
// SETUPDAT, EP0CS and the EP0 buffers, except SET_ADDRESS, which the chip
// always serves. The firmware-load request 0xA0 is served by the chip
// whatever RENUM says, so a host can always reach the RAM and CPUCS.
#pragma once

#include "boardids.h"
#include "chiprules.h"
#include "core.h"
#include "peripherals.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace core8051 {

// Register addresses (external memory), as the chip's reference names them.
namespace ezreg {
inline constexpr uint16_t OUT7BUF = 0x7B40; // OUTnBUF = OUT7BUF + (7 - n) * 128
inline constexpr uint16_t IN7BUF = 0x7B80;  // INnBUF = IN7BUF + (7 - n) * 128
inline constexpr uint16_t OUT0BUF = 0x7EC0;
inline constexpr uint16_t IN0BUF = 0x7F00;
inline constexpr uint16_t CPUCS = EXPBORD_CPUCS_ADDRESS;
inline constexpr uint16_t PORTACFG = 0x7F93;
inline constexpr uint16_t PORTBCFG = 0x7F94;
inline constexpr uint16_t PORTCCFG = 0x7F95;
inline constexpr uint16_t OUTA = 0x7F96;
inline constexpr uint16_t OUTB = 0x7F97;
inline constexpr uint16_t OUTC = 0x7F98;
inline constexpr uint16_t PINSA = 0x7F99;
inline constexpr uint16_t PINSB = 0x7F9A;
inline constexpr uint16_t PINSC = 0x7F9B;
inline constexpr uint16_t OEA = 0x7F9C;
inline constexpr uint16_t OEB = 0x7F9D;
inline constexpr uint16_t OEC = 0x7F9E;
inline constexpr uint16_t I2CS = 0x7FA5;
inline constexpr uint16_t I2DAT = 0x7FA6;
inline constexpr uint16_t IVEC = 0x7FA8;
inline constexpr uint16_t IN07IRQ = 0x7FA9;
inline constexpr uint16_t OUT07IRQ = 0x7FAA;
inline constexpr uint16_t USBIRQ = 0x7FAB;
inline constexpr uint16_t IN07IEN = 0x7FAC;
inline constexpr uint16_t OUT07IEN = 0x7FAD;
inline constexpr uint16_t USBIEN = 0x7FAE;
inline constexpr uint16_t USBBAV = 0x7FAF;
inline constexpr uint16_t EP0CS = 0x7FB4;
inline constexpr uint16_t IN0BC = 0x7FB5;
inline constexpr uint16_t IN1CS = 0x7FB6; // INnCS = IN1CS + 2 (n - 1), INnBC = INnCS + 1
inline constexpr uint16_t OUT0BC = 0x7FC5;
inline constexpr uint16_t OUT1CS = 0x7FC6; // OUTnCS = OUT1CS + 2 (n - 1), OUTnBC = OUTnCS + 1
inline constexpr uint16_t SUDPTRH = 0x7FD4;
inline constexpr uint16_t SUDPTRL = 0x7FD5;
inline constexpr uint16_t USBCS = 0x7FD6;
inline constexpr uint16_t TOGCTL = 0x7FD7;
inline constexpr uint16_t USBFRAMEL = 0x7FD8;
inline constexpr uint16_t USBFRAMEH = 0x7FD9;
inline constexpr uint16_t FNADDR = 0x7FDB;
inline constexpr uint16_t USBPAIR = 0x7FDD;
inline constexpr uint16_t IN07VAL = 0x7FDE;
inline constexpr uint16_t OUT07VAL = 0x7FDF;
inline constexpr uint16_t SETUPDAT = 0x7FE8; // 8 bytes

// Bits.
inline constexpr uint8_t CPUCS_8051RES = 0x01;
inline constexpr uint8_t EP0CS_STALL = 0x01, EP0CS_HSNAK = 0x02, EP0CS_IN0BSY = 0x04,
                         EP0CS_OUT0BSY = 0x08;
inline constexpr uint8_t EPCS_STALL = 0x01, EPCS_BUSY = 0x02;
inline constexpr uint8_t USBIRQ_SUDAV = 0x01, USBIRQ_SOF = 0x02, USBIRQ_SUTOK = 0x04,
                         USBIRQ_SUSP = 0x08, USBIRQ_URES = 0x10;
inline constexpr uint8_t USBBAV_AVEN = 0x01;
inline constexpr uint8_t USBCS_SIGRSUME = 0x01, USBCS_RENUM = 0x02, USBCS_DISCOE = 0x04,
                         USBCS_DISCON = 0x08, USBCS_WAKESRC = 0x80;
inline constexpr uint8_t TOGCTL_IO = 0x10, TOGCTL_R = 0x20, TOGCTL_S = 0x40, TOGCTL_Q = 0x80;
inline constexpr uint8_t I2CS_DONE = 0x01, I2CS_ACK = 0x02, I2CS_BERR = 0x04, I2CS_LASTRD = 0x20,
                         I2CS_STOP = 0x40, I2CS_START = 0x80;
} // namespace ezreg

// The autovector (IVEC) of each USB interrupt source, in the chip's priority
// order (the lowest value wins).
namespace ivec {
inline constexpr uint8_t SUDAV = 0x00, SOF = 0x04, SUTOK = 0x08, SUSPEND = 0x0C, USBRESET = 0x10;
constexpr uint8_t in(int ep)
{
    return uint8_t(0x18 + 8 * ep);
}
constexpr uint8_t out(int ep)
{
    return uint8_t(0x1C + 8 * ep);
}
} // namespace ivec

// The chip's identity while no firmware has taken over (RENUM = 0).
inline constexpr uint16_t DEFAULT_VENDOR_ID = EXPBORD_VENDOR_ID;
inline constexpr uint16_t DEFAULT_PRODUCT_ID = EXPBORD_CHIP_PRODUCT_ID;
inline constexpr uint8_t FIRMWARE_LOAD_REQUEST = EXPBORD_FIRMWARE_LOAD_REQUEST;
inline constexpr unsigned MAX_PACKET = 64;

// What the chip answers to one token.
enum class Handshake {
    Ack,
    Nak,   // not ready yet: the host tries again later
    Stall, // the endpoint refuses the request
    None,  // no answer at all: not on the bus, or an endpoint that is not valid
};

struct InResult {
    Handshake handshake = Handshake::None;
    std::vector<uint8_t> data; // with Ack
};

// One port's pins as the board sees them.
struct PortPins {
    uint8_t out = 0;    // the output latch (OUTx)
    uint8_t enable = 0; // output enables (OEx)
    uint8_t config = 0; // alternate functions (PORTxCFG)
    uint8_t levels = 0; // what the pins carry (PINSx)
};

class UsbEngine {
public:
    // Hooks the core's external memory from 2000h up; the core and the
    // peripherals must outlive this object.
    UsbEngine(Core& core, Peripherals& peripherals);
    ~UsbEngine();
    UsbEngine(const UsbEngine&) = delete;
    UsbEngine& operator=(const UsbEngine&) = delete;

    // Power-on: registers at their reset values, on the bus (DISCOE set, which
    // attachChanges() counts when it was off), not renumerated, the ports'
    // pins inputs. Buffers keep their bytes. Does not touch the core or CPUCS.
    void reset();

    // --- The bus, host side. Called between instructions.
    // Whether the chip's pull-up is on: DISCOE set and DISCON clear.
    bool attached() const;
    // Counts every change of attached(), so a host can see a disconnect it
    // did not poll in time.
    uint64_t attachChanges() const { return attachChanges_; }
    bool renumerated() const { return regs(ezreg::USBCS) & ezreg::USBCS_RENUM; }
    // A bus reset: address 0, data toggles 0, the control endpoint idle;
    // URES for the firmware.
    void busReset();
    // A start of frame: USBFRAME counts (11 bits), SOF for the firmware.
    void startOfFrame();
    // The SETUP stage of a control transfer: 8 bytes. Always acknowledged
    // while attached (a device cannot refuse a SETUP).
    Handshake setup(std::span<const uint8_t, 8> packet);
    // An IN token on endpoint ep (0..7), at most MAX_PACKET bytes back.
    InResult in(int ep);
    // An OUT token with data on endpoint ep (0..7). For endpoint 0 this is the
    // data stage of a host-to-device request, or the status stage (no data)
    // of a device-to-host one.
    Handshake out(int ep, std::span<const uint8_t> data);

    // The firmware-load request's view of memory: the RAM, CPUCS and the
    // register block as stored (no 8051-side effects).
    void hostWrite(uint16_t address, uint8_t value) { memoryWrite(address, value); }
    uint8_t hostRead(uint16_t address) const { return memoryRead(address); }

    // --- CPUCS, which the host reaches with the firmware-load request.
    uint8_t cpucs() const { return cpucs_; }
    bool heldInReset() const { return cpucs_ & ezreg::CPUCS_8051RES; }
    // Called when the firmware-load request writes CPUCS (the host's only
    // way to hold and release the 8051): the owner resets and runs the core.
    std::function<void(uint8_t cpucs)> onCpucs;

    // --- Pins. What drives a pin from outside (open collector: 0 pulls it
    // low, 1 leaves it to the chip or the pull-up); all 1 at power-on. The
    // chip drives an enabled output both ways; a pin whose alternate
    // function is selected it leaves to that function (here: undriven).
    void drive(int port, uint8_t levels);
    uint8_t driven(int port) const { return external_[port]; }
    PortPins pins(int port) const;
    // Called whenever what a port's pins carry, its latch or its enables
    // change (port 0 = A, 1 = B, 2 = C).
    std::function<void(int port)> onPins;

    // What firmware (or a host load) does here that the chip does not
    // promise: reserved memory and register addresses, writes to read-only
    // registers, outputs on pins an alternate function owns, contention.
    std::function<void(uint16_t address, Rule rule)> onFault;
    // Whether address is a register the chip reserves in the block.
    static bool reservedRegister(uint16_t address);

    // --- I2C. The board has no device on the bus: every address byte goes
    // unacknowledged. A byte takes 9 bit times at 100 kHz (540 machine cycles).
    static constexpr unsigned I2C_BYTE_CYCLES = 540;

    // The next machine cycle (core.cycles() scale) at which something of the
    // engine happens by itself (an I2C byte done); nothing when idle.
    std::optional<uint64_t> nextEvent() const;
    // Lets what is due at the core's cycle count happen. Call after stepping.
    void tick();

    // Inspection for tests and the window.
    uint16_t frame() const { return frame_; }
    uint8_t address() const { return regs(ezreg::FNADDR); }
    uint8_t configuration() const { return defaultConfiguration_; }
    // The block's bytes from 7B40h (buffers and registers as stored).
    std::span<const uint8_t> registers() const { return regs_; }

private:
    struct Control {
        bool chipServes = false; // the chip's core answers, not the 8051
        bool active = false;     // a SETUP came since the last bus reset
        std::array<uint8_t, 8> setup{};
        std::vector<uint8_t> reply; // the chip's own data for an IN request
        size_t sent = 0;
        // The chip's reply from SUDPTR, sent in packets without the 8051.
        bool sudptr = false;
        uint16_t sudAddress = 0;
        size_t sudLength = 0;
        uint16_t loadAddress = 0; // where the next 0xA0 data packet goes
        size_t loadLeft = 0;
    };

    uint8_t read(uint16_t address);
    void write(uint16_t address, uint8_t value);
    uint8_t& regs(uint16_t address) { return regs_[address - BLOCK]; }
    uint8_t regs(uint16_t address) const { return regs_[address - BLOCK]; }
    void setAttach(uint8_t oldUsbcs);
    void raise(uint16_t irqRegister, uint8_t bit);
    void updateInterrupt(bool newRequest);
    void chipSetup();
    void chipData(std::span<const uint8_t> data);
    void startSudptr();
    InResult inEp0();
    Handshake outEp0(std::span<const uint8_t> data);
    void portChanged(int port);
    void fault(uint16_t address, Rule rule) const
    {
        if (onFault)
            onFault(address, rule);
    }
    void toggle(int ep, bool in);
    uint8_t memoryRead(uint16_t address) const;
    void memoryWrite(uint16_t address, uint8_t value);

    static constexpr uint16_t BLOCK = 0x7B40;
    Core& core_;
    Peripherals& peripherals_;
    static constexpr uint16_t BLOCK_END = 0x8000;
    std::array<uint8_t, BLOCK_END - BLOCK> regs_{};
    std::array<uint8_t, 3> external_{0xFF, 0xFF, 0xFF};
    std::array<uint8_t, 3> contention_{}; // pins driven high and pulled low
    uint8_t cpucs_ = ezreg::CPUCS_8051RES;
    std::array<bool, 16> toggles_{}; // IN 0..7, OUT 0..7
    uint8_t togSelect_ = 0;
    Control control_;
    uint16_t frame_ = 0;
    uint8_t defaultConfiguration_ = 0;
    uint64_t attachChanges_ = 0;
    std::optional<uint64_t> i2cDoneAt_;
};

} // namespace core8051
