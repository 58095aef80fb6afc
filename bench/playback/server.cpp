/*
 * Benchmarks playback through a private PulseAudio daemon. It compares the library, the library on
 * SDL2's pulseaudio driver and mpg123 on CPU while playing, on silent gaps recorded at the null
 * sink under load, and on idle cost, then times AudioPlayer's start, track change and pause at the
 * sink. TimedRecorder records the sink's monitor in a child parec process and timestamps its
 * frames. Load runs busy child processes, and each play or idle run returns a PlayCost or IdleCost
 * that is printed as a table row. The latency trials feed the player the global g_tracks through
 * plain callbacks, and each recorder is stopped before its samples are read.
 */
#include "server.h"

#include "audiolib.h"
#include "benchkit.h"
#include "pulseserver.h"
#include "unitaudioplayer.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using benchkit::Clock;
using benchkit::nowUs;
using benchkit::sampleProcess;
using benchkit::sampleThreads;
// Matches parec's --rate and the rate passed to audioInit; the 441-frame windows below are 10 ms
// at this rate.
constexpr double kRate = 44100;
constexpr int kAudible = 328; // 1 % of full scale; the tones are at half

void sleepSeconds(double s)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// The sink's monitor as it arrives, one channel, with the time of every frame
// on this process' clock: parec's pipe is read as it delivers, and the time
// of frame n is t0 + n / rate, t0 the earliest arrival time less the frames
// received (delivery only ever adds delay). That is when the null sink
// rendered the frame; it renders up to its configured latency ahead of its
// clock, which sinkLatencyUs() gives, so a frame is heard that much later.
class TimedRecorder {
public:
    // If pipe2 fails, nothing is started and fd_ stays -1. The parent closes the pipe's write end
    // so that read() sees end of file once parec exits. The wait for 4410 frames (0.1 s) lets
    // recording run before the caller starts playback.
    TimedRecorder()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // gone with the benchmark
            // parec's standard output becomes the pipe's write end.
            dup2(fds[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 2);
            // Stereo 16-bit little-endian, so each frame is 4 bytes with the left sample in the
            // first 2.
            execlp("parec", "parec", "--device=test.monitor", "--raw", "--format=s16le",
                   "--rate=44100", "--channels=2", "--latency-msec=5", static_cast<char*>(nullptr));
            // Reached only if exec fails; _exit skips the parent's atexit handlers and destructors
            // in this copy of the process.
            _exit(127);
        }
        ::close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] { read(); });
        benchkit::waitUntil([this] { return frames() > 4410; }, std::chrono::seconds(5), {},
                            std::chrono::milliseconds(5));
    }
    ~TimedRecorder() { stop(); }

    // Locked because the reader thread appends to left_ concurrently.
    size_t frames()
    {
        std::lock_guard lock(mutex_);
        return left_.size();
    }

    // parec must end first: its exit closes the pipe, read() then returns 0 and the thread
    // finishes, so the join does not block. A second call, as from the destructor, finds nothing
    // left to join or close.
    void stop()
    {
        pulsetesting::endProcess(pid_, SIGINT);
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    // Call after stop().
    const std::vector<int16_t>& left() const { return left_; }
    // For example, frame 44100 maps to t0Us_ + 1 s.
    double timeUs(size_t frame) const { return t0Us_ + double(frame) * 1e6 / kRate; }
    // Inverse of timeUs, clamped to 0 before t0; for example, t0 + 10 ms gives frame 441.
    size_t frameAt(double us) const { return us <= t0Us_ ? 0 : size_t((us - t0Us_) * kRate / 1e6); }

private:
    void read()
    {
        std::vector<int16_t> buf(4096);
        size_t pending = 0; // bytes of a frame split between reads
        std::vector<char> raw(16384);
        while (true) {
            // Reads after the carried bytes so that a frame split across reads is completed.
            const ssize_t n = ::read(fd_, raw.data() + pending, raw.size() - pending);
            if (n <= 0)
                break;
            // Arrival time of the newest frame in this read; each read gives an upper bound for
            // t0.
            const double at = nowUs();
            const size_t bytes = pending + size_t(n);
            // For example, 2 carried bytes plus 1000 read make 1002, which is 250 whole frames
            // with 2 bytes carried over.
            const size_t whole = bytes / 4;
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < whole; ++i) {
                int16_t l;
                // Only the left sample is kept; the right one is skipped.
                std::memcpy(&l, raw.data() + 4 * i, 2);
                left_.push_back(l);
            }
            // The first half second can come as one burst when parec
            // connects; later deliveries only ever come late.
            if (left_.size() > size_t(kRate / 2))
                t0Us_ = std::min(t0Us_, at - double(left_.size()) * 1e6 / kRate);
            // The 0–3 bytes of an incomplete frame move to the front for the next read.
            pending = bytes - whole * 4;
            std::memmove(raw.data(), raw.data() + whole * 4, pending);
        }
    }

    // -1 until fork succeeds.
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<int16_t> left_;
    // Starts huge so the first std::min replaces it; until more than half a second has arrived,
    // timeUs and frameAt are not meaningful.
    double t0Us_ = 1e300;
};

