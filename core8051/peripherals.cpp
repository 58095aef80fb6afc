#include "peripherals.h"

#include <algorithm>
#include <utility>

namespace core8051 {

namespace {

// TCON
constexpr uint8_t TF1 = 0x80, TR1 = 0x40, TF0 = 0x20, TR0 = 0x10;
constexpr uint8_t IE1 = 0x08, IT1 = 0x04, IE0 = 0x02, IT0 = 0x01;
// T2CON
constexpr uint8_t TF2 = 0x80, EXF2 = 0x40, RCLK = 0x20, TCLK = 0x10, EXEN2 = 0x08, TR2 = 0x04,
                  CT2 = 0x02, CPRL2 = 0x01;
// SCONx
constexpr uint8_t SM2 = 0x20, REN = 0x10, TB8 = 0x08, RB8 = 0x04, TI = 0x02, RI = 0x01;
// IE (the EA and timer enables; the others by source in poll()), EIE and
// EIP's five sources (their top three bits read 1), EXIF's fixed bit 3 and
// EICON's fixed bit 6, TMOD's GATE of a timer's nibble, PCON's and EICON's
// baud doublers.
constexpr uint8_t IE_EA = 0x80, IE_SOURCES = 0x7F, IE_ET0 = 0x02, IE_ET1 = 0x08, IE_ET2 = 0x20;
constexpr uint8_t EIE_SOURCES = 0x1F, EIE_EIP_FIXED = 0xE0, EXIF_FIXED = 0x08, EXIF_FLAGS = 0xF0;
constexpr uint8_t EICON_FIXED = 0x40, EICON_INT6 = 0x08, EICON_SMOD1 = 0x80, PCON_SMOD0 = 0x80;
constexpr uint8_t TMOD_GATE = 0x08;
// CKCON's timer clock selects: set, the timer counts every machine cycle (4
// clocks) instead of every 12 clocks.
constexpr uint8_t T0M = 0x08, T1M = 0x10, T2M = 0x20;

// Serial timing is kept in 1/192 of a bit, which makes every baud clock a
// whole number: 16 per clock at clk/12, 3 or 6 per clock at clk/64 or
// clk/32, 6 or 12 per timer 1 overflow (32 or 16 overflows a bit), 12 per
// timer 2 overflow (16 a bit).
constexpr uint32_t BIT = 192;

} // namespace

uint16_t vectorOf(Source source)
{
    const unsigned i = unsigned(source);
    // 0033h (resume) sits between timer 2 and serial port 1.
    return uint16_t(i < 6 ? 3 + 8 * i : 3 + 8 * (i + 1));
}

Peripherals::Peripherals(Core& core) : core_(core)
{
    serial_[0].scon = sfr::SCON0;
    serial_[0].sbuf = sfr::SBUF0;
    serial_[1].scon = sfr::SCON1;
    serial_[1].sbuf = sfr::SBUF1;

    // A write to an enable or priority register holds off the interrupt
    // entry for one more instruction, as RETI does.
    for (uint8_t address : {sfr::IE, sfr::IP, sfr::EIE, sfr::EIP}) {
        // EIE and EIP have five sources; their top three bits read 1.
        const uint8_t fixed = (address == sfr::EIE || address == sfr::EIP) ? EIE_EIP_FIXED : 0x00;
        core_.hookSfr(
            address, [this](uint8_t a) { return reg(a); },
            [this, fixed](uint8_t a, uint8_t v) {
                setReg(a, uint8_t(v | fixed));
                holdOff_ = true;
            });
    }
    for (int port = 0; port < 2; ++port) {
        // SBUF is two registers: reads give the receive buffer, writes start
        // a transmission.
        core_.hookSfr(
            serial_[port].sbuf, [this, port](uint8_t) { return serial_[port].rxBuffer; },
            [this, port](uint8_t, uint8_t v) {
                Serial& s = serial_[port];
                const uint8_t scon = reg(s.scon);
                s.txFrame = uint16_t(v | ((scon >> 6) >= 2 && (scon & TB8) ? 0x100 : 0));
                s.txBusy = true;
                s.txFresh = true;
                s.txElapsed = 0;
            });
    }
    core_.onReti = [this] {
        holdOff_ = true;
        // RETI ends the higher of the levels in service.
        if (inService_ & 2)
            inService_ &= ~2u;
        else
            inService_ &= ~1u;
    };
    pins_.fill(true);
    setReg(sfr::EIE, EIE_EIP_FIXED);
    setReg(sfr::EIP, EIE_EIP_FIXED);
    setReg(sfr::EXIF, EXIF_FIXED);
    setReg(sfr::EICON, EICON_FIXED);
}

Peripherals::~Peripherals()
{
    for (uint8_t address : {sfr::IE, sfr::IP, sfr::EIE, sfr::EIP, sfr::SBUF0, sfr::SBUF1})
        core_.hookSfr(address, nullptr, nullptr);
    core_.onReti = nullptr;
    core_.setAutovector(-1);
}

void Peripherals::reset()
{
    core_.reset();
    setReg(sfr::EIE, EIE_EIP_FIXED);
    setReg(sfr::EIP, EIE_EIP_FIXED);
    setReg(sfr::EXIF, EXIF_FIXED);
    setReg(sfr::EICON, EICON_FIXED);
    inService_ = 0;
    holdOff_ = false;
    pins_.fill(true);
    edges_.fill(0);
    for (Serial& s : serial_) {
        s.rxBuffer = 0;
        s.txBusy = false;
        s.rxBusy = false;
    }
}

void Peripherals::setBits(uint8_t address, uint8_t mask, bool on)
{
    const uint8_t v = reg(address);
    setReg(address, on ? uint8_t(v | mask) : uint8_t(v & ~mask));
}

void Peripherals::setExifFlag(uint8_t flag)
{
    setBits(sfr::EXIF, flag, true);
}

void Peripherals::setPin(Pin pin, bool high)
{
    const unsigned i = unsigned(pin);
    const bool falling = pins_[i] && !high;
    pins_[i] = high;
    switch (pin) {
    case Pin::Int0:
    case Pin::Int1: {
        const bool one = pin == Pin::Int1;
        const uint8_t it = one ? IT1 : IT0, flag = one ? IE1 : IE0;
        if (reg(sfr::TCON) & it) {
            if (falling)
                setBits(sfr::TCON, flag, true);
        } else {
            setBits(sfr::TCON, flag, !high);
        }
        break;
    }
    case Pin::T0:
    case Pin::T1:
    case Pin::T2:
        edges_[i - unsigned(Pin::T0)] += falling;
        break;
    case Pin::T2ex: {
        const uint8_t t2con = reg(sfr::T2CON);
        if (!falling || !(t2con & EXEN2))
            break;
        if (!(t2con & (RCLK | TCLK))) {
            if (t2con & CPRL2) {
                setReg(sfr::RCAP2L, reg(sfr::TL2));
                setReg(sfr::RCAP2H, reg(sfr::TH2));
            } else {
                setReg(sfr::TL2, reg(sfr::RCAP2L));
                setReg(sfr::TH2, reg(sfr::RCAP2H));
            }
        }
        setBits(sfr::T2CON, EXF2, true);
        break;
    }
    }
}

unsigned Peripherals::step()
{
    holdOff_ = false;
    unsigned cycles = core_.step();
    advance(cycles);
    if (!holdOff_)
        cycles += poll();
    return cycles;
}

uint64_t Peripherals::run(uint64_t count, bool stopAtSelfJump)
{
    uint64_t n = 0;
    while (n < count) {
        if (stopAtSelfJump && core_.atSelfJump()) {
            const uint8_t ie = reg(sfr::IE);
            const bool canInterrupt =
                (ie & IE_EA) && ((ie & IE_SOURCES) || (reg(sfr::EIE) & EIE_SOURCES));
            if (!canInterrupt)
                break;
        }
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
    const uint8_t ckcon = reg(sfr::CKCON);
    const unsigned e0 = std::exchange(edges_[0], 0), e1 = std::exchange(edges_[1], 0);
    timer01(0, (ckcon & T0M) ? cycles : slow, e0);
    const unsigned t1Overflows = timer01(1, (ckcon & T1M) ? cycles : slow, e1);
    t2Overflows_ = 0;
    timer2(cycles, slow);
    for (int port = 0; port < 2; ++port)
        serialTick(port, cycles, t1Overflows, t2Overflows_);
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
    for (const Serial& s : serial_)
        if (s.txBusy || s.rxBusy || !s.rxQueue.empty())
            return 0;
    const uint8_t tcon = reg(sfr::TCON), tmod = reg(sfr::TMOD), ckcon = reg(sfr::CKCON);
    const uint8_t ie = reg(sfr::IE), t2con = reg(sfr::T2CON);
    const bool ea = ie & IE_EA;
    std::optional<uint64_t> quiet;
    // counts of a timer's clock until it overflows; at clk/12 a count comes
    // every third cycle, the first perhaps after one.
    auto consider = [&](uint64_t counts, bool fast, uint8_t flag, uint8_t flagRegister,
                        uint8_t enable) {
        const bool matters = !(reg(flagRegister) & flag) || (ea && (ie & enable));
        if (!matters)
            return;
        const uint64_t cycles = fast ? counts : 3 * (counts - 1) + 1;
        quiet = std::min(quiet.value_or(cycles), cycles);
    };
    for (int n = 0; n < 2; ++n) {
        const uint8_t t = uint8_t(tmod >> (4 * n));
        const unsigned mode = t & 3;
        const bool gateOpen = !(t & TMOD_GATE) || pins_[unsigned(n == 0 ? Pin::Int0 : Pin::Int1)];
        const bool running = (tcon & (n == 0 ? TR0 : TR1)) && gateOpen;
        const bool counter = t & 0x04; // counts pin edges, which come from outside
        const bool fast = ckcon & (n == 0 ? T0M : T1M);
        const uint8_t tl = reg(n == 0 ? sfr::TL0 : sfr::TL1),
                      th = reg(n == 0 ? sfr::TH0 : sfr::TH1);
        const uint8_t flag = n == 0 ? TF0 : TF1, enable = n == 0 ? IE_ET0 : IE_ET1;
        if (n == 0 && mode == 3) {
            if (running && !counter)
                consider(256 - tl, fast, TF0, sfr::TCON, IE_ET0);
            if (tcon & TR1)
                consider(256 - th, fast, TF1, sfr::TCON, IE_ET1);
            continue;
        }
        // Timer 1 holds in mode 3, and with timer 0 in mode 3 it only clocks
        // the serial ports, which are idle here.
        if (n == 1 && (mode == 3 || (tmod & 3) == 3))
            continue;
        if (!running || counter)
            continue;
        const uint64_t counts = mode == 0   ? 0x2000 - ((unsigned(th) << 5) | (tl & 0x1F))
                                : mode == 1 ? 0x10000 - ((unsigned(th) << 8) | tl)
                                            : 256 - tl;
        consider(counts, fast, flag, sfr::TCON, enable);
    }
    if ((t2con & TR2) && !(t2con & (CT2 | RCLK | TCLK))) {
        const unsigned v = unsigned(reg(sfr::TH2)) << 8 | reg(sfr::TL2);
        consider(0x10000 - v, ckcon & T2M, TF2, sfr::T2CON, IE_ET2);
    }
    return quiet;
}

// Counts timer 0 or 1 by `ticks` of its clock (or `edges` on its pin as a
// counter); returns its overflows, which clock the serial ports.
unsigned Peripherals::timer01(int n, uint64_t ticks, unsigned edges)
{
    const uint8_t tmod = uint8_t(reg(sfr::TMOD) >> (4 * n));
    const unsigned mode = tmod & 3;
    const uint8_t tcon = reg(sfr::TCON);
    const bool gateOpen = !(tmod & TMOD_GATE) || pins_[unsigned(n == 0 ? Pin::Int0 : Pin::Int1)];
    bool running = (tcon & (n == 0 ? TR0 : TR1)) && gateOpen;
    bool setsFlag = true;
    const uint8_t tl = n == 0 ? sfr::TL0 : sfr::TL1, th = n == 0 ? sfr::TH0 : sfr::TH1;
    const uint64_t counts = (tmod & 0x04) ? edges : ticks;

    if (n == 0 && mode == 3) {
        // Two 8-bit timers: TL0 under TR0 with TF0, TH0 under TR1 with TF1
        // and always on the clock.
        if (running && counts) {
            const unsigned v = reg(tl) + unsigned(counts);
            setReg(tl, uint8_t(v));
            if (v > 0xFF)
                setBits(sfr::TCON, TF0, true);
        }
        if ((tcon & TR1) && ticks) {
            const unsigned v = reg(th) + unsigned(ticks);
            setReg(th, uint8_t(v));
            if (v > 0xFF)
                setBits(sfr::TCON, TF1, true);
        }
        return 0;
    }
    if (n == 1) {
        if (mode == 3)
            return 0; // timer 1 holds in mode 3
        if ((reg(sfr::TMOD) & 3) == 3) {
            // Timer 0 has taken TR1 and TF1: timer 1 runs on, for the baud
            // rate only.
            running = true;
            setsFlag = false;
        }
    }
    if (!running || counts == 0)
        return 0;

    unsigned overflows = 0;
    switch (mode) {
    case 0: { // 13 bits: TH and the low 5 bits of TL
        uint64_t v = (unsigned(reg(th)) << 5 | (reg(tl) & 0x1F)) + counts;
        overflows = unsigned(v >> 13);
        v &= 0x1FFF;
        setReg(tl, uint8_t((reg(tl) & 0xE0) | (v & 0x1F)));
        setReg(th, uint8_t(v >> 5));
        break;
    }
    case 1: {
        uint64_t v = (unsigned(reg(th)) << 8 | reg(tl)) + counts;
        overflows = unsigned(v >> 16);
        setReg(tl, uint8_t(v));
        setReg(th, uint8_t(v >> 8));
        break;
    }
    default: { // 2: TL reloads from TH
        const unsigned low = reg(tl), reload = reg(th);
        if (counts < 256 - low) {
            setReg(tl, uint8_t(low + counts));
            break;
        }
        const uint64_t rest = counts - (256 - low);
        const unsigned period = 256 - reload;
        overflows = unsigned(1 + rest / period);
        setReg(tl, uint8_t(reload + rest % period));
        break;
    }
    }
    if (overflows && setsFlag)
        setBits(sfr::TCON, n == 0 ? TF0 : TF1, true);
    return overflows;
}

void Peripherals::timer2(unsigned cycles, uint64_t slow)
{
    const unsigned edges = std::exchange(edges_[2], 0);
    const uint8_t t2con = reg(sfr::T2CON);
    if (!(t2con & TR2))
        return;
    const bool baud = t2con & (RCLK | TCLK);
    // As a baud rate generator timer 2 counts at clk/2.
    const uint64_t counts = (t2con & CT2)             ? edges
                            : baud                    ? 2ull * cycles
                            : (reg(sfr::CKCON) & T2M) ? cycles
                                                      : slow;
    if (counts == 0)
        return;
    uint64_t v = unsigned(reg(sfr::TH2)) << 8 | reg(sfr::TL2);
    unsigned overflows = 0;
    if (!baud && (t2con & CPRL2)) {
        v += counts;
        overflows = unsigned(v >> 16);
        v &= 0xFFFF;
    } else if (v + counts <= 0xFFFF) {
        v += counts;
    } else {
        const uint64_t reload = unsigned(reg(sfr::RCAP2H)) << 8 | reg(sfr::RCAP2L);
        const uint64_t rest = counts - (0x10000 - v);
        const uint64_t period = 0x10000 - reload;
        overflows = unsigned(1 + rest / period);
        v = reload + rest % period;
    }
    setReg(sfr::TL2, uint8_t(v));
    setReg(sfr::TH2, uint8_t(v >> 8));
    if (baud)
        t2Overflows_ = overflows; // a baud clock sets no TF2
    else if (overflows)
        setBits(sfr::T2CON, TF2, true);
}

void Peripherals::serialTick(int port, unsigned cycles, unsigned t1Overflows, unsigned t2Overflows)
{
    Serial& s = serial_[port];
    if (!s.txBusy && !s.rxBusy && s.rxQueue.empty())
        return;
    const uint8_t scon = reg(s.scon);
    const unsigned mode = scon >> 6;
    const bool smod = port == 0 ? reg(sfr::PCON) & PCON_SMOD0 : reg(sfr::EICON) & EICON_SMOD1;
    const uint8_t t2con = reg(sfr::T2CON);
    const auto units = [&](bool fromTimer2) -> uint32_t {
        switch (mode) {
        case 0: // clk/12, or clk/4 with SM2
            return cycles * 4 * ((scon & SM2) ? 48 : 16);
        case 2: // clk/64, or clk/32 with SMOD
            return cycles * 4 * (smod ? 6 : 3);
        default:
            return fromTimer2 ? t2Overflows * 12 : t1Overflows * (smod ? 12 : 6);
        }
    };

    if (s.txBusy) {
        // The character time counts from the end of the instruction that
        // wrote SBUF.
        if (!std::exchange(s.txFresh, false))
            s.txElapsed += units(port == 0 && (t2con & TCLK));
        // TI comes at the end of the last data bit: 8 bits in mode 0, the
        // start bit and 8 in mode 1, and TB8 too in modes 2 and 3.
        const uint32_t tiAt = BIT * (mode == 0 ? 8 : mode == 1 ? 9 : 10);
        if (s.txElapsed >= tiAt) {
            s.txBusy = false;
            s.txDone.push_back(mode >= 2 ? s.txFrame : uint16_t(s.txFrame & 0xFF));
            setBits(s.scon, TI, true);
        }
    }

    if (s.rxBusy) {
        s.rxElapsed += units(port == 0 && (t2con & RCLK));
        // RI when the last bit is sampled, in its middle: the stop bit in
        // mode 1, the ninth data bit in modes 2 and 3.
        const uint32_t riAt = mode == 0 ? BIT * 8 : BIT * 9 + BIT / 2;
        const uint32_t end = BIT * (mode == 0 ? 8 : mode == 1 ? 10 : 11);
        if (!s.rxDelivered && s.rxElapsed >= riAt) {
            s.rxDelivered = true;
            const uint8_t now = reg(s.scon);
            const bool ninth = s.rxFrame & 0x100;
            // A frame that finds RI still set is lost; with SM2 so is one
            // whose ninth (mode 1: stop) bit is 0.
            if (mode == 0) {
                s.rxBuffer = uint8_t(s.rxFrame);
                setBits(s.scon, RI, true);
            } else if (!(now & RI) && (!(now & SM2) || ninth)) {
                s.rxBuffer = uint8_t(s.rxFrame);
                setReg(s.scon, uint8_t((now & ~RB8) | (ninth ? RB8 : 0) | RI));
            }
        }
        if (s.rxElapsed >= end)
            s.rxBusy = false;
    }
    // The next frame starts on the line once the receiver is enabled and
    // free (in mode 0 it also waits for RI to be cleared).
    const uint8_t now = reg(s.scon);
    if (!s.rxBusy && !s.rxQueue.empty() && (now & REN) && (mode != 0 || !(now & RI))) {
        s.rxBusy = true;
        s.rxDelivered = false;
        s.rxElapsed = 0;
        s.rxFrame = s.rxQueue.front();
        s.rxQueue.pop_front();
    }
}

void Peripherals::receive(int port, uint16_t frame)
{
    serial_[port].rxQueue.push_back(uint16_t(frame & 0x1FF));
}

std::vector<uint16_t> Peripherals::takeTransmitted(int port)
{
    std::deque<uint16_t> done = std::exchange(serial_[port].txDone, {});
    return {done.begin(), done.end()};
}

// Selects the request to serve: the higher priority level first, then the
// polling order. It is entered only when no interrupt of its level or above
// is in service. Returns the entry's cycles, 0 when none is entered.
unsigned Peripherals::poll()
{
    // A level-triggered external request follows its pin.
    const uint8_t tcon0 = reg(sfr::TCON);
    uint8_t level = tcon0;
    if (!(level & IT0))
        level = pins_[unsigned(Pin::Int0)] ? uint8_t(level & ~IE0) : uint8_t(level | IE0);
    if (!(level & IT1))
        level = pins_[unsigned(Pin::Int1)] ? uint8_t(level & ~IE1) : uint8_t(level | IE1);
    if (level != tcon0)
        setReg(sfr::TCON, level);
    const uint8_t ie = reg(sfr::IE);
    if (!(ie & IE_EA))
        return 0;
    const uint8_t eie = reg(sfr::EIE);
    // Runs after every instruction: the common case, nothing enabled is
    // requested, ends on one mask.
    const unsigned enabled = (ie & IE_SOURCES) | unsigned(eie & EIE_SOURCES) << 7;
    const uint8_t exif = reg(sfr::EXIF);
    const unsigned requests =
        ((level & IE0) ? 1u << unsigned(Source::Int0) : 0) |
        ((level & TF0) ? 1u << unsigned(Source::Timer0) : 0) |
        ((level & IE1) ? 1u << unsigned(Source::Int1) : 0) |
        ((level & TF1) ? 1u << unsigned(Source::Timer1) : 0) |
        ((reg(sfr::SCON0) & (TI | RI)) ? 1u << unsigned(Source::Serial0) : 0) |
        ((reg(sfr::T2CON) & (TF2 | EXF2)) ? 1u << unsigned(Source::Timer2) : 0) |
        ((reg(sfr::SCON1) & (TI | RI)) ? 1u << unsigned(Source::Serial1) : 0) |
        unsigned(exif & EXIF_FLAGS) << 3 |
        ((reg(sfr::EICON) & EICON_INT6) ? 1u << unsigned(Source::Int6) : 0);
    const unsigned pending = enabled & requests;
    if (!pending)
        return 0;
    const uint8_t ip = reg(sfr::IP), eip = reg(sfr::EIP);
    int best = -1;
    unsigned bestLevel = 0;
    for (int i = 0; i < SOURCE_COUNT; ++i) {
        const uint8_t mask = uint8_t(1u << (i < 7 ? i : i - 7));
        if (!(pending & (1u << i)))
            continue;
        const unsigned level = ((i < 7 ? ip : eip) & mask) ? 1 : 0;
        if (best < 0 || level > bestLevel) {
            best = i;
            bestLevel = level;
        }
    }
    if (best < 0 || (inService_ >> bestLevel) != 0)
        return 0;

    // The hardware clears the timer flags, and an edge-triggered external
    // flag, as it vectors; the others stay for the handler.
    const uint8_t tcon = reg(sfr::TCON);
    switch (Source(best)) {
    case Source::Int0:
        if (tcon & IT0)
            setBits(sfr::TCON, IE0, false);
        break;
    case Source::Timer0:
        setBits(sfr::TCON, TF0, false);
        break;
    case Source::Int1:
        if (tcon & IT1)
            setBits(sfr::TCON, IE1, false);
        break;
    case Source::Timer1:
        setBits(sfr::TCON, TF1, false);
        break;
    default:
        break;
    }
    inService_ |= 1u << bestLevel;
    ++taken_;
    core_.enterInterrupt(vectorOf(Source(best)));
    core_.addCycles(INTERRUPT_ENTRY_CYCLES);
    advance(INTERRUPT_ENTRY_CYCLES);
    return INTERRUPT_ENTRY_CYCLES;
}

} // namespace core8051
