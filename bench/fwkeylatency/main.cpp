// From key to LED flash as a player board running its own firmware would
// show it: the keyboard starting the key's frame on the pins to the LEDs
// turning on on port A's pins, both at the chip's cycle, so the figure is on
// the board's clock and not the host scheduler's.
//
//   bench_fwkeylatency [KEYS] [--interval MS] [--hold MS] [--built-in-median US]
//
// Default 400 keys, one every 150 ms (moved on by a share of a USB frame
// each, so that they meet the frames at every phase): "A" (1C) and
// Backspace (66) in turn, so the typed text stays short, each released (F0
// and the code) --hold ms (default 40) after it was pressed, as a typist's
// key. The player switches its flash off 100 ms after a key, so the next key
// finds the LEDs off and its flash changes the pins.
//
// The floor: one PS/2 byte at the keyboard model's clock, one USB frame (the
// firmware arms the byte, the host's next frame takes it) and the built-in
// board's median key to flash (--built-in-median, from bench_keylatency's run
// before this one): the player's own part, which no board can take away.
#include "benchkit.h"
#include "chip.h"
#include "ps2keyboard.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

using namespace benchkit;

namespace {

constexpr double CYCLES_PER_US = double(core8051::Chip::CYCLES_PER_SECOND) / 1e6;

struct Latencies {
    std::vector<double> us; // frame start → LEDs FF, board time
    long keys = 0;          // make codes seen on the pins
    long unanswered = 0;    // no FF before the next make code
};

// A make code is a frame whose byte follows no F0 (the break prefix); its
// answer is the first change of the LEDs to FF after it.
Latencies pair(const std::vector<Event>& events)
{
    Latencies l;
    double start = -1;
    bool answered = true;
    std::string previous;
    for (const Event& e : events) {
        if (e.op == "ps2frame") {
            if (e.bytes != "F0" && previous != "F0") {
                if (!answered)
                    ++l.unanswered;
                start = e.cycle;
                answered = false;
                ++l.keys;
            }
            previous = e.bytes;
        } else if (e.op == "ledpins" && e.pattern == "FF" && !answered && e.cycle >= start) {
            answered = true;
            l.us.push_back((e.cycle - start) / CYCLES_PER_US);
        }
    }
    if (!answered)
        ++l.unanswered;
    return l;
}

bool waitForPendingRead(const Board& board)
{
    return waitUntil(
        [&] {
            const QJsonObject s =
                QJsonDocument::fromJson(QByteArray::fromStdString(board.ctl(0, {"state"})))
                    .object();
            return s["openHandles"].toInt() == 2 && s["pendingReads"].toInt() == 1;
        },
        std::chrono::seconds(20), {}, std::chrono::milliseconds(10));
}

// The interval is a whole number of USB frames, so every key would meet the
// frames at the same phase and the figures would depend on the run's one
// phase: each key is moved on by a share of a frame (389/1000, which visits
// every phase in steps of a microsecond before it repeats).
std::chrono::microseconds phaseShift(long key)
{
    return std::chrono::microseconds(key * 389 % 1000);
}

void pressKeys(const Board& board, long keys, int intervalMs, int holdMs)
{
    const auto start = Clock::now();
    const auto interval = std::chrono::milliseconds(intervalMs);
    for (long i = 0; i < keys; ++i) {
        const auto at = start + interval * i + phaseShift(i);
        std::this_thread::sleep_until(at);
        const std::string code = i % 2 == 0 ? "1C" : "66";
        board.ctl(0, {"keys", code});
        std::this_thread::sleep_until(at + std::chrono::milliseconds(holdMs));
        board.ctl(0, {"keys", "F0", code});
    }
    std::this_thread::sleep_until(start + interval * keys);
}

int run(long keys, int intervalMs, int holdMs, double builtInMedian)
{
    Board board({0}, {"--firmware", PLAYER_IMAGE ".hex"});
    TempDir folder("expbord-bench-fwplayer");
    const std::string program = copyProgram(PLAYER_PROGRAM, folder.path());
    Process player(program, {"0"}, headlessEnv(board.dir()));
    // The firmware re-enumerates first; then the player opens its two handles.
    if (!waitForPendingRead(board)) {
        player.terminate();
        std::fprintf(stderr, "the player never got to reading its keys\n");
        return 1;
    }
    pressKeys(board, 10, intervalMs, holdMs);
    const long since = board.lastSeq(0);
    const ProcessSample playerBefore = sampleProcess(player.pid());
    const ProcessSample boardBefore = sampleProcess(board.pid());
    const auto t0 = Clock::now();
    pressKeys(board, keys, intervalMs, holdMs);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double playerCpu = sampleProcess(player.pid()).runSeconds - playerBefore.runSeconds;
    const double boardCpu = sampleProcess(board.pid()).runSeconds - boardBefore.runSeconds;
    // The last flash and its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Latencies l = pair(board.events(0, since));
    player.terminate();

    std::printf("Key press to LED flash on a board running the player board's firmware "
                "(`expbord-sim --firmware expbord-player.hex`):\n%ld keys, every %d ms (plus a "
                "share of a USB frame, spread over its phases) \"1C\" or \"66\" pressed and "
                "released\n%d ms later (\"F0 1C\" / \"F0 66\").\n",
                keys, intervalMs, holdMs);
    std::printf("Start: the keyboard starts the make code's frame on the pins (ps2frame "
                "event); end: port A's pins turn the LEDs FF (ledpins\nevent). Both at the "
                "chip's cycle (%.0f MHz): time as the board sees it.\n\n",
                double(core8051::Chip::CYCLES_PER_SECOND) / 1e6);
    std::printf("| measurement | n | min (µs) | median (µs) | p90 (µs) | p99 (µs) | max (µs) |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    const Summary s = summarize(l.us);
    std::printf("| firmware board: key frame → LEDs FF | %zu | %s | %s | %s | %s | %s |\n", s.count,
                fixed(s.min, 0).c_str(), fixed(s.median, 0).c_str(), fixed(s.p90, 0).c_str(),
                fixed(s.p99, 0).c_str(), fixed(s.max, 0).c_str());
    std::printf("\n");

    const unsigned hz = boarddev::Ps2Keyboard::DEFAULT_CLOCK_HZ;
    const double byteUs = 11 * 1e6 / hz;
    const double frameUs = 1000;
    if (builtInMedian > 0) {
        const double floor = byteUs + frameUs + builtInMedian;
        std::printf("floor: one PS/2 byte (11 bits at the keyboard model's default %.1f kHz) "
                    "%.0f µs + one USB frame %.0f µs + built-in board median %.0f µs = %.0f µs\n",
                    hz / 1e3, byteUs, frameUs, builtInMedian, floor);
        if (s.count)
            std::printf("ratio to the floor: median %.2f, p99 %.2f\n", s.median / floor,
                        s.p99 / floor);
    } else {
        std::printf("floor: one PS/2 byte (11 bits at the keyboard model's default %.1f kHz) "
                    "%.0f µs + one USB frame %.0f µs + the built-in board's median (not given: "
                    "--built-in-median)\n",
                    hz / 1e3, byteUs, frameUs);
    }
    std::printf("keys without a flash: %ld of %ld (make codes on the pins: %ld)\n",
                l.unanswered + std::max(0L, keys - l.keys), keys, l.keys);
    std::printf("CPU during the %.1f s of keys: player %.3f CPU-s, expbord-sim %.3f CPU-s "
                "(%.2f %% of a core)\n",
                seconds, playerCpu, boardCpu, 100 * boardCpu / seconds);
    return l.keys == keys && l.unanswered == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    long keys = 400;
    int intervalMs = 150, holdMs = 40;
    double builtInMedian = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--interval") == 0 && i + 1 < argc)
            intervalMs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--hold") == 0 && i + 1 < argc)
            holdMs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--built-in-median") == 0 && i + 1 < argc)
            builtInMedian = std::atof(argv[++i]);
        else
            keys = std::atol(argv[i]);
    }
    if (keys <= 0 || intervalMs <= 0 || holdMs <= 0 || holdMs >= intervalMs) {
        std::fprintf(stderr,
                     "usage: %s [KEYS] [--interval MS] [--hold MS] [--built-in-median US]\n",
                     argv[0]);
        return 2;
    }
    try {
        return run(keys, intervalMs, holdMs, builtInMedian);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