// The test sink's configured latency, from pactl.
double sinkLatencyUs()
{
    // Takes the number after the first "configured " (11 characters) with atof, read as
    // microseconds; returns 0 if pactl prints no such text.
    const std::string sinks = pulsetesting::capture("pactl list sinks 2>/dev/null");
    const auto at = sinks.find("configured ");
    return at == std::string::npos ? 0 : std::atof(sinks.c_str() + at + 11);
}

// 10 ms windows without sound between the first and the last sound.
size_t silentWindows(const std::vector<int16_t>& pcm, size_t from = 0, size_t to = SIZE_MAX)
{
    // Leading and trailing quiet is trimmed first, so the silence before playback starts and after
    // it ends is not counted.
    to = std::min(to, pcm.size());
    size_t first = from;
    while (first < to && std::abs(pcm[first]) < kAudible)
        ++first;
    size_t last = to;
    while (last > first && std::abs(pcm[last - 1]) < kAudible)
        --last;
    size_t silent = 0;
    // Only whole 441-frame windows are checked; a partial window at the end is ignored.
    for (size_t w = first; w + 441 <= last; w += 441) {
        int peak = 0;
        for (size_t i = w; i < w + 441; ++i)
            peak = std::max(peak, std::abs(int(pcm[i])));
        if (peak < kAudible)
            ++silent;
    }
    return silent;
}

// Span from the first to the last audible sample, gaps included. For example, first at frame 100
// and last at 44199 give 44100 frames, which is 1.0 s. Returns 0 if nothing is audible.
double audibleSeconds(const std::vector<int16_t>& pcm)
{
    const auto first =
        std::find_if(pcm.begin(), pcm.end(), [](int16_t v) { return std::abs(v) >= kAudible; });
    const auto last =
        std::find_if(pcm.rbegin(), pcm.rend(), [](int16_t v) { return std::abs(v) >= kAudible; });
    if (first == pcm.end())
        return 0;
    return double(std::distance(first, last.base())) / kRate;
}

// Busy loops in child processes, one per process.
class Load {
public:
    // Each child spins forever and never reaches push_back. PR_SET_PDEATHSIG kills it if the
    // benchmark dies first.
    explicit Load(int processes)
    {
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long x = 0;
                for (;;)
                    x = x + 1;
            }
            pids_.push_back(pid);
        }
    }
    // SIGKILL, because the children ignore nothing and never exit by themselves.
    ~Load()
    {
        for (pid_t& pid : pids_)
            pulsetesting::endProcess(pid, SIGKILL);
    }

private:
    std::vector<pid_t> pids_;
};

// A CPU value of -1 means not measured; mpg123Plays returns the defaults when mpg123 fails, and
// runServerBench checks this.
struct PlayCost {
    double wall = 0;
    double programCpu = -1;
    double serverCpu = -1;
    size_t silent = 0;
    double heard = 0; // seconds of sound recorded
};

