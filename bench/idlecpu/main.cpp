// CPU use of the player while it waits: window shown, board open, key read
// pending, no track playing. Next to it, in the same run: an empty Qt Widgets
// window (the anchor), the jog program (which polls every 50 ms, so it is
// never idle) and the virtual board serving the player.
//
//   bench_idlecpu [SECONDS]      default 30, after 3 s to settle
//
// CPU time as the run time of all threads from /proc/PID/task/*/schedstat (to
// the nanosecond; /proc/PID/stat counts in ticks of 10 ms, too coarse for an
// idle program), wake-ups as their context switches from .../status.
#include "benchkit.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <thread>

using namespace benchkit;

namespace {

struct Measured {
    const char* name;
    pid_t pid;
    std::map<pid_t, ThreadSample> before = {}, after = {};
    long rssKb = 0;
    ThreadsUse use() const { return usedBetween(before, after); }
};

int run(int seconds)
{
    // The player and jog each on a daemon of their own, so the player's board
    // shows what serving an idle program costs.
    Board playerBoard({0});
    Board jogBoard({0});
    TempDir folder("expbord-bench-player");
    const std::string program = copyProgram(PLAYER_PROGRAM, folder.path());

    Process player(program, {"0"}, headlessEnv(playerBoard.dir()));
    Process jog(JOG_PROGRAM, {"0"}, headlessEnv(jogBoard.dir()));
    Process empty(EMPTY_WINDOW_PROGRAM, {"--stay"}, headlessEnv(folder.path()), true);
    const bool ready = waitUntil(
        [&] {
            const QJsonObject s =
                QJsonDocument::fromJson(QByteArray::fromStdString(playerBoard.ctl(0, {"state"})))
                    .object();
            return s["openHandles"].toInt() == 2 && s["pendingReads"].toInt() == 1;
        },
        std::chrono::seconds(15), {}, std::chrono::milliseconds(20));
    if (!ready || empty.waitForByte(15000) < 0) {
        std::fprintf(stderr, "the programs did not get going\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::vector<Measured> all = {{"player (waiting for keys)", player.pid()},
                                 {"empty Qt window (anchor)", empty.pid()},
                                 {"jog (polls every 50 ms)", jog.pid()},
                                 {"the player's expbord-sim", playerBoard.pid()}};
    for (Measured& m : all)
        m.before = sampleThreads(m.pid);
    const double t0 = nowUs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = (nowUs() - t0) / 1e6;
    for (Measured& m : all) {
        m.after = sampleThreads(m.pid);
        m.rssKb = sampleProcess(m.pid).rssKb;
    }
    const bool alive = player.running() && jog.running() && empty.running();
    player.terminate();
    jog.terminate();
    empty.terminate();
    if (!alive) {
        std::fprintf(stderr, "a program ended during the measurement\n");
        return 1;
    }

    std::printf("CPU use at rest over %.1f s (after 3 s of warm-up): run time of all threads "
                "from /proc/PID/task/*/schedstat,\nswitches = voluntary and involuntary "
                "context switches of all threads.\n\n",
                wall);
    std::printf("| program | CPU-s | CPU-ms per minute | %% of one core | switches/s | "
                "RSS (MB) |\n");
    std::printf("|---|---|---|---|---|---|\n");
    int ended = 0;
    for (const Measured& m : all) {
        const ThreadsUse u = m.use();
        ended += u.endedThreads;
        std::printf("| %s | %s | %s | %s | %s | %s |\n", m.name, fixed(u.runSeconds, 3).c_str(),
                    fixed(u.runSeconds / wall * 60e3, 1).c_str(),
                    fixed(u.runSeconds / wall * 100, 3).c_str(),
                    fixed(double(u.contextSwitches) / wall, 1).c_str(),
                    fixed(double(m.rssKb) / 1024, 1).c_str());
    }
    if (ended > 0)
        std::printf("\n%d thread(s) ended during the measurement (Qt's idle pool threads end "
                    "after 30 s); their run time after the first sample is not counted.\n",
                    ended);
    std::printf("\nThe player's threads:\n\n");
    std::printf("| thread | CPU-ms per minute | switches/s |\n");
    std::printf("|---|---|---|\n");
    for (const auto& [tid, after] : all[0].after) {
        const auto before = all[0].before.find(tid);
        const ThreadSample b = before != all[0].before.end() ? before->second : ThreadSample{};
        std::printf("| %s (%d) | %s | %s |\n", after.name.c_str(), int(tid),
                    fixed((after.runSeconds - b.runSeconds) / wall * 60e3, 1).c_str(),
                    fixed(double(after.contextSwitches - b.contextSwitches) / wall, 1).c_str());
    }
    const double p = all[0].use().runSeconds;
    const double e = all[1].use().runSeconds;
    if (e > 0)
        std::printf("\nratio player / empty window: %.2f\n", p / e);
    else
        std::printf("\nratio player / empty window: undefined, the empty window did not run during "
                    "the whole measurement (0 ns); player %.1f CPU-ms per minute\n",
                    p / wall * 60e3);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 2;
    }
    try {
        return run(seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
