// The differential oracle: Debian's ucsim (`s51 -t DS320`) driven through a
// command file, and the core's state in the same shape for comparison.
#pragma once

#include "core.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace coretest {

struct State {
    uint16_t pc = 0;
    uint8_t a = 0, b = 0, psw = 0, sp = 0;
    uint8_t dpl = 0, dph = 0, dpl1 = 0, dph1 = 0, dps = 0;
    std::array<uint8_t, 256> iram{};
    std::vector<uint8_t> xram;
    // Machine cycles since reset as ucsim counts them: the chip's, except
    // that its MUL and DIV take 7 (see stateOf).
    uint64_t ucsimCycles = 0;
    bool operator==(const State&) const = default;
};

// Where two states differ, in words, for a failure message.
std::string differences(const State& ours, const State& theirs);

// The core's state; mulDivCount is how many MUL and DIV it ran, which take
// ucsim two cycles more than the chip.
State stateOf(const core8051::Core& core, uint16_t xFrom, uint16_t xTo, uint64_t mulDivCount);

std::string toIntelHex(std::span<const uint8_t> bytes);

// Runs hexPath on s51 from reset with internal RAM, XDATA and code memory
// zeroed, and takes the state after each of the cumulative instruction counts
// in at (ascending). False with a reason when s51 fails or says something
// unexpected.
bool runUcsim(const std::string& hexPath, const std::vector<uint64_t>& at, uint16_t xFrom,
              uint16_t xTo, std::vector<State>& states, std::string& error);

} // namespace coretest