// Microsecond parts are added before dividing; for example, 1 s 600000 µs plus 0 s 500000 µs gives
// 2.1 s.
double rusageSeconds(const rusage& ru)
{
    return double(ru.ru_utime.tv_sec) + double(ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF covers all threads of this process but not its children, so parec and the Load
// processes are excluded.
double selfCpu()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return rusageSeconds(ru);
}

// The end callback. user is the atomic flag passed by libraryPlays; setting it ends the polling
// loop early.
void countEnd(uint32_t, uint32_t, uint32_t, void* user)
{
    static_cast<std::atomic<bool>*>(user)->store(true);
}

// The library in this process plays seconds of file. This thread sleeps
// meanwhile, so the process' CPU is the library's. sdlDriver: play through
// that SDL2 driver (the other candidate output) instead of the client library.
PlayCost libraryPlays(const std::string& file, double seconds, pid_t server, bool record,
                      int loadProcesses, const char* sdlDriver = nullptr)
{
    PlayCost c;
    std::unique_ptr<TimedRecorder> rec;
    // The recorder starts before the load and playback so that the tone's onset is captured.
    if (record)
        rec = std::make_unique<TimedRecorder>();
    Load load(loadProcesses);
    // Set only around audioInit and removed right after, so that later runs use the default
    // output.
    if (sdlDriver)
        setenv("SDL_AUDIODRIVER", sdlDriver, 1);
    audio::audioInit(1, 44100, 0, nullptr, nullptr);
    unsetenv("SDL_AUDIODRIVER");
    const double server0 = sampleProcess(server).runSeconds;
    const double cpu0 = selfCpu();
    const auto t0 = Clock::now();
    const audio::StreamHandle s = audio::audioOpenFile(false, file.c_str(), 0, 0, 0);
    std::atomic<bool> ended{false};
    audio::audioOnEnd(s, audio::SYNC_END_ONCE, 0, &countEnd, &ended);
    audio::audioPlay(s, false);
    // Polls every 50 ms until the end callback fires or the time is up.
    while (!ended && std::chrono::duration<double>(Clock::now() - t0).count() < seconds)
        sleepSeconds(0.05);
    sleepSeconds(0.6); // the server's buffer plays out
    c.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    c.programCpu = selfCpu() - cpu0;
    // The server's CPU over the same window, including the 0.6 s play-out.
    c.serverCpu = sampleProcess(server).runSeconds - server0;
    audio::audioFree(s);
    audio::audioRelease();
    // Stopped only after the stream is freed, so the recording holds the whole tone.
    if (rec) {
        rec->stop();
        c.silent = silentWindows(rec->left());
        c.heard = audibleSeconds(rec->left());
    }
    return c;
}

// `mpg123 -q -o pulse` on the same file, seconds of it.
PlayCost mpg123Plays(const std::string& file, double seconds, pid_t server, bool record,
                     int loadProcesses)
{
    PlayCost c;
    std::unique_ptr<TimedRecorder> rec;
    if (record)
        rec = std::make_unique<TimedRecorder>();
    Load load(loadProcesses);
    // mpg123's -n counts MPEG frames of 1152 samples; for example, 30 s gives ceil(1148.4) = 1149
    // frames.
    const std::string frames = std::to_string(long(std::ceil(seconds * kRate / 1152)));
    const double server0 = sampleProcess(server).runSeconds;
    const auto t0 = Clock::now();
    const double cpu =
        benchkit::runForCpu(MPG123_EXECUTABLE, {"-q", "-o", "pulse", "-n", frames, file}, true);
    // On failure the PlayCost keeps programCpu at -1.
    if (cpu < 0)
        return c;
    c.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    c.programCpu = cpu;
    c.serverCpu = sampleProcess(server).runSeconds - server0;
    if (rec) {
        // Lets the server's buffer play out into the recording before parec is ended.
        sleepSeconds(0.3);
        rec->stop();
        c.silent = silentWindows(rec->left());
        c.heard = audibleSeconds(rec->left());
    }
    return c;
}

struct IdleCost {
    double programCpu = -1; // CPU-s over the window, the measuring thread left out
    double wakeups = -1;    // context switches per second, the same threads
    double serverCpu = -1;
    std::string corked;
};

// Threads of pid other than skip.
std::map<pid_t, benchkit::ThreadSample> threadsOf(pid_t pid, pid_t skip)
{
    // A skip of 0, as passed for other processes, erases nothing, so every thread is counted.
    std::map<pid_t, benchkit::ThreadSample> threads = sampleThreads(pid);
    threads.erase(skip);
    return threads;
}

// CPU and context switches are the difference between thread samples taken before and after the
// sleep.
IdleCost measureIdle(pid_t program, pid_t skipThread, pid_t server, double seconds)
{
    IdleCost c;
    const auto p0 = threadsOf(program, skipThread);
    const double s0 = sampleProcess(server).runSeconds;
    sleepSeconds(seconds);
    const benchkit::ThreadsUse use = benchkit::usedBetween(p0, threadsOf(program, skipThread));
    c.programCpu = use.runSeconds;
    c.wakeups = double(use.contextSwitches) / seconds;
    c.serverCpu = sampleProcess(server).runSeconds - s0;
    const std::string inputs = pulsetesting::capture("pactl list sink-inputs 2>/dev/null");
    // Looks at every sink input on the server. "corked" wins if any input shows it; "no stream"
    // means pactl listed none.
    c.corked = inputs.find("Sink Input") == std::string::npos    ? "no stream"
               : inputs.find("Corked: yes") != std::string::npos ? "corked"
                                                                 : "running";
    return c;
}

// % of a core is CPU-s over the window; for example, 0.05 CPU-s in 5 s is 1.0 %.
void printIdle(const char* what, const IdleCost& c, double seconds)
{
    std::printf("| %s | %.4f | %.3f | %.1f | %.4f | %s |\n", what, c.programCpu,
                c.programCpu / seconds * 100, c.wakeups, c.serverCpu, c.corked.c_str());
}

// The player's playlist for the latency trials.
std::vector<std::string> g_tracks;
// Callbacks for AudioPlayer; g_tracks must be filled before the player is built.
int32_t trackCount()
{
    return int32_t(g_tracks.size());
}
std::string trackPath(int32_t i)
{
    return g_tracks[size_t(i)];
}
// Name and playing-state callbacks the benchmark does not need.
void ignoreName(const std::string&) {}
void ignorePlaying(bool) {}

// First rising edge after frame from whose period is that of 880 Hz (50
// frames) rather than 440 Hz (100 frames).
size_t first880(const std::vector<int16_t>& pcm, size_t from)
{
    // Hysteresis at ±3277: a rising edge counts only after a dip below -3277. Two edges under 75
    // frames apart (between 50 and 100) mark 880 Hz, and the earlier one is returned. For example,
    // edges at 1100 and 1150 return 1100. An edge at frame 0 is treated as none.
    bool low = false;
    size_t lastEdge = 0;
    for (size_t i = from; i < pcm.size(); ++i) {
        if (pcm[i] < -3277)
            low = true;
        else if (low && pcm[i] > 3277) {
            low = false;
            if (lastEdge != 0 && i - lastEdge < 75)
                return lastEdge;
            lastEdge = i;
        }
    }
    return SIZE_MAX;
}

size_t firstAudible(const std::vector<int16_t>& pcm, size_t from)
{
    for (size_t i = from; i < pcm.size(); ++i)
        if (std::abs(pcm[i]) >= kAudible)
            return i;
    return SIZE_MAX;
}

// Start of the first 10 ms without sound at or after from.
size_t silenceFrom(const std::vector<int16_t>& pcm, size_t from)
{
    // Counts consecutive quiet samples and returns the run's start when it reaches 441; for
    // example, quiet from 5000 on returns 5000 at i = 5440.
    size_t quiet = 0;
    for (size_t i = from; i < pcm.size(); ++i) {
        quiet = std::abs(pcm[i]) < kAudible ? quiet + 1 : 0;
        if (quiet == 441)
            return i + 1 - quiet;
    }
    return SIZE_MAX;
}

// A dash row when no trial yielded a figure.
void printLatency(const char* what, std::vector<double> ms)
{
    if (ms.empty()) {
        std::printf("| %s | – | – | – | 0 |\n", what);
        return;
    }
    const auto s = benchkit::summarize(ms);
    std::printf("| %s | %.1f | %.1f | %.1f | %zu |\n", what, s.median, s.p90, s.max, s.count);
}

} // namespace

