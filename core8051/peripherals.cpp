#include "peripherals.h"

#include <algorithm>
#include <utility>

namespace core8051 {

using namespace bits;

uint16_t vectorOf(Source source)
{
    const unsigned i = unsigned(source);
    // 0033h (resume) sits between timer 2 and serial port 1.
    return uint16_t(i < 6 ? 3 + 8 * i : 3 + 8 * (i + 1));
}

Peripherals::Peripherals(Core& core)
    : core_(core), interrupts_(core), timers01_{Timer01(core, 0), Timer01(core, 1)},
      timer2_(core), serial_{SerialPort(core, 0), SerialPort(core, 1)}
{
    pins_.fill(true);
}

Peripherals::~Peripherals()
{
    interrupts_.unhook();
    for (SerialPort& s : serial_)
        s.unhook();
    core_.setAutovector(-1);
}

void Peripherals::reset()
{
    core_.reset();
    interrupts_.reset();
    pins_.fill(true);
    edges_.fill(0);
    for (SerialPort& s : serial_)
        s.reset();
}

bool Peripherals::gateOpen(int timer) const
{
    const uint8_t tmod = uint8_t(core_.sfrByte(sfr::TMOD) >> (4 * timer));
    return !(tmod & TMOD_GATE) || pins_[unsigned(timer == 0 ? Pin::Int0 : Pin::Int1)];
}

void Peripherals::setPin(Pin pin, bool high)
{
    const unsigned i = unsigned(pin);
    const bool falling = pins_[i] && !high;
    pins_[i] = high;
    switch (pin) {
    case Pin::Int0:
    case Pin::Int1:
        interrupts_.externalPin(pin == Pin::Int1 ? 1 : 0, high, falling);
        break;
    case Pin::T0:
    case Pin::T1:
    case Pin::T2:
        edges_[i - unsigned(Pin::T0)] += falling;
        break;
    case Pin::T2ex:
        if (falling)
            timer2_.t2exFalling();
        break;
    }
}

unsigned Peripherals::step()
{
    interrupts_.beginInstruction();
    unsigned cycles = core_.step();
    advance(cycles);
    if (interrupts_.poll(pins_[unsigned(Pin::Int0)], pins_[unsigned(Pin::Int1)])) {
        core_.addCycles(INTERRUPT_ENTRY_CYCLES);
        advance(INTERRUPT_ENTRY_CYCLES);
        cycles += INTERRUPT_ENTRY_CYCLES;
    }
    return cycles;
}

uint64_t Peripherals::run(uint64_t count, bool stopAtSelfJump)
{
    uint64_t n = 0;
    while (n < count) {
        if (stopAtSelfJump && core_.atSelfJump() && !interrupts_.canInterrupt())
            break;
        step();
        ++n;
    }
    return n;
}

void Peripherals::advance(unsigned cycles)
{
    const uint64_t before = clockCycles_;
    clockCycles_ += cycles;
    // The clk/12 prescaler runs from reset whatever the timers do.
    const uint64_t slow = clockCycles_ / 3 - before / 3;
    const uint8_t ckcon = core_.sfrByte(sfr::CKCON);
    const unsigned e0 = std::exchange(edges_[0], 0), e1 = std::exchange(edges_[1], 0);
    timers01_[0].advance((ckcon & T0M) ? cycles : slow, e0, gateOpen(0));
    const unsigned t1Overflows =
        timers01_[1].advance((ckcon & T1M) ? cycles : slow, e1, gateOpen(1));
    const unsigned t2Overflows = timer2_.advance(cycles, slow, std::exchange(edges_[2], 0));
    for (SerialPort& s : serial_)
        s.tick(cycles, t1Overflows, t2Overflows);
}

void Peripherals::skip(uint64_t cycles)
{
    while (cycles > 0) {
        const unsigned n = unsigned(std::min<uint64_t>(cycles, 1u << 30));
        advance(n);
        cycles -= n;
    }
}

std::optional<uint64_t> Peripherals::quietCycles() const
{
    for (const SerialPort& s : serial_)
        if (s.busy())
            return 0;
    TimerQuietList timers;
    timers01_[0].quiet(gateOpen(0), timers);
    timers01_[1].quiet(gateOpen(1), timers);
    timer2_.quiet(timers);
    const uint8_t ie = core_.sfrByte(sfr::IE);
    const bool ea = ie & IE_EA;
    std::optional<uint64_t> quiet;
    for (size_t i = 0; i < timers.size; ++i) {
        const TimerQuiet& t = timers.items[i];
        // A flag already set changes nothing more unless it interrupts.
        const bool matters = !(core_.sfrByte(t.flagRegister) & t.flag) || (ea && (ie & t.enable));
        if (!matters)
            continue;
        // At clk/12 a count comes every third cycle, the first perhaps after one.
        const uint64_t cycles = t.fast ? t.counts : 3 * (t.counts - 1) + 1;
        quiet = std::min(quiet.value_or(cycles), cycles);
    }
    return quiet;
}

} // namespace core8051
