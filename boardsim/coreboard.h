// A virtual board whose answers come from firmware: the emulated EZ-USB chip
// runs what was downloaded, paced to its own clock against the monotonic
// clock, and the board's requests reach it as the general-purpose driver
// would send them over a full-speed bus (the README's "on USB" table). It
// sleeps while the firmware waits, so an idle board costs next to nothing.
//
// Runs on the thread of the Qt event loop that made it, like the server. Its
// header names no Qt type: it reaches code that includes glib, whose
// `signals` Qt's keywords would break.
#pragma once

#include "board.h"
#include "boardids.h"
#include "hd44780.h"
#include "jogencoder.h"
#include "ps2keyboard.h"
#include "shiftregisters.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace boardsim {

class CoreBoard {
public:
    using Done = std::function<void(bool ok, std::vector<uint8_t> data)>;
    using Clock = std::chrono::steady_clock;

    // Requests the driver gives a time-out (the README's 1 s) and the display
    // pipe and LED request of the board's firmware.
    static constexpr unsigned REQUEST_TIMEOUT_FRAMES = 1000;
    static constexpr uint32_t DISPLAY_PIPE = 2;
    static constexpr uint8_t LEDS_REQUEST = EXPBORD_LEDS_REQUEST;
    // Behind by more than this (a suspended or overloaded host), the board's
    // clock slips instead of racing to catch up.
    static constexpr uint64_t MAX_CATCH_UP_CYCLES = core8051::Chip::CYCLES_PER_SECOND / 5;
    // How often an idle board still runs, for the window's view of the chip.
    static constexpr uint64_t REFRESH_CYCLES = core8051::Chip::CYCLES_PER_SECOND / 10;

    CoreBoard();
    ~CoreBoard();
    CoreBoard(const CoreBoard&) = delete;
    CoreBoard& operator=(const CoreBoard&) = delete;

    // What the board's EEPROM holds: the chip loads it and starts it at every
    // power-on, as an AN21xx does from a boot EEPROM. Empty: the chip comes up
    // held, as the bare chip does, and waits for a download.
    void setBootImage(std::vector<uint8_t> image, std::string name);
    // Plugging in powers the chip up; unplugging loses everything it held.
    void powerOn();
    void powerOff();
    bool powered() const { return powered_; }

    // --- The driver's requests; done runs later, from the event loop (or at
    // once when the request cannot be sent). Each returns an id for cancel().
    int anchorDownload(uint16_t address, std::vector<uint8_t> data, Done done);
    // A key read waits without a time-out (wait = true) until data comes, an
    // abort or a cancel.
    int bulkRead(uint32_t pipe, size_t length, bool wait, Done done);
    int bulkWrite(uint32_t pipe, std::vector<uint8_t> data, Done done);
    int vendorOut(uint8_t request, uint16_t value, Done done);
    void abortPipe(uint32_t pipe);
    // Whether the device, configured, has pipe n (in either direction).
    bool hasPipe(uint32_t n) const
    {
        return host_.state() == core8051::UsbHost::State::Configured && n < host_.pipes().size();
    }
    void cancel(int id);
    // The name a downloaded image is shown with.
    void setImageName(std::string name) { imageName_ = std::move(name); }

    // --- The board around the chip: which parts are wired to its pins
    // (docs/board.md). A board keeps its parts whatever runs on it: the
    // kind is set before power-on (setKind), or follows the boot image (the
    // player board's keyboard and display for an image whose device
    // descriptor names 0547:7E50, the jog board's key chain, LED chain and
    // wheel for 0547:7E51, nothing for any other or none). A download runs
    // on the same parts.
    enum class Kind { Unknown, Player, Jog };
    void setKind(std::optional<Kind> kind) { hardware_ = kind; }
    static constexpr uint16_t BOARD_VENDOR = EXPBORD_VENDOR_ID;
    static constexpr uint16_t PLAYER_PRODUCT = EXPBORD_PLAYER_PRODUCT_ID;
    static constexpr uint16_t JOG_PRODUCT = EXPBORD_JOG_PRODUCT_ID;
    static Kind kindOfImage(std::span<const uint8_t> memory);
    Kind kind() const { return kind_; }
    // The player board: key bytes pressed on the keyboard one after the
    // other, as fast as it sends them (false when the
    // board is not a player board), the display's fields (lines 1, 2, and
    // 3 and 4 together, trailing blanks removed) and the LEDs on port A.
    bool typeKeys(std::span<const uint8_t> bytes);
    std::function<void(uint8_t)> onKeyDropped;
    // Timing marks of the player board, at the chip's cycle: the keyboard
    // starts a byte's frame; the LEDs change on port A. They come while the
    // chip runs, so they must not call back into the board.
    std::function<void(uint8_t byte, uint64_t cycle)> onKeyFrame;
    std::function<void(uint8_t leds, uint64_t cycle)> onLedsChanged;
    // The firmware did what the chip does not promise (core8051/chiprules.h).
    // Comes while the chip runs, like the timing marks.
    std::function<void(const core8051::ChipFault&)> onChipFault;
    std::string displayField(int field) const;
    uint8_t playerLeds() const;
    // The jog unit: the keys and shuttle as the report's bytes (0, 1, 2, 3,
    // 6 and 7 count; 4 and 5 are the wheel's), steps of the wheel (positive
    // to the right), and the 16 LEDs as [flags, leds].
    void setJogInputs(const std::array<uint8_t, 8>& report);
    void turnJog(int steps);
    std::array<uint8_t, 2> jogLeds() const { return ledChain_.outputs(); }
    // Steps turned that the wheel has not made on its pins yet.
    int jogStepsLeft() const { return int(encoder_.pendingLeft()); }
    int jogStepsRight() const { return int(encoder_.pendingRight()); }

