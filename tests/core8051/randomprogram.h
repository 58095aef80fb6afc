// Random instruction streams for the differential test: every opcode the
// core shares with ucsim, kept inside the image. The documented differences
// (a byte write to PSW, bit writes to RS0/RS1 and P) and the undefined A5h
// are left out; MOVX stays in XDATA 1000h..13FFh, which no code occupies;
// calls set SP to the upper RAM first and their subroutines write nothing
// there, so every RET finds its address.
#pragma once

#include <cstdint>
#include <vector>

namespace coretest {

inline constexpr uint16_t RANDOM_XRAM_FROM = 0x1000;
inline constexpr uint16_t RANDOM_XRAM_TO = 0x13FF;

// A program under 2 KB: a body that ends in LJMP 0 (so it runs for ever, each
// round from a new state), with a subroutine in each 256-byte page that it
// jumps over.
std::vector<uint8_t> randomProgram(uint32_t seed);

} // namespace coretest
