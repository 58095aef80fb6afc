// An 8051 core as found in the EZ-USB (AN21xx): the DS80C320-compatible
// instruction timing of 4 clocks per machine cycle, the dual data pointer and
// MPAGE for MOVX @Ri. Program and data memory are one 8 KB RAM (0000h..1FFFh)
// that MOVX and MOVC both see. No Qt, no I/O: peripherals attach through the
// SFR hooks and the external-memory hooks, interrupts through enterInterrupt().
#pragma once

#include "chiprules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace core8051 {

// SFR addresses the core itself uses (the chip's register map).
namespace sfr {
inline constexpr uint8_t SP = 0x81;
inline constexpr uint8_t DPL = 0x82;
inline constexpr uint8_t DPH = 0x83;
inline constexpr uint8_t DPL1 = 0x84;
inline constexpr uint8_t DPH1 = 0x85;
inline constexpr uint8_t DPS = 0x86;   // bit 0 selects DPL1/DPH1 as DPTR
inline constexpr uint8_t CKCON = 0x8E; // bits 2..0: MOVX stretch cycles
inline constexpr uint8_t MPAGE = 0x92; // high address byte of MOVX @Ri
inline constexpr uint8_t PSW = 0xD0;
inline constexpr uint8_t ACC = 0xE0;
inline constexpr uint8_t B = 0xF0;
} // namespace sfr

// PSW bits.
namespace psw {
inline constexpr uint8_t CY = 0x80;
inline constexpr uint8_t AC = 0x40;
inline constexpr uint8_t F0 = 0x20;
inline constexpr uint8_t RS1 = 0x10;
inline constexpr uint8_t RS0 = 0x08;
inline constexpr uint8_t OV = 0x04;
inline constexpr uint8_t P = 0x01;
} // namespace psw

inline constexpr uint32_t RAM_SIZE = 0x2000; // code and data, 0000h..1FFFh

// Machine cycles of an opcode as the DS80C320 table gives them (oscillator
// cycles / 4), MOVX without its stretch: MOVX takes 2 + CKCON[2:0] cycles.
// A branch costs the same taken or not.
uint8_t baseCycles(uint8_t opcode);
// Bytes an opcode occupies (1..3).
uint8_t instructionLength(uint8_t opcode);

class Core {
public:
    using SfrRead = std::function<uint8_t(uint8_t address)>;
    using SfrWrite = std::function<void(uint8_t address, uint8_t value)>;
    using XdataRead = std::function<uint8_t(uint16_t address)>;
    using XdataWrite = std::function<void(uint16_t address, uint8_t value)>;

    Core();

    // The chip's reset: PC 0, SFRs at their reset values (SP 07h, CKCON 01h,
    // the rest 00h). Internal RAM and memory keep their contents, as on the chip.
    void reset();
    // Zeroes internal RAM and the 8 KB memory.
    void clearMemory();

    // Copies bytes to memory from address; what falls past 1FFFh is dropped.
    // Returns how many bytes landed.
    size_t load(uint16_t address, std::span<const uint8_t> bytes);

    // Executes one instruction; returns its machine cycles.
    unsigned step();
    // Executes up to count instructions, stopping before an instruction that
    // jumps to itself when stopAtSelfJump is set. Returns how many ran.
    uint64_t run(uint64_t count, bool stopAtSelfJump);
    // Whether the instruction at PC jumps to itself (SJMP $, AJMP or LJMP to
    // its own address): a program's "halt".
    bool atSelfJump() const;

    // Interrupt entry for the peripherals to come: pushes PC and continues at
    // vector, as the hardware LCALL does. The caller decides priorities and
    // the in-progress flags (RETI reports back) and adds the response time
    // with addCycles: neither is counted here.
    void enterInterrupt(uint16_t vector);
    void addCycles(uint64_t n) { cycles_ += n; }
    // The EZ-USB's USB autovector: while set, an LJMP fetches this byte
    // instead of the one at 0045h as its low target byte, so the LJMP in the
    // INT2 vector (0043h) lands in a jump table entry. -1 turns it off.
    void setAutovector(int byte) { autovector_ = byte; }
    // Called on every RETI, so an interrupt controller can end the level in progress.
    std::function<void()> onReti;

    // Hooks for one SFR: reads and writes of that address by direct and bit
    // addressing go to the hook instead of the core's own byte. The core's
    // registers (A, B, PSW, SP, DPTRs, DPS, MPAGE, CKCON) cannot be hooked.
    void hookSfr(uint8_t address, SfrRead read, SfrWrite write);
    // Hooks for external memory from ramEnd() up (the USB registers at
    // 7B40h..7FFFh come here). Without them those addresses read 0 and
    // ignore writes.
    void hookXdata(XdataRead read, XdataWrite write);