    // --- State for the window and `ctl state`.
    bool running() const { return powered_ && !chip_.held(); }
    uint8_t cpucs() const { return chip_.usb().cpucs(); }
    const std::string& imageName() const { return imageName_; }
    // Instructions a second of the board's time, over the last second.
    double instructionRate() const { return rate_; }
    core8051::PortPins pins(int port) const { return chip_.usb().pins(port); }
    core8051::UsbHost::State usbState() const { return host_.state(); }
    // The chip's state as a USB device: "detached" (no power, or off the
    // bus), "default" (reset, no address yet), "addressed" or "configured".
    // The host here never suspends the bus, so never "suspended".
    const char* deviceState() const;
    // Configured by the host: what the driver needs to serve the device.
    // After a download restarts the 8051 the old configuration does not
    // count until the firmware has left the bus and come back, or has stayed
    // on it for RESTART_GRACE_CYCLES (firmware that does not enumerate anew),
    // as a host sees the device go and come.
    bool enumerated() const;
    static constexpr uint64_t RESTART_GRACE_CYCLES = core8051::Chip::CYCLES_PER_SECOND;
    const core8051::Chip& chip() const { return chip_; }
    // Chip faults since the board was last powered on, and the latest.
    uint64_t chipFaults() const { return chip_.faults(); }
    const std::optional<core8051::ChipFault>& lastChipFault() const { return lastFault_; }
    // The board around the chip, for the devices wired to its pins.
    core8051::Board& board() { return board_; }
    // Called when what the state shows may have changed (at most every
    // frame the board runs).
    std::function<void()> onChange;

    // Runs the board up to now (then at its pace from the event loop).
    void catchUp();
    // Runs the board to a cycle of its own clock, which from this moment on
    // counts on from there, and schedules its next run: for a test that
    // steps the board through a frame however slowly this process runs.
    void stepTo(uint64_t cycle);

    // The chip's cycles in a span of time (whole ones), and the time the
    // cycles take (rounded up), for any span the board may run.
    static uint64_t cyclesIn(std::chrono::nanoseconds span);
    static std::chrono::nanoseconds spanOf(uint64_t cycles);
    // The chip's cycle at which the board next runs by itself.
    uint64_t nextWake() const { return nextWake_; }

private:
    void wake();
    void runTo(uint64_t target);
    // Wires the board's parts.
    void rewire();
    void schedule();
    // Powered, on the bus and configured by the host.
    bool configured() const;
    int failNow(Done done);
    uint64_t cyclesAt(Clock::time_point t) const;
    // When the board's clock reaches cycle.
    Clock::time_point timeOf(uint64_t cycle) const;
    const core8051::UsbHost::Endpoint* pipe(uint32_t n, bool in) const;

    struct Timer;
    // Port A as the player board's LEDs see it.
    class LedWatch : public core8051::Device {
    public:
        explicit LedWatch(CoreBoard& board) : board_(board) {}
        void reset(uint8_t leds) { leds_ = leds; }
        void pinsChanged(core8051::Board& board, int port, uint64_t now) override;

    private:
        CoreBoard& board_;
        uint8_t leds_ = 0;
    };

    core8051::Board board_;
    core8051::Chip& chip_ = board_.chip();
    core8051::UsbHost& host_ = board_.host();
    std::unique_ptr<Timer> timer_;
    boarddev::Ps2Keyboard keyboard_;
    boarddev::Hd44780Display display_;
    boarddev::KeyChain keyChain_;
    boarddev::LedChain ledChain_;
    boarddev::JogEncoder encoder_;
    LedWatch ledWatch_{*this};
    Kind kind_ = Kind::Unknown;
    std::optional<Kind> hardware_; // set by setKind(), else from the boot image
    std::optional<core8051::ChipFault> lastFault_;
    // The chip's cycle and attachment count when a download last released
    // the 8051.
    std::optional<uint64_t> releasedAt_;
    uint64_t attachAtRelease_ = 0;
    bool powered_ = false;
    bool waking_ = false;
    std::vector<uint8_t> bootImage_;
    std::string bootName_;
    std::string imageName_;
    // The board's clock: chip cycle epochCycles_ was at epoch_.
    Clock::time_point epoch_;
    uint64_t epochCycles_ = 0;
    uint64_t notified_ = 0;
    uint64_t nextWake_ = 0;
    // The host frame last run when a device last acted.
    std::optional<uint64_t> deviceFrame_;
    // For the instruction rate.
    uint64_t rateCycles_ = 0, rateInstructions_ = 0;
    double rate_ = 0;
};

} // namespace boardsim
