/*
 * Implements the benchmark kit declared in benchkit.h. Process starts a child with posix_spawn,
 * using this process' environment plus overrides, and optionally gives its stdout to a pipe. It
 * stamps the start just before the spawn. running(), wait() and terminate() share status_, which
 * holds the wait status once waitpid has reaped the child. Board sends control commands to the
 * virtual board, parses its line-per-event JSON log, and ties the board's clock to nowUs() by
 * timing open requests. The /proc samplers read schedstat and status for each thread.
 */
#include "benchkit.h"

#include "ctlclient.h"
#include "unitexpbordlib.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, which environment() copies before applying overrides.
extern char** environ;

namespace benchkit {

namespace fs = std::filesystem;

double nowUs()
{
    // Counts from the steady clock's epoch, so only differences between calls mean anything.
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// Takes the vector by value, so the sort below leaves the caller's sample untouched.
Summary summarize(std::vector<double> values)
{
    Summary s;
    // An empty sample yields count 0 and every figure 0.
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    // Nearest rank: with 20 values, p90 is ceil(18) = 18, so values[17], and p99 is ceil(19.8) =
    // 20, the maximum. The clamp keeps a rank of 0 from indexing before the first value.
    auto rank = [&](double q) {
        size_t r = size_t(std::ceil(q * double(values.size())));
        return values[std::clamp<size_t>(r, 1, values.size()) - 1];
    };
    s.count = values.size();
    s.min = values.front();
    s.max = values.back();
    // An even count averages the two middle values; for {1,2,3,4} that gives (2+3)/2 = 2.5.
    s.median = values.size() % 2 ? values[values.size() / 2]
                                 : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    s.p90 = rank(0.90);
    s.p99 = rank(0.99);
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
    return s;
}

std::string fixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string copyProgram(const std::string& program, const std::string& folder)
{
    // The copy keeps the program's file name, and overwrite_existing lets a second run into the
    // same folder replace it.
    const fs::path target = fs::path(folder) / fs::path(program).filename();
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    return target.string();
}

// ------------------------------------------------------------------ Process

namespace {

// Keeps each parent entry whose name (the text before '=') is not overridden, then appends the
// overrides. For example, a QT_QPA_PLATFORM from the parent is dropped in favour of the given one.
std::vector<std::string> environment(const std::map<std::string, std::string>& overrides)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!overrides.contains(entry.substr(0, entry.find('='))))
            env.push_back(entry);
    }
    for (const auto& [name, value] : overrides)
        env.push_back(name + "=" + value);
    return env;
}

// The pointers aim into strings, so that vector must outlive the result and must not grow; the
// trailing nullptr ends the argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, bool pipeStdout)
{
    // argv[0] is the program path itself.
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = environment(env);
    std::vector<char*> argPointers = pointers(argv);
    std::vector<char*> envPointers = pointers(envp);

    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps both ends out of the child; the child's stdout is the dup2 copy, which does
    // not carry the flag.
    if (pipeStdout && ::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (pipeStdout)
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Stamped before posix_spawn, so measured times include the cost of the spawn.
    startedUs_ = nowUs();
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argPointers.data(),
                               envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end means the read end reports end of file once the child closes
    // its stdout.
    if (pipeStdout) {
        ::close(fds[1]);
        stdoutFd_ = fds[0];
    }
    // posix_spawn returns the error number itself rather than setting errno, so rc goes to
    // strerror.
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
}

Process::~Process()
{
    // Kills and reaps, so no zombie remains after the object is gone.
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait(5000);
    }
    if (stdoutFd_ >= 0)
        ::close(stdoutFd_);
}

double Process::waitForByte(int timeoutMs)
{
    pollfd p{stdoutFd_, POLLIN, 0};
    // A timeout, a poll error, or no pipe at all gives -1.
    if (stdoutFd_ < 0 || ::poll(&p, 1, timeoutMs) != 1)
        return -1;
    // The time is taken before the read, so the read's own cost stays out of the arrival time.
    const double at = nowUs();
    char c;
    // read returns 0 at end of file, which also gives -1.
    return ::read(stdoutFd_, &c, 1) == 1 ? at : -1;
}

bool Process::running()
{
    // Once reaped, the pid cannot be waited for again, so status_ answers every later call.
    if (pid_ <= 0 || status_ != -1)
        return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

int Process::wait(int timeoutMs)
{
    // A pidfd becomes readable the moment the child ends, so the end is timed
    // exactly; polling waitpid is the fallback on kernels without one.
    const int fd = int(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (running()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The extra millisecond stops a remaining time that rounds down to 0 from becoming a
            // busy poll. A zero result means timeout; readability loops back to running(), which
            // reaps the child.
            if (left.count() < 0 || ::poll(&p, 1, int(left.count()) + 1) == 0)
                break;
        }
        ::close(fd);
    } else {
        // Checks every 2 ms until the timeout.
        waitUntil([this] { return !running(); }, std::chrono::milliseconds(timeoutMs), {},
                  std::chrono::milliseconds(2));
    }
    // Still -1 when the child outlived the timeout.
    return status_;
}

int Process::terminate(int timeoutMs)
{
    if (running())
        ::kill(pid_, SIGTERM);
    // After a SIGTERM timeout it escalates to SIGKILL, and returns -1 even though the child is
    // then reaped.
    if (wait(timeoutMs) == -1 && running()) {
        ::kill(pid_, SIGKILL);
        wait(5000);
        return -1;
    }
    return status_;
}

std::map<std::string, std::string> headlessEnv(const std::string& deviceDir)
{
    // Callers may replace entries; main.cpp overwrites QT_QPA_PLATFORM.
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"SDL_AUDIODRIVER", "dummy"},
            {"EXPBORD_DEVICE_DIR", deviceDir},
            // Private and 0700: keeps Qt from warning about a missing runtime folder.
            {"XDG_RUNTIME_DIR", deviceDir}};
}

