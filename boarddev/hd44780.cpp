#include "hd44780.h"

namespace boarddev {

Hd44780Display::Hd44780Display(uint64_t poweredAt, const DisplayWiring& wiring,
                               unsigned oscillatorKhz)
    : wiring_(wiring), oscillatorKhz_(oscillatorKhz)
{
    for (Controller& c : controllers_) {
        c.ddram.fill(' ');
        c.busyUntil = poweredAt + POWER_ON_CYCLES;
    }
}

std::string Hd44780Display::line(int n) const
{
    if (n < 0 || n > 3)
        return {};
    const Controller& c = controllers_[size_t(n / 2)];
    const bool second = n % 2;
    if (!c.displayOn || (second && !c.twoLines))
        return std::string(WIDTH, ' ');
    const size_t at = second ? 0x40 : 0x00;
    return std::string(c.ddram.begin() + long(at), c.ddram.begin() + long(at + WIDTH));
}

void Hd44780Display::pinsChanged(core8051::Board& board, int port, uint64_t now)
{
    if (port != wiring_.port)
        return;
    const uint8_t levels = board.pins(port).levels;
    const bool rs = levels & wiring_.rs;
    const uint8_t nibble = uint8_t((levels >> wiring_.dataShift) & 0x0F);
    const uint8_t enables[2] = {wiring_.e1, wiring_.e2};
    for (size_t i = 0; i < 2; ++i) {
        Controller& c = controllers_[i];
        const bool e = levels & enables[i];
        if (c.e && !e)
            latch(c, rs, nibble, now);
        c.e = e;
    }
}

void Hd44780Display::latch(Controller& c, bool rs, uint8_t nibble, uint64_t now)
{
    if (now < c.busyUntil) {
        ++c.lost;
        return;
    }
    if (!c.fourBit) {
        execute(c, rs, uint8_t(nibble << 4 | 0x0F), now);
        return;
    }
    if (!c.secondNibble) {
        c.high = nibble;
        c.secondNibble = true;
        return;
    }
    c.secondNibble = false;
    execute(c, rs, uint8_t(c.high << 4 | nibble), now);
}

void Hd44780Display::step(Controller& c, bool up)
{
    // Two lines: 00h..27h and 40h..67h, one running into the other.
    uint8_t& a = c.address;
    if (c.twoLines) {
        if (up)
            a = a == 0x27 ? 0x40 : a == 0x67 ? 0x00 : uint8_t(a + 1);
        else
            a = a == 0x00 ? 0x67 : a == 0x40 ? 0x27 : uint8_t(a - 1);
    } else {
        a = up ? (a >= 0x4F ? 0 : uint8_t(a + 1)) : (a == 0 ? 0x4F : uint8_t(a - 1));
    }
    a &= 0x7F;
}

void Hd44780Display::execute(Controller& c, bool rs, uint8_t v, uint64_t now)
{
    ++c.executed;
    uint64_t takes = cyclesFor(EXEC_US);
    if (rs) {
        // Characters into CGRAM do not show; the address counter moves anyway.
        if (!c.cgram)
            c.ddram[c.address & 0x7F] = v;
        step(c, c.increment);
    } else if (v & 0x80) {
        c.address = v & 0x7F;
        c.cgram = false;
    } else if (v & 0x40) {
        c.cgram = true;
    } else if (v & 0x20) {
        // Function set. In 8-bit mode the first ones after power-on are the
        // reset by instruction, with longer execution times.
        if (!c.fourBit && (v & 0x10)) {
            ++c.resets;
            if (c.resets == 1)
                takes = cyclesFor(FIRST_RESET_US);
            else if (c.resets == 2)
                takes = cyclesFor(SECOND_RESET_US);
        }
        c.fourBit = !(v & 0x10);
        c.secondNibble = false;
        c.twoLines = v & 0x08;
    } else if (v & 0x10) {
        if (!(v & 0x08)) // cursor move; a display shift is not modelled
            step(c, v & 0x04);
    } else if (v & 0x08) {
        c.displayOn = v & 0x04;
    } else if (v & 0x04) {
        c.increment = v & 0x02;
    } else if (v & 0x02) {
        c.address = 0;
        c.cgram = false;
        takes = cyclesFor(CLEAR_US);
    } else if (v & 0x01) {
        c.ddram.fill(' ');
        c.address = 0;
        c.increment = true;
        c.cgram = false;
        takes = cyclesFor(CLEAR_US);
    }
    c.busyUntil = now + takes;
}

} // namespace boarddev
