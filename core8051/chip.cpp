#include "chip.h"

#include <algorithm>
#include <cstring>

namespace core8051 {

namespace {

// Instructions stepped before looking for a waiting loop again, and how many
// returns to the window's first address are compared within one window.
constexpr unsigned WINDOW = 256;
constexpr unsigned COMPARES = 4;

// The timers' counters change while a program waits; quietCycles() accounts
// for them, so they are left out of the comparison.
constexpr uint8_t COUNTERS[] = {sfr::TL0, sfr::TH0, sfr::TL1, sfr::TH1, sfr::TL2, sfr::TH2};

// The SFRs the EZ-USB's 8051 has: the DS80C320's without its ports P0..P3
// (the chip's ports are in the register block) and without its watchdog
// and power-fail registers, plus MPAGE (92h) and SPC_FNC (8Fh).
constexpr uint8_t PRESENT_SFRS[] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
                                    0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x91, 0x92, 0x98,
                                    0x99, 0xA8, 0xB8, 0xC0, 0xC1, 0xC8, 0xCA, 0xCB, 0xCC,
                                    0xCD, 0xD0, 0xD8, 0xE0, 0xE8, 0xF0, 0xF8};

} // namespace

Chip::Chip() : peripherals_(core_), usb_(core_, peripherals_)
{
    core_.setRamEnd(RAM_END);
    for (unsigned a = 0x80; a <= 0xFF; ++a)
        core_.setSfrMissing(uint8_t(a), true);
    for (uint8_t a : PRESENT_SFRS)
        core_.setSfrMissing(a, false);
    core_.onFault = [this](uint16_t address, Rule rule) { report(address, rule); };
    usb_.onFault = [this](uint16_t address, Rule rule) { report(address, rule); };
    usb_.onCpucs = [this](uint8_t) {
        // The engine has stored the new value; a release restarts the 8051.
        if (!usb_.heldInReset())
            peripherals_.reset();
    };
    powerOn();
}

void Chip::report(uint16_t address, Rule rule)
{
    ++faults_;
    if (onFault)
        onFault({now_, core_.instructionPc(), address, rule});
}

void Chip::powerOn()
{
    faults_ = 0;
    core_.clearMemory();
    peripherals_.reset();
    usb_.reset();
    setCpucs(ezreg::CPUCS_8051RES);
}

void Chip::setCpucs(uint8_t value)
{
    // Through the engine, as the host's request goes, so its callback runs.
    usb_.hostWrite(ezreg::CPUCS, value);
}

unsigned Chip::stepOnce()
{
    const unsigned cycles = peripherals_.step();
    now_ += cycles;
    ++instructions_;
    usb_.tick();
    return cycles;
}

void Chip::snapshot(std::vector<uint8_t>& into) const
{
    const auto iram = core_.internalRam(), sfrs = core_.sfrBytes(), regs = usb_.registers();
    const uint64_t memory = core_.memoryChanges();
    into.resize(sizeof memory + iram.size() + sfrs.size() + regs.size() + 2);
    uint8_t* p = into.data();
    p = std::copy_n(reinterpret_cast<const uint8_t*>(&memory), sizeof memory, p);
    p = std::copy(iram.begin(), iram.end(), p);
    uint8_t* sfrCopy = p;
    p = std::copy(sfrs.begin(), sfrs.end(), p);
    for (uint8_t address : COUNTERS)
        sfrCopy[address - 0x80] = 0;
    p = std::copy(regs.begin(), regs.end(), p);
    *p++ = uint8_t(peripherals_.levelsInService());
    *p = usb_.heldInReset();
}

void Chip::runUntil(uint64_t until)
{
    while (now_ < until) {
        if (held()) {
            now_ = until;
            waitingUntil_ = UINT64_MAX;
            return;
        }
        waitingUntil_.reset();
        const uint16_t start = core_.pc();
        const uint64_t startCycles = now_, startInstructions = instructions_;
        const uint64_t taken = peripherals_.interruptsTaken();
        unsigned compares = 0;
        // Cheap enough once a window: the copy is about 1.6 KB.
        if (skipping_)
            snapshot(before_);
        for (unsigned n = 0; n < WINDOW && now_ < until && !held(); ++n) {
            stepOnce();
            if (!skipping_ || core_.pc() != start || compares >= COMPARES)
                continue;
            if (peripherals_.interruptsTaken() != taken)
                break; // an interrupt came: not a plain waiting loop
            ++compares;
            snapshot(after_);
            if (after_ != before_)
                continue;
            const uint64_t quietEnd =
                skipTurns(now_ - startCycles, instructions_ - startInstructions, until);
            // What is left to until is less than one turn of the loop.
            while (now_ < until && !held())
                stepOnce();
            waitingUntil_ = quietEnd;
            break;
        }
    }
}

uint64_t Chip::skipTurns(uint64_t period, uint64_t instructions, uint64_t until)
{
    uint64_t quietEnd = UINT64_MAX;
    if (const auto quiet = peripherals_.quietCycles())
        quietEnd = now_ + *quiet;
    if (const auto event = usb_.nextEvent())
        quietEnd =
            std::min(quietEnd, now_ + (*event > core_.cycles() ? *event - core_.cycles() : 0));
    if (period == 0 || now_ >= until || quietEnd <= now_ + 1)
        return quietEnd;
    // Strictly before the event, so that it happens while stepping.
    const uint64_t room = std::min(until, quietEnd - 1) - now_;
    const uint64_t turns = room / period;
    if (turns == 0)
        return quietEnd;
    const uint64_t cycles = turns * period;
    core_.addCycles(cycles);
    peripherals_.skip(cycles);
    now_ += cycles;
    skippedCycles_ += cycles;
    skippedInstructions_ += turns * instructions;
    return quietEnd;
}

} // namespace core8051