double runForCpu(const std::string& program, const std::vector<std::string>& args, bool quietStderr)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argPointers = pointers(argv);
    // Uses fork and execv rather than Process, so the child inherits this environment unchanged
    // and wait4 can collect its resource use.
    const pid_t pid = fork();
    if (pid == 0) {
        if (quietStderr) {
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
        }
        execv(program.c_str(), argPointers.data());
        // A failed exec exits with 127, which the parent reports as -1.
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    // User and system CPU in seconds, summed.
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

ProcessSample sampleProcess(pid_t pid)
{
    ProcessSample s;
    // Sums only the threads alive at the moment of sampling.
    for (const auto& [tid, t] : sampleThreads(pid)) {
        s.runSeconds += t.runSeconds;
        s.contextSwitches += t.contextSwitches;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            s.rssKb = std::atol(line.c_str() + 6);
    return s;
}

ThreadsUse usedBetween(const std::map<pid_t, ThreadSample>& before,
                       const std::map<pid_t, ThreadSample>& after)
{
    ThreadsUse u;
    for (const auto& [tid, a] : after) {
        const auto b = before.find(tid);
        // A thread missing from before counts with all of its time.
        u.runSeconds += a.runSeconds - (b != before.end() ? b->second.runSeconds : 0);
        u.contextSwitches +=
            a.contextSwitches - (b != before.end() ? b->second.contextSwitches : 0);
    }
    for (const auto& [tid, b] : before)
        u.endedThreads += after.count(tid) == 0 ? 1 : 0;
    return u;
}

std::map<pid_t, ThreadSample> sampleThreads(pid_t pid)
{
    std::map<pid_t, ThreadSample> out;
    std::error_code ec;
    // The error_code form yields an empty map, not an exception, when the process has gone.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ThreadSample t;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, t.name);
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = 0;
        // The first schedstat field is time on the CPU in nanoseconds.
        if (schedstat >> ns)
            t.runSeconds = ns / 1e9;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                t.contextSwitches += std::atol(line.c_str() + line.find(':') + 1);
        }
        // Each task directory is named by its thread id.
        out[pid_t(std::atol(task.path().filename().c_str()))] = t;
    }
    return out;
}

// ------------------------------------------------------------------ Board

std::string Board::ctl(int board, const std::vector<std::string>& args) const
{
    const boardsim::CtlReply reply = boardsim::sendCtlCommand(dir(), board, args);
    // A nonzero exit from the daemon becomes an exception carrying its output.
    if (reply.exitCode != 0)
        throw std::runtime_error("expbord-sim ctl " + args.front() + ": " + reply.output);
    return reply.output;
}

std::vector<Event> Board::events(int board, long since) const
{
    std::vector<Event> out;
    const std::string text = ctl(board, {"events", "--since", std::to_string(since)});
    // One JSON object per line; a last line without a newline is handled by setting end to the
    // text's size.
    for (size_t pos = 0, end; pos < text.size(); pos = end + 1) {
        end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromStdString(text.substr(pos, end - pos)))
                .object();
        // Blank or unparsable lines give an empty object and are skipped.
        if (o.isEmpty())
            continue;
        Event e;
        e.seq = long(o["seq"].toDouble());
        e.tUs = o["t_us"].toDouble();
        e.handle = o["handle"].toInt();
        e.op = o["op"].toString().toStdString();
        e.ok = o["ok"].toBool();
        e.bytes = o["bytes"].toString().toStdString();
        e.text = o["text"].toString().toStdString();
        e.pattern = o["pattern"].toString().toStdString();
        // Absent from most events, so it defaults to -1.
        e.cycle = o["cycle"].toDouble(-1);
        out.push_back(std::move(e));
    }
    return out;
}

long Board::lastSeq(int board) const
{
    // Reads the whole log and takes the last seq, or 0 when the log is empty.
    const std::vector<Event> all = events(board);
    return all.empty() ? 0 : all.back().seq;
}

double Board::clockOffsetUs(int board) const
{
    const std::string path = "\\\\.\\ezusb-" + std::to_string(board);
    double best = -1, offset = 0;
    // Seven tries; the shortest round trip bounds the error of the midpoint estimate most tightly.
    for (int i = 0; i < 7; ++i) {
        // Limits each try to the events it causes itself.
        const long since = lastSeq(board);
        const double t0 = nowUs();
        const BoardHandle h = openBoard(path.c_str());
        const double t1 = nowUs();
        closeBoard(h);
        if (h == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot open " + path);
        for (const Event& e : events(board, since)) {
            // The offset is the midpoint minus the board's time: with t0 = 1000, t1 = 1040 and
            // e.tUs = 500 it is 520, so the event lands at 1020 on this clock.
            if (e.op == "open" && (best < 0 || t1 - t0 < best)) {
                best = t1 - t0;
                offset = (t0 + t1) / 2 - e.tUs;
            }
            // Only the first open of each try is used.
            if (e.op == "open")
                break;
        }
    }
    if (best < 0)
        throw std::runtime_error("no open in the board's event log");
    return offset;
}

} // namespace benchkit
