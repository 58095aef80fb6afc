// Starts a program of the build for a test, with the test's environment.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// program with args (without the program name); its standard output goes to
// stdoutFd, or to /dev/null when that is -1. The pid, or -1 with errno set.
pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                   int stdoutFd = -1);

} // namespace testsupport
