// A private PulseAudio daemon with one null sink, for tests and benchmarks that
// play through a real sound server: its own runtime folder and socket, no
// session bus, no autospawn, no configuration files, so it also runs as root
// on a machine without a desktop. The monitor of the sink is recorded with
// parec as 16-bit stereo at 44.1 kHz.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pulsetesting {

constexpr int kRate = 44100;

// Starts program with args, its stdout into out (or /dev/null), stderr into err.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& out,
                   const std::string& err)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // A test killed on its timeout runs no destructor: the child goes with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int o = ::open(out.empty() ? "/dev/null" : out.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (o >= 0)
        dup2(o, 1);
    if (e >= 0)
        dup2(e, 2);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

inline void endProcess(pid_t& pid, int sig = SIGTERM)
{
    if (pid <= 0)
        return;
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

// What a command printed on stdout.
inline std::string capture(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

class Server {
public:
    // pulseaudio is on the PATH.
    static bool available() { return system("command -v pulseaudio >/dev/null 2>&1") == 0; }

    // dir: a folder of the caller's that outlives the server.
    explicit Server(std::string dir) : dir_(std::move(dir)), socket_(dir_ + "/native") {}
    ~Server()
    {
        stop();
        unsetenv("PULSE_SERVER");
        unsetenv("PULSE_CLIENTCONFIG");
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts the daemon and points this process's clients (and the tools it
    // starts) at it. False when it does not answer within 5 s.
    bool start()
    {
        std::filesystem::create_directories(dir_ + "/run");
        std::filesystem::create_directories(dir_ + "/home");
        std::filesystem::remove(socket_);
        setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // see spawn()
            setenv("HOME", (dir_ + "/home").c_str(), 1);
            setenv("PULSE_RUNTIME_PATH", (dir_ + "/run").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("DISPLAY");
            const std::string log = dir_ + "/daemon.log";
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            const std::string sink = "--load=module-null-sink sink_name=test rate=44100 channels=2";
            const std::string native =
                "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
            execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                   "--disallow-exit", "--use-pid-file=no", "--system=no", "--log-target=stderr",
                   "-F", "/dev/null", sink.c_str(), native.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (answers())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void stop() { endProcess(pid_); }
    pid_t pid() const { return pid_; }

    // A stalled server: SIGSTOP, and back with SIGCONT when the guard goes
    // (before the test's end, since closing an output waits on the server).
    // kill() returns before the stop has taken hold, and under load a server
    // still running then answers the next connection; so this returns only
    // once every thread of the daemon is stopped (false after 5 s).
    class Frozen {
    public:
        explicit Frozen(pid_t pid) : pid_(pid) {}
        ~Frozen() { thaw(); }
        Frozen(const Frozen&) = delete;
        Frozen& operator=(const Frozen&) = delete;
        void thaw()
        {
            if (pid_ > 0)
                kill(pid_, SIGCONT);
            pid_ = -1;
        }

    private:
        pid_t pid_;
    };
    [[nodiscard]] std::unique_ptr<Frozen> freeze() const
    {
        auto frozen = std::make_unique<Frozen>(pid_);
        if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0)
            return nullptr;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (allThreadsStopped())
                return frozen;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return nullptr;
    }

    // `pactl list sink-inputs`: one block per playing client stream.
    std::string sinkInputs() const { return capture("pactl list sink-inputs 2>/dev/null"); }

private:
    // Every /proc/PID/task/TID/stat says T (stopped).
    bool allThreadsStopped() const
    {
        std::error_code ec;
        bool any = false;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
            std::ifstream f(task.path() / "stat");
            std::string line;
            std::getline(f, line);
            const size_t name = line.rfind(')');
            if (name == std::string::npos || name + 2 >= line.size() || line[name + 2] != 'T')
                return false;
            any = true;
        }
        return any;
    }

    bool answers() const
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    std::string dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

// Records the null sink's monitor into a file while it lives.
class Recorder {
public:
    explicit Recorder(std::string file) : file_(std::move(file))
    {
        pid_ = spawn({"parec", "--device=test.monitor", "--raw", "--format=s16le", "--rate=44100",
                      "--channels=2", "--latency-msec=20"},
                     file_, "/dev/null");
        // While nobody listens, the null sink renders up to two seconds ahead
        // and sleeps until that block is due: parec's first bytes would come
        // that late. Suspended and resumed once parec is connected, the sink
        // starts afresh at parec's latency.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end &&
               capture("pactl list short source-outputs 2>/dev/null").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        capture("pactl suspend-sink test 1 && pactl suspend-sink test 0");
        // parec is connected once its first bytes arrive.
        std::error_code ec;
        while (std::chrono::steady_clock::now() < end &&
               (!std::filesystem::exists(file_, ec) || std::filesystem::file_size(file_, ec) == 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Recorder() { stop(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Ends the recording; the file then holds all of it.
    std::vector<int16_t> stop()
    {
        endProcess(pid_, SIGINT);
        std::vector<int16_t> left;
        FILE* f = fopen(file_.c_str(), "rb");
        if (!f)
            return left;
        int16_t frame[2];
        while (fread(frame, sizeof frame, 1, f) == 1)
            left.push_back(frame[0]);
        fclose(f);
        return left;
    }

private:
    std::string file_;
    pid_t pid_ = -1;
};

// The sound in a recording of one channel.
struct Sound {
    size_t first = 0;         // first audible frame
    size_t last = 0;          // one past the last audible frame
    size_t audible = 0;       // audible frames between them
    size_t silentWindows = 0; // 10 ms windows between first and last without sound
    std::vector<std::pair<size_t, size_t>> gaps; // silent stretches inside: start, frames
    double frequency = 0;                        // from the periods of the audible part
};

// Audible: above 1 % of full scale; the tones are at half scale.
inline Sound analyse(const std::vector<int16_t>& pcm)
{
    constexpr int kThreshold = 328;
    constexpr size_t kWindow = kRate / 100;
    Sound s;
    while (s.first < pcm.size() && std::abs(pcm[s.first]) < kThreshold)
        ++s.first;
    s.last = pcm.size();
    while (s.last > s.first && std::abs(pcm[s.last - 1]) < kThreshold)
        --s.last;
    if (s.last <= s.first)
        return s;
    size_t quietSince = SIZE_MAX;
    for (size_t w = s.first; w + kWindow <= s.last; w += kWindow) {
        int peak = 0;
        for (size_t i = w; i < w + kWindow; ++i)
            peak = std::max(peak, std::abs(int(pcm[i])));
        if (peak < kThreshold) {
            ++s.silentWindows;
            if (quietSince == SIZE_MAX)
                quietSince = w;
        } else if (quietSince != SIZE_MAX) {
            s.gaps.emplace_back(quietSince, w - quietSince);
            quietSince = SIZE_MAX;
        }
    }
    size_t gapFrames = 0;
    for (const auto& g : s.gaps)
        gapFrames += g.second;
    s.audible = s.last - s.first - gapFrames;
    // Rising edges with hysteresis at a tenth of full scale; periods that
    // span a gap are left out.
    size_t periods = 0;
    size_t periodFrames = 0;
    size_t lastEdge = 0;
    bool low = false;
    for (size_t i = s.first; i < s.last; ++i) {
        if (pcm[i] < -3277)
            low = true;
        else if (low && pcm[i] > 3277) {
            low = false;
            if (lastEdge != 0 && i - lastEdge < kWindow) {
                ++periods;
                periodFrames += i - lastEdge;
            }
            lastEdge = i;
        }
    }
    s.frequency = periodFrames ? double(periods) * kRate / double(periodFrames) : 0;
    return s;
}

} // namespace pulsetesting
