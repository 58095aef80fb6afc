// A 4 x 40 character display of two HD44780-compatible controllers (each
// two lines of 40) on a 4-bit bus: D7..D4, RS and one E per controller, R/W
// tied low. A controller latches the bus on E's falling edge. It starts in
// 8-bit mode (D3..D0 float high inside it) and takes the reset by
// instruction, function set, display on/off, entry mode, clear, home, set
// DDRAM address and characters. It cannot be asked whether it is busy: a
// nibble that comes before the last instruction's execution time has passed
// is lost, and counted.
//
// The execution times follow the controller's oscillator. The HD44780U
// datasheet gives them at 270 kHz (37 us, 1.52 ms for clear and home, and
// 4.1 ms and 100 us in the reset by instruction, which are scaled the same
// way: assumed) and the internal oscillator's range as 190 to 350 kHz
// (Rf = 91 kOhm, 5 V). A module's oscillator may sit anywhere in it, so
// the display runs at the slowest unless told otherwise: firmware that
// keeps the typical times loses writes here as on such a module.
#pragma once

#include "board.h"

#include <array>
#include <cstdint>
#include <string>

namespace boarddev {

// Which pins the device is on.
struct DisplayWiring {
    int port = 1; // port B
    uint8_t rs = 0x01, e1 = 0x02, e2 = 0x04;
    int dataShift = 4; // D7..D4 on bits 7..4
};

class Hd44780Display : public core8051::Device {
public:
    static constexpr int WIDTH = 40;
    static constexpr uint64_t US = core8051::Chip::CYCLES_PER_SECOND / 1'000'000;
    // Not the oscillator's: the datasheet's wait after the supply rises.
    static constexpr uint64_t POWER_ON_CYCLES = 15'000 * US;
    static constexpr unsigned TYPICAL_KHZ = 270, SLOWEST_KHZ = 190, FASTEST_KHZ = 350;
    // Execution times at the typical oscillator, in microseconds.
    static constexpr unsigned EXEC_US = 37, CLEAR_US = 1'520, FIRST_RESET_US = 4'100,
                              SECOND_RESET_US = 100;

    // Powered at poweredAt (the chip's cycle): busy for 15 ms from then.
    explicit Hd44780Display(uint64_t poweredAt = 0, const DisplayWiring& wiring = {},
                            unsigned oscillatorKhz = SLOWEST_KHZ);
    unsigned oscillatorKhz() const { return oscillatorKhz_; }
    // An execution time of typicalUs at 270 kHz, at this display's oscillator
    // (rounded up to whole cycles).
    uint64_t cyclesFor(unsigned typicalUs) const
    {
        return (uint64_t(typicalUs) * US * TYPICAL_KHZ + oscillatorKhz_ - 1) / oscillatorKhz_;
    }

    // Line 0..3 as shown: 40 characters, blanks where the display is off or
    // a controller shows one line only.
    std::string line(int n) const;
    // Nibbles lost to a busy controller, both controllers' or one's (0, 1).
    unsigned lostWrites() const { return controllers_[0].lost + controllers_[1].lost; }
    unsigned lostWrites(int controller) const { return controllers_[size_t(controller)].lost; }
    // Instructions and characters executed, both controllers'.
    unsigned executed() const { return controllers_[0].executed + controllers_[1].executed; }

    void pinsChanged(core8051::Board& board, int port, uint64_t now) override;

private:
    struct Controller {
        bool fourBit = false;
        bool secondNibble = false;
        uint8_t high = 0;
        bool twoLines = false, displayOn = false, increment = true, cgram = false;
        uint8_t address = 0;
        std::array<uint8_t, 128> ddram{};
        uint64_t busyUntil = 0;
        int resets = 0; // 8-bit function sets since power-on
        unsigned lost = 0, executed = 0;
        bool e = false; // E as last seen
    };

    void latch(Controller& c, bool rs, uint8_t nibble, uint64_t now);
    void execute(Controller& c, bool rs, uint8_t value, uint64_t now);
    void step(Controller& c, bool up);

    DisplayWiring wiring_;
    unsigned oscillatorKhz_;
    std::array<Controller, 2> controllers_;
};

} // namespace boarddev
