// A board around the chip: the USB host on one side, and on the other the
// devices wired to ports A, B and C (a keyboard, a display, shift registers),
// all on the chip's clock. The devices see the pins change as the firmware
// writes them and drive pins of their own, open collector: a pin is low
// when the chip or any device pulls it down.
//
// Runs a frame at a time like the host controller, stopping wherever a
// device has something to do, so devices act at their exact cycle and the
// chip still skips the turns of its waiting loops in between.
#pragma once

#include "chip.h"
#include "usbhost.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace core8051 {

class Board;

// Something on the board wired to the chip's pins.
class Device {
public:
    virtual ~Device() = default;
    // The pins of a port changed (the chip wrote them, or a device drove
    // them); now is the chip's cycle. Read them with board.pins(port).
    virtual void pinsChanged(Board& board, int port, uint64_t now)
    {
        (void)board, (void)port, (void)now;
    }
    // The next cycle at which the device changes something by itself.
    virtual std::optional<uint64_t> nextEvent() const { return std::nullopt; }
    // Called once the chip has reached nextEvent().
    virtual void run(Board& board, uint64_t now) { (void)board, (void)now; }
};

class Board {
public:
    Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Chip& chip() { return chip_; }
    const Chip& chip() const { return chip_; }
    UsbHost& host() { return host_; }
    const UsbHost& host() const { return host_; }

    // The board keeps a pointer; the device must outlive it or be removed.
    void add(Device& device);
    void remove(Device& device);

    // What a device pulls down on a port: bits of mask go to levels (0 =
    // pulled low, 1 = let go); the chip sees the AND of every device's.
    void drive(const Device& device, int port, uint8_t mask, uint8_t levels);
    PortPins pins(int port) const { return chip_.usb().pins(port); }

    // Runs chip, devices and host frames until the chip's clock reaches
    // until. frame() is the last frame the host ran.
    void runUntil(uint64_t until);
    uint64_t frame() const { return frame_; }
    // The next cycle at which a device acts by itself.
    std::optional<uint64_t> nextDeviceEvent() const;

private:
    struct Wired {
        Device* device;
        std::array<uint8_t, 3> levels{0xFF, 0xFF, 0xFF};
    };
    void changed(int port);
    void runDue();

    Chip chip_;
    UsbHost host_;
    std::vector<Wired> devices_;
    uint64_t frame_ = 0;
    bool notifying_ = false;
    uint8_t pending_ = 0; // ports changed while devices were being told
};

} // namespace core8051
