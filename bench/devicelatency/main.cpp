// Round-trip latency of setBoardLeds through the socket transport and the
// virtual board: median and 99th percentile in microseconds.
//
//   bench_devicelatency [CALLS]      (default 10000)
//
// Uses the board 0 served in $EXPBORD_DEVICE_DIR when there is one, else
// starts its own expbord-sim.
#include "benchkit.h"
#include "unitexpbordlib.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

int main(int argc, char** argv)
{
    // std::atol gives 0 for text that is not a number, so such an argument ends with the usage
    // message and exit code 2, just like zero or a negative count.
    long calls = argc > 1 ? std::atol(argv[1]) : 10000;
    if (calls <= 0) {
        std::fprintf(stderr, "usage: %s [COUNT]\n", argv[0]);
        return 2;
    }
    std::unique_ptr<benchkit::Board> sim;
    const char* given = std::getenv("EXPBORD_DEVICE_DIR");
    struct stat st {};
    // The given directory is used only if it is non-empty and already holds ezusb-0. Otherwise
    // this program starts its own board, which it keeps until main returns.
    bool useGiven = given && *given && ::stat((std::string(given) + "/ezusb-0").c_str(), &st) == 0;
    if (!useGiven) {
        try {
            sim = std::make_unique<benchkit::Board>();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot start expbord-sim: %s\n", e.what());
            return 1;
        }
    }
    std::printf("board: %s/ezusb-0 (%s)\n", useGiven ? given : sim->dir().c_str(),
                useGiven ? "given" : "own expbord-sim");

    BoardHandle h = openBoard("\\\\.\\ezusb-0");
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the board\n");
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    // 200 untimed calls come first, so that start-up costs stay out of the samples.
    for (int i = 0; i < 200; ++i)
        setBoardLeds(h, uint8_t(i));
    std::vector<double> us;
    us.reserve(size_t(calls));
    long failed = 0;
    auto start = Clock::now();
    for (long i = 0; i < calls; ++i) {
        auto t0 = Clock::now();
        // The LED byte wraps every 256 calls, so consecutive calls always write different
        // patterns.
        bool ok = setBoardLeds(h, uint8_t(i));
        auto t1 = Clock::now();
        failed += !ok;
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    // The rate covers the whole loop, clock reads and push_back included, not only the timed
    // calls.
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    closeBoard(h);

    std::sort(us.begin(), us.end());
    // The index is floor(q·n), clamped to n−1. For n = 10000, p99 reads index 9900 and the median
    // reads index 5000, the upper of the two middle values.
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
    std::printf("setBoardLeds: %ld calls, %ld failed, %.0f per second\n", calls, failed,
                double(calls) / total);
    std::printf("round trip (us): median %.1f  p99 %.1f  min %.1f  max %.1f\n", at(0.5), at(0.99),
                us.front(), us.back());
    return failed == 0 ? 0 : 1;
}
