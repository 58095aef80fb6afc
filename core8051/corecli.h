// `expbord-sim core ...`: runs an image on the core without a board, display
// or device folder, and prints the state it stops in as one JSON object.
#pragma once

#include <string>
#include <vector>

namespace core8051 {

// args are the words after "core". Exit code: 0 done, 1 image fault, 2 wrong usage.
int coreMain(const std::vector<std::string>& args);

} // namespace core8051
