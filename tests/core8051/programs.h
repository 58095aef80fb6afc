// Small 8051 programs for the differential test, in sdas8051's syntax. Each
// ends in SJMP $ and stores what it computes in internal RAM or in XDATA
// from 1000h (the compared range), so a wrong flag or result shows.
#pragma once

#include <cstdint>

namespace coretest {

struct AsmProgram {
    const char* name;
    const char* source;
};

inline constexpr uint16_t PROGRAM_XRAM_FROM = 0x1000;
inline constexpr uint16_t PROGRAM_XRAM_TO = 0x17FF;

extern const AsmProgram PROGRAMS[];
extern const int PROGRAM_COUNT;

} // namespace coretest
