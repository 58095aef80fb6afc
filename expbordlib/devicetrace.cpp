#include "devicetrace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace device {

bool tracing()
{
    // Read each time: tests switch it on and off within one process.
    const char* value = std::getenv("EXPBORD_DEBUG");
    return value && *value && std::strcmp(value, "0") != 0;
}

void trace(const std::string& transport, const std::string& path, const std::string& where,
           const std::string& request, const std::string& error)
{
    if (!tracing())
        return;
    std::string line = "expbord: " + transport;
    if (!path.empty())
        line += " " + path;
    if (!where.empty())
        line += " [" + where + "]";
    line += ": " + request + ": " + error + "\n";
    // One write, so lines of different threads do not interleave.
    std::fputs(line.c_str(), stderr);
}

} // namespace device

namespace device {

namespace {
thread_local std::vector<OpenAttempt> attempts;
}

void noteOpenFailure(const std::string& path, const OpenAttempt& attempt)
{
    attempts.push_back(attempt);
    trace(attempt.transport, path, attempt.where, "open", attempt.error);
}

std::vector<OpenAttempt> lastOpenAttempts()
{
    return attempts;
}

void clearOpenAttempts()
{
    attempts.clear();
}

} // namespace device