    // --- What a chip around the core does not promise. By default the whole
    // 8 KB is RAM and every SFR exists; a chip narrows both and hears of
    // each instruction that goes beyond them (see chiprules.h). The
    // instruction still completes: a missing SFR reads 0 and drops writes.
    void setRamEnd(uint16_t end) { ramEnd_ = std::min<uint16_t>(end, RAM_SIZE); }
    uint16_t ramEnd() const { return ramEnd_; }
    void setSfrMissing(uint8_t address, bool missing);
    std::function<void(uint16_t address, Rule rule)> onFault;
    // Where the instruction being executed (or the last one) starts.
    uint16_t instructionPc() const { return instructionPc_; }

    uint16_t pc() const { return pc_; }
    void setPc(uint16_t pc) { pc_ = pc; }
    uint8_t a() const { return sfr_[sfr::ACC - 0x80]; }
    uint8_t b() const { return sfr_[sfr::B - 0x80]; }
    // PSW with P as the parity of A, whatever was written to it.
    uint8_t pswValue() const;
    uint8_t sp() const { return sfr_[sfr::SP - 0x80]; }
    // DPTR0 (DPH:DPL) whatever DPS selects, and the selected one.
    uint16_t dptr0() const;
    uint16_t dptr() const;

    // Internal RAM (256 bytes) and the core's own SFR bytes (80h..FFh),
    // bypassing the hooks: for inspection and tests.
    uint8_t iram(uint8_t address) const { return iram_[address]; }
    void setIram(uint8_t address, uint8_t value) { iram_[address] = value; }
    uint8_t sfrByte(uint8_t address) const
    {
        if (address < 0x80)
            return 0;
        return address == sfr::PSW ? pswValue() : sfr_[address - 0x80];
    }
    void setSfrByte(uint8_t address, uint8_t value)
    {
        if (address < 0x80)
            return;
        // DPS has only its select bit; the others read 0.
        sfr_[address - 0x80] = address == sfr::DPS ? (value & 1) : value;
    }
    // External memory as MOVX sees it (hooks included).
    uint8_t xdata(uint16_t address) const;
    std::span<const uint8_t> memory() const { return {mem_.data(), RAM_SIZE}; }
    // Counts changes of the 8 KB memory (a MOVX that writes another value, a
    // load): equal counts mean equal memory, without comparing 8 KB.
    uint64_t memoryChanges() const { return memoryChanges_; }
    std::span<const uint8_t> internalRam() const { return iram_; }
    // The core's own SFR bytes 80h..FFh (P of PSW as last written).
    std::span<const uint8_t> sfrBytes() const { return sfr_; }

    uint64_t instructions() const { return instructions_; }
    uint64_t cycles() const { return cycles_; }

private:
    uint8_t readDirect(uint8_t address);
    void writeDirect(uint8_t address, uint8_t value);
    bool readBit(uint8_t bit);
    void writeBit(uint8_t bit, bool value);
    uint8_t readX(uint16_t address);
    void writeX(uint16_t address, uint8_t value);
    uint8_t readCode(uint16_t address);
    uint8_t& reg(unsigned n) { return iram_[(sfr_[sfr::PSW - 0x80] & 0x18) + n]; }
    uint8_t& acc() { return sfr_[sfr::ACC - 0x80]; }
    uint8_t& pswRef() { return sfr_[sfr::PSW - 0x80]; }
    uint16_t getDptr() const { return dptr(); }
    void setDptr(uint16_t value);
    void push(uint8_t value);
    void fault(uint16_t address, Rule rule)
    {
        if (onFault)
            onFault(address, rule);
    }
    uint8_t pop();
    void add(uint8_t value, bool carry);
    void subb(uint8_t value);
    void setCarry(bool c);
    bool carry() const { return sfr_[sfr::PSW - 0x80] & psw::CY; }
    uint8_t fetch() { return mem_[pc_++]; }

    // 64 KB so code fetches need no bounds check: bytes from 2000h up stay 0
    // because every write above 1FFFh is dropped (or goes to a hook).
    std::array<uint8_t, 0x10000> mem_{};
    std::array<uint8_t, 256> iram_{};
    std::array<uint8_t, 128> sfr_{};
    std::array<SfrRead, 128> sfrRead_;
    std::array<SfrWrite, 128> sfrWrite_;
    // Per SFR: HOOKED, MISSING; 0 for a plain byte of the core's own.
    std::array<uint8_t, 128> sfrKind_{};
    static constexpr uint8_t HOOKED = 1, MISSING = 2;
    XdataRead xRead_;
    XdataWrite xWrite_;
    uint16_t pc_ = 0;
    uint16_t instructionPc_ = 0;
    uint16_t ramEnd_ = RAM_SIZE;
    int autovector_ = -1;
    uint64_t instructions_ = 0;
    uint64_t cycles_ = 0;
    uint64_t memoryChanges_ = 0;
};

} // namespace core8051
