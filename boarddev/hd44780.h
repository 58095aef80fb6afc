// A 4 x 40 character display of two HD44780-compatible controllers (each
// two lines of 40) on a 4-bit bus: D7..D4, RS and one E per controller, R/W
// tied low. A controller latches the bus on E's falling edge. It starts in
// 8-bit mode (D3..D0 float high inside it) and takes the reset by
// instruction, function set, display on/off, entry mode, clear, home, set
// DDRAM address and characters. It cannot be asked whether it is busy: a
// nibble that comes before the last instruction's execution time has passed
// is lost, and counted.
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
    static constexpr uint64_t POWER_ON_CYCLES = 15'000 * US;
    static constexpr uint64_t EXEC_CYCLES = 37 * US;
    static constexpr uint64_t CLEAR_CYCLES = 1'520 * US; // clear and home

    // Powered at poweredAt (the chip's cycle): busy for 15 ms from then.
    explicit Hd44780Display(uint64_t poweredAt = 0, const DisplayWiring& wiring = {});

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
    std::array<Controller, 2> controllers_;
};

} // namespace boarddev
