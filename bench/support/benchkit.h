// What the benchmarks add to the test kit: the virtual board's events as
// records, child programs started with a known start time, CPU figures from
// /proc and order statistics.
#pragma once

#include "simboard.h"
#include "tempdir.h"
#include "waituntil.h"

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace benchkit {

using Clock = std::chrono::steady_clock;

// This process' monotonic clock in microseconds.
double nowUs();

// Order statistics of a sample; percentiles by nearest rank.
struct Summary {
    size_t count = 0;
    double min = 0, median = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};
Summary summarize(std::vector<double> values);

using testsupport::TempDir;
using testsupport::waitUntil;

// Copies an executable into folder (so that files it keeps beside itself are
// its own there) and returns the copy's path.
std::string copyProgram(const std::string& program, const std::string& folder);

struct Event {
    long seq = 0;
    double tUs = 0; // the daemon's clock
    int handle = 0;
    std::string op;
    bool ok = false;
    std::string bytes;   // read, write, bulkwrite
    std::string text;    // write
    std::string pattern; // leds, ledpins
    double cycle = -1;   // ps2frame, ledpins: the chip's cycle
};

// The test kit's virtual board, read the way the benchmarks need it: a failed
// control command throws with the daemon's message.
class Board : public testsupport::SimBoard {
public:
    using SimBoard::SimBoard;

    std::string ctl(int board, const std::vector<std::string>& args) const;
    std::vector<Event> events(int board, long since = 0) const;
    long lastSeq(int board) const;
    // The value to add to an event's t_us to get nowUs() of this process:
    // taken from the open request with the shortest round trip of a few.
    double clockOffsetUs(int board) const;
};

// A child program with stdin from /dev/null and, when asked, stdout on a
// pipe; startedUs is taken just before the spawn.
class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, bool pipeStdout = false);
    ~Process(); // kills a child still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    double startedUs() const { return startedUs_; }
    // Waits for one byte on the stdout pipe; its arrival time, or -1 on
    // timeout or end of file.
    double waitForByte(int timeoutMs);
    bool running();
    // Waits for the end; the wait status, or -1 when it did not end in time.
    int wait(int timeoutMs);
    // SIGTERM, then wait; kills after timeoutMs.
    int terminate(int timeoutMs = 5000);

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int stdoutFd_ = -1;
    double startedUs_ = 0;
};

// The environment a program of ours needs to run headless on board's folder.
std::map<std::string, std::string> headlessEnv(const std::string& deviceDir);

// Runs program to its end, stderr to /dev/null when asked; its user + system CPU
// in seconds, or -1 when it could not start or did not exit with code 0.
double runForCpu(const std::string& program, const std::vector<std::string>& args,
                 bool quietStderr = false);

// From /proc: run time to the nanosecond (schedstat; /proc/PID/stat counts in
// 10 ms ticks, too coarse for an idle program) and context switches, both
// summed over the live threads, and the resident size.
struct ProcessSample {
    double runSeconds = 0;
    long contextSwitches = 0; // voluntary + involuntary
    long rssKb = 0;
};
ProcessSample sampleProcess(pid_t pid);

struct ThreadSample {
    std::string name; // comm
    double runSeconds = 0;
    long contextSwitches = 0;
};
// The live threads of pid by thread id.
std::map<pid_t, ThreadSample> sampleThreads(pid_t pid);

// Run time and context switches between two samples of one process' threads:
// a thread's own difference, or all of it for one started in between. A
// thread that ended in between is left out (its last bit of run time is not
// known) and counted in endedThreads, so a summed figure never goes negative.
struct ThreadsUse {
    double runSeconds = 0;
    long contextSwitches = 0;
    int endedThreads = 0;
};
ThreadsUse usedBetween(const std::map<pid_t, ThreadSample>& before,
                       const std::map<pid_t, ThreadSample>& after);

// "12.3" with the given decimals, for the tables.
std::string fixed(double value, int decimals);

} // namespace benchkit
