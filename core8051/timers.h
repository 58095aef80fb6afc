// The 8051's timers 0 and 1 (one object each; timer 0 in mode 3 takes timer
// 1's run bit and flag) and the DS80C320's timer 2, counting in the core's
// SFR bytes.
#pragma once

#include "sfrbits.h"

#include <cstdint>

namespace core8051 {

class Timer01 : public SfrBytes {
public:
    Timer01(Core& core, int n) : SfrBytes(core), n_(n) {}
    // Counts by ticks of its clock (or edges on its pin as a counter);
    // gateOpen: GATE clear or the INTx pin high. Returns its overflows,
    // which clock the serial ports.
    unsigned advance(uint64_t ticks, unsigned edges, bool gateOpen);
    // Where it will overflow by itself, for quietCycles().
    void quiet(bool gateOpen, TimerQuietList& out) const;

private:
    int n_;
};

class Timer2 : public SfrBytes {
public:
    explicit Timer2(Core& core) : SfrBytes(core) {}
    // Counts by its clock (machine cycles, the clk/12 ticks, or edges on T2).
    // Returns its overflows as a baud rate generator (which set no TF2).
    unsigned advance(unsigned cycles, uint64_t slow, unsigned edges)
    {
        return (reg(sfr::T2CON) & bits::TR2) ? count(cycles, slow, edges) : 0;
    }
    // A falling edge on T2EX: capture or reload with EXEN2.
    void t2exFalling();
    void quiet(TimerQuietList& out) const;

private:
    unsigned count(unsigned cycles, uint64_t slow, unsigned edges);
};

} // namespace core8051
