// An emulated EZ-USB board on USB for tests: umockdev presents it to
// unmodified libusb at the usbfs level (the test must run with umockdev's
// preload library), and the virtual board's BoardModel answers its requests,
// so the socket and the USB transport face the same board behaviour.
//
// The emulated board runs both firmwares at once, as the virtual board does:
// a bulk IN read of pipe 0 asking for at most 8 bytes is served as the jog
// unit's control report, a larger one as the player's key read.
#pragma once

#include "boardmodel.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace testsupport {

class UsbBoard {
public:
    struct Options {
        uint16_t vendor = 0x0547; // AN2131 before any firmware runs
        uint16_t product = 0x2131;
        // IDs the board's firmware enumerates with after a download with a
        // release of the reset; none: the board stays as it is.
        std::optional<std::pair<uint16_t, uint16_t>> firmwareIds;
        // How that firmware leaves the bus: before the release's status stage
        // (the release fails with a protocol error), or this long after it,
        // answering as the old device meanwhile.
        bool leaveBeforeStatus = false;
        int leaveAfterMs = 30;
        // How long it is off the bus before it is back under firmwareIds.
        int offBusMs = 300;
        // Vendor request of the LED pattern (the default board protocol).
        uint8_t ledsRequest = 0xB1;
    };

    // Whether umockdev's preload library is in this process.
    static bool available();

    UsbBoard();
    explicit UsbBoard(Options options);
    ~UsbBoard();
    UsbBoard(const UsbBoard&) = delete;
    UsbBoard& operator=(const UsbBoard&) = delete;

    // Runs f on the model under the emulation's lock.
    template <class F> auto with(F&& f)
    {
        std::lock_guard lock(mutex());
        return f(model());
    }

    // The board leaves the bus: requests and pending transfers fail, the
    // device node goes away. plug() brings it back as a new device.
    void unplug();
    void plug();
    // With firmwareIds set, the board leaves the bus by itself after the
    // firmware's release and comes back under those IDs; this waits (up to
    // timeoutMs) until it is back.
    bool waitUntilReenumerated(int timeoutMs);
    // A board that stops answering: requests submitted from now on never
    // complete (a cancel still ends them, as the host controller does).
    void setSilent(bool silent);
    // Sysfs path of the device as it is plugged now.
    std::string sysPath() const;
    int clients() const;

private:
    struct State;
    std::mutex& mutex();
    boardsim::BoardModel& model();
    std::unique_ptr<State> state_;
};

} // namespace testsupport
