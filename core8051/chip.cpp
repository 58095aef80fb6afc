#include "chip.h"

#include <algorithm>
#include <cstring>

namespace core8051 {

namespace {

// Instructions stepped before looking for a waiting loop again, and how many
// returns to the window's first address are compared within one window.
constexpr unsigned WINDOW = 2000;
constexpr unsigned COMPARES = 4;

// The timers' counters change while a program waits; quietCycles() accounts
// for them, so they are left out of the comparison.
constexpr uint8_t COUNTERS[] = {sfr::TL0, sfr::TH0, sfr::TL1, sfr::TH1, sfr::TL2, sfr::TH2};

} // namespace

Chip::Chip() : peripherals_(core_), usb_(core_, peripherals_)
{
    usb_.onCpucs = [this](uint8_t) {
        // The engine has stored the new value; a release restarts the 8051.
        if (!usb_.heldInReset())
            peripherals_.reset();
    };
    powerOn();
}

void Chip::powerOn()
{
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
    const auto mem = core_.memory(), iram = core_.internalRam(), sfrs = core_.sfrBytes(),
               regs = usb_.registers();
    into.resize(mem.size() + iram.size() + sfrs.size() + regs.size() + 2);
    uint8_t* p = into.data();
    p = std::copy(mem.begin(), mem.end(), p);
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
            return;
        }
        const uint16_t start = core_.pc();
        const uint64_t startCycles = now_, startInstructions = instructions_;
        const uint64_t taken = peripherals_.interruptsTaken();
        bool snapped = false;
        unsigned compares = 0;
        for (unsigned n = 0; n < WINDOW && now_ < until && !held(); ++n) {
            if (n == 0) {
                // Cheap enough once a window: the copy is about 10 KB.
                snapshot(before_);
                snapped = true;
            }
            stepOnce();
            if (!skipping_ || core_.pc() != start || compares >= COMPARES || !snapped)
                continue;
            if (peripherals_.interruptsTaken() != taken)
                break; // an interrupt came: not a plain waiting loop
            ++compares;
            snapshot(after_);
            if (after_ == before_) {
                skipTurns(now_ - startCycles, instructions_ - startInstructions, until);
                break;
            }
        }
    }
}

void Chip::skipTurns(uint64_t period, uint64_t instructions, uint64_t until)
{
    if (period == 0 || now_ >= until)
        return;
    uint64_t room = until - now_;
    if (const auto quiet = peripherals_.quietCycles()) {
        if (*quiet == 0)
            return;
        // Strictly before the event, so that it happens while stepping.
        room = std::min(room, *quiet - 1);
    }
    if (const auto event = usb_.nextEvent()) {
        if (*event <= core_.cycles())
            return;
        room = std::min(room, *event - core_.cycles() - 1);
    }
    const uint64_t turns = room / period;
    if (turns == 0)
        return;
    const uint64_t cycles = turns * period;
    core_.addCycles(cycles);
    peripherals_.skip(cycles);
    now_ += cycles;
    skippedCycles_ += cycles;
    skippedInstructions_ += turns * instructions;
}

} // namespace core8051
