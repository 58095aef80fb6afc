// Unix socket addresses by path, for the daemon, its control client and the
// programs that wait for a daemon to come up.
#pragma once

#include "localsocket.h"

#include <string>

namespace boardsim {

using device::socketAddress;

// Whether a process accepts connections on the socket at path.
bool socketServed(const std::string& path);

} // namespace boardsim
