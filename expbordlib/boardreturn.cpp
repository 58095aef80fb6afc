/*
 * Waits for a board to come back after its firmware was started, by polling where it is plugged
 * in. samePort() and sameDevice() compare bus and port path, and then address and IDs.
 * waitForBoard() tells a new device at the same port from the old one still there. openAt() makes
 * sure the path opened leads to the expected device.
 */
#include "boardreturn.h"

#include <thread>

namespace device {

namespace {

bool samePort(const UsbBoardInfo& a, const UsbBoardInfo& b)
{
    return a.bus == b.bus && a.ports == b.ports;
}

bool sameDevice(const UsbBoardInfo& a, const UsbBoardInfo& b)
{
    return samePort(a, b) && a.address == b.address && a.id == b.id;
}

// Opens path and keeps the handle only when it reaches the device expected.
Handle openAt(const std::string& path, const std::optional<UsbBoardInfo>& expected)
{
    Handle handle = openDevice(path.c_str());
    if (handle == INVALID_HANDLE_VALUE || !expected)
        return handle;
    const std::optional<UsbBoardInfo> opened = usbBoardOf(handle);
    if (opened && sameDevice(*opened, *expected))
        return handle;
    // Board N is another board now (ours is not back yet, others moved up).
    closeDevice(handle);
    return INVALID_HANDLE_VALUE;
}

} // namespace

BoardReturn waitForBoard(const std::string& path, const std::optional<UsbBoardInfo>& before,
                         std::chrono::steady_clock::time_point released,
                         std::chrono::milliseconds timeout, const std::function<bool()>& stop)
{
    using namespace std::chrono;
    BoardReturn r;
    for (;;) {
        const auto now = steady_clock::now();
        // waited counts from the release, not from this call, so time spent before the call comes
        // off the timeout.
        r.waited = duration_cast<milliseconds>(now - released);
        if (stop && stop()) {
            r.result = BoardReturn::Cancelled;
            return r;
        }
        if (!before) {
            r.handle = openAt(path, std::nullopt);
            if (r.handle != INVALID_HANDLE_VALUE) {
                r.result = BoardReturn::Back;
                return r;
            }
        } else {
            bool recognised = false;
            // usbDeviceAt() also reports whether the device's IDs are recognised; only a renewed
            // device is judged by that.
            r.found = usbDeviceAt(before->bus, before->ports, recognised);
            if (r.found) {
                const bool renewed = !sameDevice(*r.found, *before);
                if (renewed && !recognised) {
                    r.result = BoardReturn::UnknownIds;
                    return r;
                }
                // At the end of the time a board that is there is used,
                // even before the grace is over.
                if (renewed || r.waited >= sameDeviceGrace || r.waited >= timeout) {
                    r.handle = openAt(path, r.found);
                    if (r.handle != INVALID_HANDLE_VALUE) {
                        r.result = renewed ? BoardReturn::Back : BoardReturn::Stayed;
                        return r;
                    }
                }
            }
        }
        // The last look, including its open attempt, comes before this check, so a board found at
        // the final poll is still used.
        if (r.waited >= timeout) {
            r.result = BoardReturn::TimedOut;
            return r;
        }
        // The sleep is cut so the final poll lands just past the timeout: with timeout 1000 ms and
        // 980 ms waited, it sleeps 21 ms instead of 50.
        std::this_thread::sleep_for(
            std::min<milliseconds>(returnPollInterval, timeout - r.waited + milliseconds(1)));
    }
}

} // namespace device
