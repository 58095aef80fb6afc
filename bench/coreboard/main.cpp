// bench_coreboard [SECONDS]: host CPU of a virtual board whose firmware waits
// in a loop (the loopback image: it polls for USB work), paced at the chip's
// clock, first with nothing connected, then with a program's key read pending
// (the player's situation: the host polls an endpoint the firmware leaves
// unarmed). The anchor is the same image on the chip and USB host in this
// process with every instruction stepped: what pacing would cost without
// skipping the turns of waiting loops.
//
// Then the boards' own images as the programs use them: the player board's
// with nothing connected and with the player waiting for keys, and the jog
// board's with jog reading its report every 50 ms. Goal: at most 2 % of a
// core for the board.
#include "benchkit.h"
#include "chip.h"
#include "unitexpbordlib.h"
#include "usbhost.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

using namespace benchkit;

namespace {

// Wall seconds the chip and host of this process take for chipSeconds of
// the board's time, and the share of cycles skipped.
double inProcess(const std::vector<uint8_t>& image, double chipSeconds, bool skipping,
                 double& skippedShare)
{
    core8051::Chip chip;
    core8051::UsbHost host(chip.usb());
    chip.setSkipping(skipping);
    chip.core().load(0, image);
    chip.setCpucs(0);
    const uint64_t frames = uint64_t(chipSeconds * 1000);
    uint64_t frame = 0;
    // Past the re-enumeration first, as the process measurement is.
    for (; frame < 2000; ++frame) {
        chip.runUntil((frame + 1) * core8051::Chip::CYCLES_PER_FRAME);
        host.frame(frame + 1);
    }
    bool pending = true;
    host.bulkIn(0x82, 64, 0,
                [&pending](core8051::UsbHost::Status, std::vector<uint8_t>) { pending = false; });
    const uint64_t skipped0 = chip.skippedCycles(), now0 = chip.now();
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t end = frame + frames; frame < end; ++frame) {
        chip.runUntil((frame + 1) * core8051::Chip::CYCLES_PER_FRAME);
        host.frame(frame + 1);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    skippedShare = double(chip.skippedCycles() - skipped0) / double(chip.now() - now0);
    if (!pending || host.state() != core8051::UsbHost::State::Configured)
        std::fprintf(stderr, "warning: the loopback image did not behave as expected\n");
    return wall;
}

struct Use {
    double percent;   // of one core
    double wakesPerS; // context switches
};

Use measure(pid_t pid, int seconds)
{
    const auto before = sampleThreads(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ThreadsUse u = usedBetween(before, sampleThreads(pid));
    return {100.0 * u.runSeconds / seconds, double(u.contextSwitches) / seconds};
}

// The board and, when one runs, the program, over the same seconds.
struct Pair {
    Use board, program;
};

Pair measureBoth(pid_t board, pid_t program, int seconds)
{
    const auto boardBefore = sampleThreads(board);
    const auto programBefore = program > 0 ? sampleThreads(program) : decltype(boardBefore){};
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ThreadsUse b = usedBetween(boardBefore, sampleThreads(board));
    Pair p{{100.0 * b.runSeconds / seconds, double(b.contextSwitches) / seconds}, {-1, -1}};
    if (program > 0) {
        const ThreadsUse u = usedBetween(programBefore, sampleThreads(program));
        p.program = {100.0 * u.runSeconds / seconds, double(u.contextSwitches) / seconds};
    }
    return p;
}

QJsonObject stateOf(const Board& board)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(board.ctl(0, {"state"}))).object();
}