bool runServerBench(const ServerBenchOptions& o)
{
    if (!pulsetesting::Server::available()) {
        std::printf("  pulseaudio is not installed: skipped\n");
        return false;
    }
    benchkit::TempDir dir("expbord-pulse");
    // The daemon's files go in a temporary directory removed at scope end.
    pulsetesting::Server server(dir.file("pulse"));
    if (!server.start()) {
        std::printf("  private pulseaudio did not start\n");
        return false;
    }
    unsetenv("SDL_AUDIODRIVER"); // the sound server is the output of choice
    const pid_t spid = server.pid();
    bool ok = true;

    std::printf("\n3. Through a private PulseAudio null sink, next to mpg123 -o pulse\n\n");
    std::printf("CPU while playing %.0f s, no load (CPU-s; server = the pulseaudio daemon):\n\n",
                o.cpuSeconds);
    std::printf(
        "| player | program | server | together | ratio to mpg123 |\n|---|---|---|---|---|\n");
    // The runs share one server and run one after another, so each server CPU figure is its own.
    const PlayCost libCpu = libraryPlays(o.minute, o.cpuSeconds, spid, false, 0);
    const PlayCost refCpu = mpg123Plays(o.minute, o.cpuSeconds, spid, false, 0);
    const PlayCost sdlCpu = libraryPlays(o.minute, o.cpuSeconds, spid, false, 0, "pulseaudio");
    const double libSum = libCpu.programCpu + libCpu.serverCpu;
    const double refSum = refCpu.programCpu + refCpu.serverCpu;
    const double sdlSum = sdlCpu.programCpu + sdlCpu.serverCpu;
    std::printf("| library | %.3f | %.3f | %.3f | %.2f |\n", libCpu.programCpu, libCpu.serverCpu,
                libSum, refSum > 0 ? libSum / refSum : 0.0);
    std::printf("| library on SDL2 (its pulseaudio driver) | %.3f | %.3f | %.3f | %.2f |\n",
                sdlCpu.programCpu, sdlCpu.serverCpu, sdlSum, refSum > 0 ? sdlSum / refSum : 0.0);
    std::printf("| mpg123 -o pulse | %.3f | %.3f | %.3f | 1.00 |\n", refCpu.programCpu,
                refCpu.serverCpu, refSum);
    // The result reflects only whether mpg123 ran.
    ok = ok && refCpu.programCpu >= 0;

    std::printf("\nUnder load (3 busy processes), %.0f s of tone recorded at the sink:\n\n",
                o.loadSeconds);
    std::printf("| player | silent 10 ms windows | heard (s) | program CPU-s | server CPU-s |\n"
                "|---|---|---|---|---|\n");
    const PlayCost libLoad = libraryPlays(o.minute, o.loadSeconds, spid, true, 3);
    const PlayCost refLoad = mpg123Plays(o.minute, o.loadSeconds, spid, true, 3);
    const PlayCost sdlLoad = libraryPlays(o.minute, o.loadSeconds, spid, true, 3, "pulseaudio");
    std::printf("| library | %zu | %.2f | %.3f | %.3f |\n", libLoad.silent, libLoad.heard,
                libLoad.programCpu, libLoad.serverCpu);
    std::printf("| library on SDL2 (its pulseaudio driver) | %zu | %.2f | %.3f | %.3f |\n",
                sdlLoad.silent, sdlLoad.heard, sdlLoad.programCpu, sdlLoad.serverCpu);
    std::printf("| mpg123 -o pulse | %zu | %.2f | %.3f | %.3f |\n", refLoad.silent, refLoad.heard,
                refLoad.programCpu, refLoad.serverCpu);

    constexpr double kIdle = 5;
    std::printf("\nIdle for %.0f s (program CPU without the measuring thread; %% of one core):\n\n",
                kIdle);
    std::printf("| state | program CPU-s | %% core | wake-ups/s | server CPU-s | stream |\n"
                "|---|---|---|---|---|---|\n");
    // Measures the server's own threads as the program; the skip of 0 keeps them all.
    printIdle("server alone (no client)", measureIdle(spid, 0, spid, kIdle), kIdle);
    {
        audio::audioInit(1, 44100, 0, nullptr, nullptr);
        const audio::StreamHandle s = audio::audioOpenFile(false, o.minute.c_str(), 0, 0, 0);
        audio::audioPlay(s, false);
        sleepSeconds(2);
        audio::audioPause(s);
        sleepSeconds(2.5); // the output closes
        // gettid() leaves out this thread, which only sleeps while measuring.
        printIdle("library, paused", measureIdle(getpid(), gettid(), spid, kIdle), kIdle);
        audio::audioFree(s);
        sleepSeconds(2.5);
        printIdle("library, stopped", measureIdle(getpid(), gettid(), spid, kIdle), kIdle);
        audio::audioRelease();
    }
    {
        // mpg123's remote control: LOAD, then PAUSE.
        int in[2];
        // With -R, mpg123 takes commands on standard input, here the pipe.
        if (pipe2(in, O_CLOEXEC) == 0) {
            const pid_t pid = fork();
            if (pid == 0) {
                dup2(in[0], 0);
                const int null = ::open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                execl(MPG123_EXECUTABLE, "mpg123", "-R", "-o", "pulse",
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            ::close(in[0]);
            const std::string load = "LOAD " + o.minute + "\n";
            (void)!write(in[1], load.data(), load.size());
            sleepSeconds(2);
            (void)!write(in[1], "PAUSE\n", 6);
            sleepSeconds(2.5);
            // All of mpg123's threads are counted; no skip applies.
            printIdle("mpg123 -R, paused", measureIdle(pid, 0, spid, kIdle), kIdle);
            (void)!write(in[1], "QUIT\n", 5);
            ::close(in[1]);
            // endProcess is given a non-const copy of the pid.
            pid_t p = pid;
            pulsetesting::endProcess(p);
        }
    }

    std::printf("\nLatency at the sink (AudioPlayer; ms from the call to the sound's start or "
                "end in the recording, %d trials):\n\n",
                o.trials);
    std::vector<double> cold, change, pause;
    double renderAheadUs = 0;
    {
        // Track 0 is the 440 Hz tone and track 1 the 880 Hz one, which first880 tells apart.
        g_tracks = {o.tone440, o.tone880};
        TimedRecorder rec;
        // Added to each recorded time to turn the time the sink rendered a frame into the time it
        // is heard.
        renderAheadUs = sinkLatencyUs();
        struct Marks {
            double start, change, pause;
        };
        std::vector<Marks> marks;
        {
            AudioPlayer player(&trackCount, &trackPath, &ignoreName, &ignorePlaying);
            for (int t = 0; t < o.trials; ++t) {
                Marks m{};
                // Trial t waits 13.7 ms longer per index; for example, trial 9 waits 2.623 s.
                sleepSeconds(2.5 + 0.0137 * t); // the output closes when idle
                m.start = nowUs();
                // A cold start from stopped; measured by firstAudible below.
                player.selectTrack(0);
                sleepSeconds(0.7 + 0.0071 * t);
                m.change = nowUs();
                // The switch to 880 Hz, found by first880.
                player.selectTrack(1);
                sleepSeconds(0.7 + 0.0053 * t);
                m.pause = nowUs();
                // Measured by silenceFrom from this mark.
                player.togglePlay();
                sleepSeconds(0.5);
                // Each trial ends stopped, so the next one starts cold again.
                player.stop();
                marks.push_back(m);
                // Runs the player's queued Qt events, since no event loop is running.
                QCoreApplication::processEvents();
            }
        }
        sleepSeconds(0.3);
        rec.stop();
        const auto& pcm = rec.left();
        for (const Marks& m : marks) {
            // Each search starts at its mark's frame. For example, with the mark at t0 + 1 s,
            // sound at frame 44541 (t0 + 1.01 s) and 25 ms render-ahead, the result is 35 ms.
            const size_t a = firstAudible(pcm, rec.frameAt(m.start));
            if (a != SIZE_MAX)
                cold.push_back((rec.timeUs(a) + renderAheadUs - m.start) / 1000);
            const size_t b = first880(pcm, rec.frameAt(m.change));
            if (b != SIZE_MAX)
                change.push_back((rec.timeUs(b) + renderAheadUs - m.change) / 1000);
            const size_t c = silenceFrom(pcm, rec.frameAt(m.pause));
            if (c != SIZE_MAX)
                pause.push_back((rec.timeUs(c) + renderAheadUs - m.pause) / 1000);
        }
    }
    std::printf("Heard = rendered by the null sink + its configured latency (%.1f ms).\n\n",
                renderAheadUs / 1000);
    std::printf("| from the call | median | p90 | max | trials |\n|---|---|---|---|---|\n");
    printLatency("Play with the output closed: first sound", cold);
    printLatency("track change: first sound of the new track", change);
    printLatency("pause: silence", pause);
    return ok;
}
