#include "timers.h"

#include "peripherals.h"

namespace core8051 {

using namespace bits;

unsigned Timer01::advance(uint64_t ticks, unsigned edges, bool gateOpen)
{
    const int n = n_;
    const uint8_t tmod = uint8_t(reg(sfr::TMOD) >> (4 * n));
    const unsigned mode = tmod & 3;
    const uint8_t tcon = reg(sfr::TCON);
    bool running = (tcon & (n == 0 ? TR0 : TR1)) && gateOpen;
    bool setsFlag = true;
    const uint8_t tl = n == 0 ? sfr::TL0 : sfr::TL1, th = n == 0 ? sfr::TH0 : sfr::TH1;
    const uint64_t counts = (tmod & TMOD_COUNTER) ? edges : ticks;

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

void Timer01::quiet(bool gateOpen, TimerQuietList& out) const
{
    const int n = n_;
    const uint8_t tmod = reg(sfr::TMOD), tcon = reg(sfr::TCON), ckcon = reg(sfr::CKCON);
    const uint8_t t = uint8_t(tmod >> (4 * n));
    const unsigned mode = t & 3;
    const bool running = (tcon & (n == 0 ? TR0 : TR1)) && gateOpen;
    const bool counter = t & TMOD_COUNTER; // counts pin edges, which come from outside
    const bool fast = ckcon & (n == 0 ? T0M : T1M);
    const uint8_t tl = reg(n == 0 ? sfr::TL0 : sfr::TL1), th = reg(n == 0 ? sfr::TH0 : sfr::TH1);
    if (n == 0 && mode == 3) {
        if (running && !counter)
            out.add({uint64_t(256 - tl), fast, TF0, sfr::TCON, IE_ET0});
        if (tcon & TR1)
            out.add({uint64_t(256 - th), fast, TF1, sfr::TCON, IE_ET1});
        return;
    }
    // Timer 1 holds in mode 3, and with timer 0 in mode 3 it only clocks
    // the serial ports, which are idle when this is asked.
    if (n == 1 && (mode == 3 || (tmod & 3) == 3))
        return;
    if (!running || counter)
        return;
    const uint64_t counts = mode == 0   ? 0x2000 - ((unsigned(th) << 5) | (tl & 0x1F))
                            : mode == 1 ? 0x10000 - ((unsigned(th) << 8) | tl)
                                        : 256 - tl;
    out.add({counts, fast, n == 0 ? TF0 : TF1, sfr::TCON, n == 0 ? IE_ET0 : IE_ET1});
}

unsigned Timer2::count(unsigned cycles, uint64_t slow, unsigned edges)
{
    const uint8_t t2con = reg(sfr::T2CON);
    const bool baud = t2con & (RCLK | TCLK);
    // As a baud rate generator timer 2 counts at clk/2.
    const uint64_t counts = (t2con & CT2)             ? edges
                            : baud                    ? 2ull * cycles
                            : (reg(sfr::CKCON) & T2M) ? cycles
                                                      : slow;
    if (counts == 0)
        return 0;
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
        return overflows; // a baud clock sets no TF2
    if (overflows)
        setBits(sfr::T2CON, TF2, true);
    return 0;
}

void Timer2::t2exFalling()
{
    const uint8_t t2con = reg(sfr::T2CON);
    if (!(t2con & EXEN2))
        return;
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
}

void Timer2::quiet(TimerQuietList& out) const
{
    const uint8_t t2con = reg(sfr::T2CON);
    if (!(t2con & TR2) || (t2con & (CT2 | RCLK | TCLK)))
        return;
    const unsigned v = unsigned(reg(sfr::TH2)) << 8 | reg(sfr::TL2);
    out.add({0x10000u - v, bool(reg(sfr::CKCON) & T2M), TF2, sfr::T2CON, IE_ET2});
}

} // namespace core8051
