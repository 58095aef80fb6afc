// Start-up time of the player to its window shown, next to an empty Qt Widgets
// window started the same way on the same machine.
//
//   bench_startup [RUNS] [--platform NAME]
//
// RUNS defaults to 20, after one unmeasured run of each. NAME is the Qt
// platform, offscreen by default; xcb measures on the X display of $DISPLAY,
// the way a user sees it (bench/run starts a private Xvfb for it).
//
// Measured from outside, the programs unchanged: the clock starts just before
// the spawn. Two points are taken. Shown: the first pass of the event loop
// after show(); in the player the queued start of the key thread, whose first
// read completes at once on a key block queued beforehand and is logged by the
// virtual board; in the empty window a queued call that writes "1" to a pipe.
// Painted: in the player the handling of that key (its leds FF write), whose
// hand-over reaches the event loop only after the pass that exposes and paints
// the window; in the empty window its first paintEvent, which writes "2". The
// board's clock is tied to this program's by the open request with the
// shortest round trip.
#include "benchkit.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace benchkit;

namespace {

struct PlayerRun {
    double windowOpen = -1; // the window's board handle opened (construction under way)
    double threadOpen = -1; // the key thread's handle opened (end of FormCreate)
    double firstRead = -1;  // the event loop runs the thread: the window has been shown
    double firstFlash = -1; // the queued key handled: leds FF
    double shutdown = -1;   // SIGTERM to the process' end (playlist save included)
};

std::map<std::string, std::string> programEnv(const std::string& deviceDir,
                                              const std::string& platform)
{
    std::map<std::string, std::string> env = headlessEnv(deviceDir);
    env["QT_QPA_PLATFORM"] = platform;
    return env;
}

std::optional<PlayerRun> runPlayer(const Board& board, double offsetUs, const std::string& program,
                                   const std::string& platform)
{
    const long since = board.lastSeq(0);
    board.ctl(0, {"keys", "1C", "F0", "1C"});
    Process p(program, {"0"}, programEnv(board.dir(), platform));
    PlayerRun r;
    auto ms = [&](const Event& e) { return (e.tUs + offsetUs - p.startedUs()) / 1000.0; };
    const bool seen = waitUntil(
        [&] {
            int opens = 0;
            for (const Event& e : board.events(0, since)) {
                if (e.op == "open" && e.ok && ++opens == 1)
                    r.windowOpen = ms(e);
                else if (e.op == "open" && e.ok && opens == 2)
                    r.threadOpen = ms(e);
                else if (e.op == "read" && e.ok && r.firstRead < 0)
                    r.firstRead = ms(e);
                else if (e.op == "leds" && e.pattern == "FF" && r.firstFlash < 0)
                    r.firstFlash = ms(e);
            }
            return r.firstFlash >= 0 || !p.running();
        },
        // The times come from the log; rare polls keep the CPU for the start-up.
        std::chrono::seconds(20), {}, std::chrono::milliseconds(25));
    if (!seen || r.firstRead < 0 || r.firstFlash < 0) {
        std::fprintf(stderr, "player: no first read or flash seen\n");
        return std::nullopt;
    }
    const double term = nowUs();
    const int status = p.terminate(10000);
    r.shutdown = (nowUs() - term) / 1000.0;
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "player did not end normally (status %d)\n", status);
        return std::nullopt;
    }
    return r;
}

struct EmptyRun {
    double shown = -1;   // the event loop's first pass, the window shown
    double painted = -1; // its first paint
    double exit = -1;    // from the paint to the end
};

std::optional<EmptyRun> runEmpty(const std::string& deviceDir, const std::string& platform,
                                 bool label)
{
    std::vector<std::string> args;
    if (label)
        args.push_back("--label");
    Process p(EMPTY_WINDOW_PROGRAM, args, programEnv(deviceDir, platform), true);
    EmptyRun r;
    const double shown = p.waitForByte(20000);
    const double painted = p.waitForByte(20000);
    if (shown < 0 || painted < 0) {
        std::fprintf(stderr, "empty window: two bytes not received\n");
        return std::nullopt;
    }
    r.shown = (shown - p.startedUs()) / 1000.0;
    r.painted = (painted - p.startedUs()) / 1000.0;
    const int status = p.wait(10000);
    r.exit = (nowUs() - painted) / 1000.0;
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return r;
}