// The boards' own images, each on a daemon of its own: nothing connected,
// then the program on it. Rows of the second table; false when an image or
// a program did not get going.
bool imageRows(const std::string& image, const std::string& program, const char* imageName,
               const char* programName, const char* programDoing, int seconds,
               std::vector<std::pair<std::string, Pair>>& rows)
{
    Board board({0}, {"--firmware", image});
    // Re-enumeration (half a second off the bus) and the display's set-up.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rows.emplace_back(std::string("expbord-sim --firmware ") + imageName + ", nothing connected",
                      measureBoth(board.pid(), -1, seconds));

    TempDir folder("expbord-bench-coreboard");
    Process child(copyProgram(program, folder.path()), {"0"}, headlessEnv(board.dir()));
    // The player waits with its key read pending; jog keeps reading reports.
    const bool going = waitUntil(
        [&] {
            const QJsonObject s = stateOf(board);
            if (s["openHandles"].toInt() < 1)
                return false;
            if (s["pendingReads"].toInt() == 1)
                return true;
            for (const Event& e : board.events(0))
                if (e.op == "bulkread" && e.ok)
                    return true;
            return false;
        },
        std::chrono::seconds(20), {}, std::chrono::milliseconds(50));
    if (!going) {
        std::fprintf(stderr, "%s did not get going on %s\n", programName, imageName);
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rows.emplace_back(std::string("the same with ") + programName + " " + programDoing,
                      measureBoth(board.pid(), child.pid(), seconds));
    child.terminate();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    if (seconds < 1) {
        std::fprintf(stderr, "usage: bench_coreboard [SECONDS >= 1]\n");
        return 2;
    }
    std::ifstream in(USBLOOP_IMAGE ".bix", std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (image.empty()) {
        std::fprintf(stderr, "no loopback image at %s.bix (is sdcc installed?)\n", USBLOOP_IMAGE);
        return 1;
    }

    double skippedShare = 0, stepShare = 0;
    const double chipSeconds = 10;
    const double skipWall = inProcess(image, chipSeconds, true, skippedShare);
    const double stepWall = inProcess(image, chipSeconds, false, stepShare);

    std::unique_ptr<Board> board;
    try {
        board = std::make_unique<Board>(
            std::vector<int>{0}, std::vector<std::string>{"--firmware", USBLOOP_IMAGE ".hex"});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot start expbord-sim: %s\n", e.what());
        return 1;
    }
    // Settle: the firmware re-enumerates (half a second off the bus) and the
    // host enumerates it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Use idle = measure(board->pid(), seconds);

    // As the player does: one handle reads the keys, another aborts.
    BoardHandle h = openBoard("\\\\.\\ezusb-0");
    BoardHandle control = openBoard("\\\\.\\ezusb-0");
    if (h == INVALID_HANDLE_VALUE || control == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the board\n");
        return 1;
    }
    std::thread reader([h] {
        uint8_t buffer[64];
        uint32_t n = 0;
        readBoardKeys(h, buffer, n); // ends with the abort below
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Use reading = measure(board->pid(), seconds);
    abortBoardRead(control);
    reader.join();
    closeBoard(h);
    closeBoard(control);

    std::printf("| situation | CPU (%% of a core) | wake-ups per s |\n|---|---|---|\n");
    std::printf("| expbord-sim --firmware usbloop.hex, nothing connected | %s | %s |\n",
                fixed(idle.percent, 3).c_str(), fixed(idle.wakesPerS, 1).c_str());
    std::printf("| the same with a key read pending on pipe 0 | %s | %s |\n",
                fixed(reading.percent, 3).c_str(), fixed(reading.wakesPerS, 1).c_str());
    std::printf("\nIn this process, %.0f s of the board's time with a key read pending "
                "(chip and USB host only, no pacing):\n\n",
                chipSeconds);
    std::printf("| | wall time (ms) | share of a core at the chip's pace (%%) | cycles skipped "
                "(%%) |\n|---|---|---|---|\n");
    std::printf("| skipping waiting loops | %s | %s | %s |\n", fixed(skipWall * 1e3, 1).c_str(),
                fixed(100 * skipWall / chipSeconds, 3).c_str(),
                fixed(100 * skippedShare, 1).c_str());
    std::printf("| every instruction stepped | %s | %s | %s |\n", fixed(stepWall * 1e3, 1).c_str(),
                fixed(100 * stepWall / chipSeconds, 3).c_str(), fixed(100 * stepShare, 1).c_str());
    std::printf("\npaced board: idle %s %%, key read pending %s %%; stepping everything %s %%\n",
                fixed(idle.percent, 3).c_str(), fixed(reading.percent, 3).c_str(),
                fixed(100 * stepWall / chipSeconds, 3).c_str());
    board.reset();

    if (!std::filesystem::exists(PLAYER_IMAGE ".hex") ||
        !std::filesystem::exists(JOG_IMAGE ".hex")) {
        std::fprintf(stderr, "no board images at %s.hex, %s.hex (is sdcc installed?)\n",
                     PLAYER_IMAGE, JOG_IMAGE);
        return 1;
    }
    std::vector<std::pair<std::string, Pair>> rows;
    bool ok = imageRows(PLAYER_IMAGE ".hex", PLAYER_PROGRAM, "expbord-player.hex", "player",
                        "waiting for keys (its key read pending)", seconds, rows);
    ok = imageRows(JOG_IMAGE ".hex", JOG_PROGRAM, "expbord-jog.hex", "jog",
                   "reading its report every 50 ms", seconds, rows) &&
         ok;
    std::printf("\nThe boards' own images, each on a daemon of its own, over %d s each (goal: "
                "at most 2 %% of a core for the board):\n\n",
                seconds);
    std::printf(
        "| situation | expbord-sim CPU (%% of a core) | wake-ups per s | program CPU (%% of "
        "a core) |\n|---|---|---|---|\n");
    for (const auto& [what, p] : rows)
        std::printf("| %s | %s | %s | %s |\n", what.c_str(), fixed(p.board.percent, 3).c_str(),
                    fixed(p.board.wakesPerS, 1).c_str(),
                    p.program.percent < 0 ? "–" : fixed(p.program.percent, 3).c_str());
    if (rows.size() == 4)
        std::printf("\nboard images: player idle %s %%, player waiting %s %%, jog idle %s %%, "
                    "jog polling %s %%\n",
                    fixed(rows[0].second.board.percent, 3).c_str(),
                    fixed(rows[1].second.board.percent, 3).c_str(),
                    fixed(rows[2].second.board.percent, 3).c_str(),
                    fixed(rows[3].second.board.percent, 3).c_str());
    return ok ? 0 : 1;
}
