// The EZ-USB 8051's interrupt controller: IE, IP and the extended sources
// (EIE, EIP, EXIF, EICON), two priority levels, the polling order within a
// level, the hold-off after RETI or a write to an enable or priority
// register, and the external interrupts' flags in TCON.
#pragma once

#include "sfrbits.h"

#include <cstdint>

namespace core8051 {

class InterruptController : public SfrBytes {
public:
    // Hooks IE, IP, EIE, EIP and the core's RETI; unhook() takes them off.
    explicit InterruptController(Core& core);
    // The hooks hold this object's address.
    InterruptController(const InterruptController&) = delete;
    InterruptController& operator=(const InterruptController&) = delete;
    void unhook();
    // The chip's reset: nothing in service, the fixed bits set.
    void reset();

    // Called before each instruction: its hold-off ends with it.
    void beginInstruction() { holdOff_ = false; }
    // Selects the request to serve, the higher priority level first, then
    // the polling order, and enters it if no interrupt of its level or
    // above is in service and the last instruction holds nothing off.
    // int0High, int1High: the pins, for the level-triggered requests.
    // Returns whether it entered one (the entry's cycles are the caller's).
    bool poll(bool int0High, bool int1High);

    // An external interrupt pin (0 or 1) changed: an edge-triggered one sets
    // its flag on a falling edge, a level-triggered one follows the pin.
    void externalPin(int n, bool high, bool falling);
    // Sets one of EXIF's request flags, which the firmware clears (the
    // hardware does not on entry).
    void requestExtended(uint8_t exifFlag) { setBits(sfr::EXIF, exifFlag, true); }
    // Whether a request could still come (EA with a source enabled).
    bool canInterrupt() const;

    // Levels in service: bit 0 low, bit 1 high.
    unsigned levelsInService() const { return inService_; }
    uint64_t interruptsTaken() const { return taken_; }

private:
    unsigned inService_ = 0;
    bool holdOff_ = false; // the last instruction was RETI or wrote IE/IP/EIE/EIP
    uint64_t taken_ = 0;
};

} // namespace core8051