void row(const char* what, const std::vector<double>& ms)
{
    const Summary s = summarize(ms);
    std::printf("| %s | %zu | %s | %s | %s | %s |\n", what, s.count, fixed(s.min, 1).c_str(),
                fixed(s.median, 1).c_str(), fixed(s.p90, 1).c_str(), fixed(s.max, 1).c_str());
}

int run(int runs, const std::string& platform)
{
    Board board({0});
    TempDir folder("expbord-bench-player");
    const std::string program = copyProgram(PLAYER_PROGRAM, folder.path());
    const double offset = board.clockOffsetUs(0);

    std::vector<double> windowOpen, threadOpen, firstRead, firstFlash, shutdown, empty, emptyPaint,
        emptyExit, label, labelPaint;
    // The first run of each fills the caches; it is not counted.
    for (int i = -1; i < runs; ++i) {
        const std::optional<PlayerRun> p = runPlayer(board, offset, program, platform);
        const std::optional<EmptyRun> e = runEmpty(board.dir(), platform, false);
        const std::optional<EmptyRun> l = runEmpty(board.dir(), platform, true);
        if (!p || !e || !l)
            return 1;
        if (i < 0)
            continue;
        windowOpen.push_back(p->windowOpen);
        threadOpen.push_back(p->threadOpen);
        firstRead.push_back(p->firstRead);
        firstFlash.push_back(p->firstFlash);
        shutdown.push_back(p->shutdown);
        empty.push_back(e->shown);
        emptyPaint.push_back(e->painted);
        emptyExit.push_back(e->exit);
        label.push_back(l->shown);
        labelPaint.push_back(l->painted);
    }

    std::printf(
        "Start-up time to a shown window, started %d times taking turns (Qt platform %s), after "
        "an uncounted first time.\n",
        runs, platform.c_str());
    std::printf("Measured from just before the spawn. Shown = first pass of the event loop after "
                "show():\nplayer: the key thread's first read (event log of the virtual "
                "board); empty window: a call queued\nbeforehand that writes a byte to a pipe. "
                "Painted: player: the key queued beforehand\nhandled (leds FF), "
                "which only comes after the pass with the first painting; empty window: the first "
                "paintEvent.\n\n");
    std::printf("| measurement | n | min (ms) | median (ms) | p90 (ms) | max (ms) |\n");
    std::printf("|---|---|---|---|---|---|\n");
    row("empty Qt window: start → event loop, window shown", empty);
    row("empty Qt window: start → first paintEvent", emptyPaint);
    row("Qt window with one label: start → event loop, window shown", label);
    row("Qt window with one label: start → first paintEvent", labelPaint);
    row("player: start → open of the window's board handle", windowOpen);
    row("player: start → open of the key thread's handle", threadOpen);
    row("player: start → event loop, window shown (first read)", firstRead);
    row("player: start → first key handled (leds FF)", firstFlash);
    row("player: SIGTERM → end (shutdown, saving player.m3u)", shutdown);
    row("empty Qt window: first paintEvent → end (quit)", emptyExit);
    std::printf("\nratio player / empty window (median): to shown window %.2f, "
                "to painted window (leds FF / paintEvent) %.2f\n",
                summarize(firstRead).median / summarize(empty).median,
                summarize(firstFlash).median / summarize(emptyPaint).median);
    std::printf("ratio player / window with one label (median): to shown window %.2f, "
                "to painted window %.2f\n",
                summarize(firstRead).median / summarize(label).median,
                summarize(firstFlash).median / summarize(labelPaint).median);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 20;
    std::string platform = "offscreen";
    bool usage = false;
    for (int i = 1; i < argc && !usage; ++i) {
        const std::string a = argv[i];
        if (a == "--platform" && i + 1 < argc)
            platform = argv[++i];
        else if (!a.empty() && a[0] != '-')
            usage = (runs = std::atoi(a.c_str())) <= 0;
        else
            usage = true;
    }
    if (usage) {
        std::fprintf(stderr, "usage: %s [TIMES] [--platform NAME]\n", argv[0]);
        return 2;
    }
    try {
        return run(runs, platform);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
