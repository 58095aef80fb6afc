// Round-trip latency of setBoardLeds (a vendor control request) and of
// readBoardControls (a bulk IN read of pipe 0) through the USB transport and
// an emulated AN21xx: median and 99th percentile in microseconds.
//
//   bench_usblatency [CALLS]      (default 5000)
//
// Runs itself again under umockdev's preload library when it is not loaded.
#include "benchkit.h"
#include "unitexpbordlib.h"
#include "usbboard.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <vector>

namespace {

bool measure(const char* name, long calls, const std::function<bool(long)>& call)
{
    for (long i = 0; i < 200; ++i)
        call(i);
    std::vector<double> us;
    us.reserve(size_t(calls));
    long failed = 0;
    for (long i = 0; i < calls; ++i) {
        double t0 = benchkit::nowUs();
        failed += !call(i);
        us.push_back(benchkit::nowUs() - t0);
    }
    benchkit::Summary s = benchkit::summarize(us);
    std::printf("%s: %ld calls, %ld failed\n", name, calls, failed);
    std::printf("  round trip (us): median %.1f  p99 %.1f  min %.1f  max %.1f\n", s.median, s.p99,
                s.min, s.max);
    return failed == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!testsupport::UsbBoard::available()) {
        setenv("LD_PRELOAD", UMOCKDEV_PRELOAD, 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    long calls = argc > 1 ? std::atol(argv[1]) : 5000;
    if (calls <= 0) {
        std::fprintf(stderr, "usage: %s [CALLS]\n", argv[0]);
        return 2;
    }
    setenv("EXPBORD_TRANSPORT", "usb", 1);
    testsupport::UsbBoard board;
    board.with([](auto& m) { return m.setControlReport({1, 2, 3, 4, 5, 6, 7, 8}); });
    BoardHandle h = openBoard("\\\\.\\ezusb-0");
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the emulated board\n");
        return 1;
    }
    bool ok = measure("setBoardLeds", calls, [&](long i) { return setBoardLeds(h, uint8_t(i)); });
    ok &= measure("readBoardControls", calls, [&](long) {
        uint8_t keys[3], l, r, k6, k7;
        int8_t shuttle;
        return readBoardControls(h, keys, shuttle, l, r, k6, k7);
    });
    closeBoard(h);
    return ok ? 0 : 1;
}
