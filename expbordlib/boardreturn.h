// Waiting for a board whose firmware was just started. Firmware that
// enumerates anew leaves the bus a moment after the release of the reset and
// comes back as a new device, often under IDs of its own; until it has left,
// the old device still opens, so "it opens again" proves nothing. A board is
// known again by where it is plugged in: the same bus and port path with
// another device address or other IDs.
#pragma once

#include "devicelayer.h"
#include "usbtransport.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace device {

// A board still there under its old address and IDs this long after the
// release is taken to run firmware that does not enumerate anew. Firmware
// that does leaves within a few tens of milliseconds.
inline constexpr std::chrono::milliseconds sameDeviceGrace{1000};
// How often the bus is looked at while waiting.
inline constexpr std::chrono::milliseconds returnPollInterval{50};

struct BoardReturn {
    enum Result {
        Back,       // a new device at the board's port, opened
        Stayed,     // the same device after the grace, opened
        UnknownIds, // a new device at the port under IDs not recognised
        TimedOut,   // nothing usable came within the time
        Cancelled,  // stop() said so
    };
    Result result = TimedOut;
    Handle handle = INVALID_HANDLE_VALUE; // open for Back and Stayed
    std::optional<UsbBoardInfo> found;    // what was at the port at the end
    std::chrono::milliseconds waited{};   // since the release
};

// Waits until the board that was at `before` (usbBoardOf() of the handle the
// image went through, taken before the release) is back, and opens path.
// Without `before` (a virtual board, which keeps its socket) it opens path
// as soon as that works. Gives up timeout after the release; stop is asked
// between looks.
BoardReturn waitForBoard(const std::string& path, const std::optional<UsbBoardInfo>& before,
                         std::chrono::steady_clock::time_point released,
                         std::chrono::milliseconds timeout, const std::function<bool()>& stop = {});

} // namespace device
