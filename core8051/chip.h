// The whole EZ-USB chip: the 8051 core, its peripherals and the USB engine,
// on one clock. Time is counted in machine cycles (a 24 MHz clock, which the
// chip's PLL makes of its 12 MHz crystal, 4 clocks a cycle: 6 million a
// second) and passes also while CPUCS holds the 8051.
//
// A firmware that waits in a loop for something to happen costs nothing to
// run: once the core comes back to where it was with every byte of memory
// (no MOVX changed one), internal RAM and register the same (and no interrupt in between), nothing
// can change until an outside event or a timer, so whole turns of the loop
// are skipped up to the next one. The skip is exact: the state after it is
// the state stepping would have reached.
#pragma once

#include "core.h"
#include "peripherals.h"
#include "usbengine.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace core8051 {

// One thing the firmware did that the chip does not promise (chiprules.h).
struct ChipFault {
    uint64_t cycle = 0;   // the chip's cycle (now()) when it happened
    uint16_t pc = 0;      // the instruction's address
    uint16_t address = 0; // the memory, register or SFR address concerned
    Rule rule = Rule::ReservedMemory;
};

class Chip {
public:
    static constexpr uint64_t CYCLES_PER_SECOND = 6'000'000;
    static constexpr uint64_t CYCLES_PER_FRAME = CYCLES_PER_SECOND / 1000;

    // RAM for code and data ends here; the 1,216 bytes above it, to 1FFFh,
    // are the endpoint buffers' and registers' (7B40h..7FFFh).
    static constexpr uint16_t RAM_END = 0x1B40;

    Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    Core& core() { return core_; }
    const Core& core() const { return core_; }
    Peripherals& peripherals() { return peripherals_; }
    UsbEngine& usb() { return usb_; }
    const UsbEngine& usb() const { return usb_; }

    // Power-on: memory cleared, the USB engine reset, the 8051 held (CPUCS 01h),
    // as a chip without an EEPROM comes up.
    void powerOn();
    // Writes CPUCS as the host's firmware-load request does: bit 0 set holds
    // the 8051; cleared, it starts again from its reset.
    void setCpucs(uint8_t value);
    bool held() const { return usb_.heldInReset(); }

    uint64_t now() const { return now_; }
    // Runs the 8051 (or, held, lets time pass) until now() reaches until.
    void runUntil(uint64_t until);

    // Skipping waiting loops is on by default; off, every instruction is
    // stepped (to compare against, and to measure what skipping saves).
    void setSkipping(bool on) { skipping_ = on; }

    // Whether the last runUntil() ended with the 8051 waiting in a loop (or
    // held): nothing changes by itself before the returned cycle (the maximum
    // when nothing ever will), so running on later gives the same as now.
    // Nothing when it ended running code that does work.
    std::optional<uint64_t> waitingUntil() const { return waitingUntil_; }

    // Everything beyond what the chip promises, as it happens (it may come
    // while the chip runs: the callee must not call back into the chip),
    // and how many since power-on.
    std::function<void(const ChipFault&)> onFault;
    uint64_t faults() const { return faults_; }

    // Instructions run since power-on, skipped turns of waiting loops included,
    // and how many cycles were skipped.
    uint64_t instructions() const { return instructions_ + skippedInstructions_; }
    uint64_t skippedCycles() const { return skippedCycles_; }

private:
    unsigned stepOnce();
    void snapshot(std::vector<uint8_t>& into) const;
    // Whole turns of a waiting loop of period cycles (instructions each)
    // that fit before the next event and until; skipped at once.
    // Returns the first cycle at which something may change by itself.
    uint64_t skipTurns(uint64_t period, uint64_t instructions, uint64_t until);

    Core core_;
    Peripherals peripherals_;
    UsbEngine usb_;
    void report(uint16_t address, Rule rule);

    bool skipping_ = true;
    uint64_t faults_ = 0;
    uint64_t now_ = 0;
    uint64_t instructions_ = 0;
    uint64_t skippedInstructions_ = 0;
    uint64_t skippedCycles_ = 0;
    std::vector<uint8_t> before_, after_;
    std::optional<uint64_t> waitingUntil_;
};

} // namespace core8051
