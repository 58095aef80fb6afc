// An emulated EZ-USB board on USB for tests: umockdev presents it to
// unmodified libusb at the usbfs level (the test must run with umockdev's
// preload library), and the virtual board's BoardModel answers its requests,
// so the socket and the USB transport face the same board behaviour.
//
// The emulated board runs both firmwares at once, as the virtual board does:
// a bulk IN read of pipe 0 asking for at most 8 bytes is served as the jog
// unit's control report, a larger one as the player's key read.
//
// With Options::firmware the device is instead the emulated chip running that
// image, with the parts its board has on the pins: libusb sees what the
// firmware enumerated as, and every URB is a transfer of the chip's USB host.
#pragma once

#include "board.h"
#include "boardmodel.h"
#include "hd44780.h"
#include "jogencoder.h"
#include "ps2keyboard.h"
#include "shiftregisters.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
        // An image (Intel HEX, else raw from address 0) that the chip runs
        // from power-on, as from a boot EEPROM. The board comes on the bus
        // once the firmware has enumerated; the options above then do not
        // apply. Empty: the built-in board behaviour.
        std::string firmware;
    };

    // A URB the firmware's device completed, as the program got it.
    struct CoreTransfer {
        bool control = false;
        uint8_t endpoint = 0;           // the URB's endpoint address
        std::array<uint8_t, 8> setup{}; // control transfers
        std::vector<uint8_t> data;      // IN: what came; OUT: what was sent
        int status = 0;                 // 0, -EPIPE, -ENOENT, ...
    };

    // The port's outputs (OUTx where OEx drives), each time they change.
    class OutputWatch : public core8051::Device {
    public:
        explicit OutputWatch(int port) : port_(port) {}
        const std::vector<uint8_t>& seen() const { return seen_; }
        void pinsChanged(core8051::Board& board, int port, uint64_t now) override;

    private:
        int port_;
        std::vector<uint8_t> seen_;
    };

    // The board around the chip that runs Options::firmware. The parts that
    // the image's IDs ask for are on the pins (docs/board.md): the player
    // board's keyboard and display, or the jog board's chains and wheel.
    struct FirmwareBoard {
        core8051::Board board;
        boarddev::Ps2Keyboard keyboard;
        boarddev::Hd44780Display display;
        boarddev::KeyChain keyChain;
        boarddev::LedChain ledChain;
        boarddev::JogEncoder encoder;
        OutputWatch portA{0}; // the player board's LEDs
        std::vector<CoreTransfer> transfers;
        // Display line 0..3 without its trailing blanks.
        std::string line(int n) const;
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

    // Runs f on the firmware's board (Options::firmware) under the lock,
    // run up to the present first; what f changes or queues is acted on at
    // once.
    template <class F> auto withFirmware(F&& f)
    {
        std::lock_guard lock(mutex());
        struct Wake {
            UsbBoard* board;
            ~Wake() { board->wakeFirmware(); }
        } wake{this};
        return f(firmwareNow());
    }

    // The board leaves the bus: requests and pending transfers fail, the
    // device node goes away. plug() brings it back as a new device. (With
    // Options::firmware the chip runs on meanwhile, as with its own supply.)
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
    // Whether the device node is there (with Options::firmware: once the
    // firmware enumerated, which the constructor waits for).
    bool present() const;
    // URBs on the endpoint that programs submitted and that have not ended.
    int pendingUrbs(uint8_t endpoint) const;

private:
    struct State;
    std::mutex& mutex();
    boardsim::BoardModel& model();
    FirmwareBoard& firmwareNow();
    void wakeFirmware();
    std::unique_ptr<State> state_;
};

} // namespace testsupport
