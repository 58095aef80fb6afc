// bench_coreboard [SECONDS]: host CPU of a virtual board whose firmware waits
// in a loop (the loopback image: it polls for USB work), paced at the chip's
// clock, first with nothing connected, then with a program's key read pending
// (the player's situation: the host polls an endpoint the firmware leaves
// unarmed). The anchor is the same image on the chip and USB host in this
// process with every instruction stepped: what pacing would cost without
// skipping the turns of waiting loops.
#include "benchkit.h"
#include "chip.h"
#include "unitexpbordlib.h"
#include "usbhost.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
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
    return 0;
}
