// The peripherals' SFRs, their bits as the DS80C320 (and the EZ-USB's 8051)
// names them, the interrupt sources and the pins, shared by the units in
// peripherals.h.
#pragma once

#include "core.h"

#include <array>
#include <cstddef>
#include <cstdint>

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

namespace bits {
// TCON
inline constexpr uint8_t TF1 = 0x80, TR1 = 0x40, TF0 = 0x20, TR0 = 0x10;
inline constexpr uint8_t IE1 = 0x08, IT1 = 0x04, IE0 = 0x02, IT0 = 0x01;
// T2CON
inline constexpr uint8_t TF2 = 0x80, EXF2 = 0x40, RCLK = 0x20, TCLK = 0x10, EXEN2 = 0x08,
                         TR2 = 0x04, CT2 = 0x02, CPRL2 = 0x01;
// SCONx
inline constexpr uint8_t SM2 = 0x20, REN = 0x10, TB8 = 0x08, RB8 = 0x04, TI = 0x02, RI = 0x01;
// IE (EA and the timers' enables), EIE and EIP's five sources (their top
// three bits read 1), EXIF's request flags and fixed bit 3, EICON's INT6
// flag and fixed bit 6, TMOD's GATE (of a timer's nibble), the baud doublers.
inline constexpr uint8_t IE_EA = 0x80, IE_SOURCES = 0x7F, IE_ET0 = 0x02, IE_ET1 = 0x08,
                         IE_ET2 = 0x20;
inline constexpr uint8_t EIE_SOURCES = 0x1F, EIE_EIP_FIXED = 0xE0;
inline constexpr uint8_t EXIF_FIXED = 0x08, EXIF_FLAGS = 0xF0, EXIF_USB = 0x10, EXIF_I2C = 0x20;
inline constexpr uint8_t EICON_FIXED = 0x40, EICON_INT6 = 0x08, EICON_SMOD1 = 0x80;
inline constexpr uint8_t PCON_SMOD0 = 0x80;
inline constexpr uint8_t TMOD_GATE = 0x08, TMOD_COUNTER = 0x04;
// CKCON's timer clock selects: set, the timer counts every machine cycle (4
// clocks) instead of every 12 clocks.
inline constexpr uint8_t T0M = 0x08, T1M = 0x10, T2M = 0x20;
} // namespace bits

// A unit's view of the SFR bytes it keeps in the core.
class SfrBytes {
public:
    explicit SfrBytes(Core& core) : core_(core) {}

protected:
    uint8_t reg(uint8_t address) const { return core_.sfrByte(address); }
    void setReg(uint8_t address, uint8_t value) { core_.setSfrByte(address, value); }
    void setBits(uint8_t address, uint8_t mask, bool on)
    {
        const uint8_t v = reg(address);
        setReg(address, on ? uint8_t(v | mask) : uint8_t(v & ~mask));
    }
    Core& core_;
};

// For quietCycles(): counts of a timer's clock until it overflows, whether
// the clock is the machine cycle (else clk/12), the flag it then sets (in
// flagRegister) and the IE bit that enables its interrupt.
struct TimerQuiet {
    uint64_t counts = 0;
    bool fast = false;
    uint8_t flag = 0, flagRegister = 0, enable = 0;
};
// At most four: timer 0 in mode 3 gives two, timers 1 and 2 one each.
struct TimerQuietList {
    std::array<TimerQuiet, 4> items{};
    size_t size = 0;
    void add(const TimerQuiet& q) { items[size++] = q; }
};

} // namespace core8051
