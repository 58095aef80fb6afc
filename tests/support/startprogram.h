// Starts a program of the build for a test, with the test's environment.
#pragma once

#include <QProcessEnvironment>
#include <QStringList>

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// program with args (without the program name); its standard output goes to
// stdoutFd, or to /dev/null when that is -1. The pid, or -1 with errno set.
pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                   int stdoutFd = -1);

// What a program run to its end said and returned.
struct ProgramRun {
    bool ended = false; // it exited by itself within the time (else it was killed)
    int exitCode = -1;
    std::string out, err;
};
// Runs program with args and env to its end, for at most timeoutMs.
ProgramRun runToEnd(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                    int timeoutMs);

} // namespace testsupport
