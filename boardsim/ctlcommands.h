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

// What a `type` leaves for its caller to type as room comes, as a typist
// would: the blocks that found the key buffer full, and how many the whole
// text had (for the count of lost ones).
struct TypeLater {
    std::deque<std::vector<uint8_t>> blocks;
    size_t total = 0;
};

// args[0] is the command (keys, type, controls, fail, unplug, plug, state, events).
// With typeLater, `type` leaves what does not fit there; without it that is
// dropped (and logged) like any key the buffer cannot take.
CtlReply runCtlCommand(BoardModel& board, const std::vector<std::string>& args,
                       TypeLater* typeLater = nullptr);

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
