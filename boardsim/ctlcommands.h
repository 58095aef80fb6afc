// The control commands of the virtual board: arguments in, effect on the board
// and the text to print out. No I/O, so scripts, tests and fuzzers drive the
// same code as `expbord-sim ctl`.
#pragma once

#include "boardmodel.h"
#include "ctlprotocol.h"

#include <deque>
#include <string>
#include <vector>

namespace boardsim {

// args[0] is the command (keys, type, controls, fail, unplug, plug, state, events).
// With typeLater, the blocks of `type` that find the key buffer full are left
// there for the caller to type as room comes, as a typist would; without it
// they are dropped (and logged) like any key the buffer cannot take.
CtlReply runCtlCommand(BoardModel& board, const std::vector<std::string>& args,
                       std::deque<std::vector<uint8_t>>* typeLater = nullptr);

// How `type` ends when what was left for later cannot all be typed: lost
// blocks of total (dropped and logged by the caller), or the 8051 held in reset.
CtlReply typeEnded(size_t lost, size_t total, bool heldInReset);

// The `state` object on one line.
std::string stateJson(const BoardModel& board);

// Hex bytes as `keys` and `controls` take them: each argument one byte ("7",
// "0A") or an even run of digits ("F01C"). Nothing when an argument is not hex.
std::optional<std::vector<uint8_t>> parseHexBytes(const std::vector<std::string>& args,
                                                  size_t first);

} // namespace boardsim
