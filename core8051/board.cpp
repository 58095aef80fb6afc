#include "board.h"

#include <algorithm>

namespace core8051 {

Board::Board() : host_(chip_.usb())
{
    chip_.usb().onPins = [this](int port) { changed(port); };
}

void Board::add(Device& device)
{
    devices_.push_back({&device});
}

void Board::remove(Device& device)
{
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&device](const Wired& w) { return w.device == &device; });
    if (it == devices_.end())
        return;
    devices_.erase(it);
    for (int port = 0; port < 3; ++port)
        drive(device, port, 0, 0); // what it held goes with it
}

void Board::drive(const Device& device, int port, uint8_t mask, uint8_t levels)
{
    if (port < 0 || port > 2)
        return;
    uint8_t combined = 0xFF;
    for (Wired& w : devices_) {
        uint8_t& mine = w.levels[size_t(port)];
        if (w.device == &device)
            mine = uint8_t((mine & ~mask) | (levels & mask));
        combined &= mine;
    }
    if (combined != chip_.usb().driven(port))
        chip_.usb().drive(port, combined);
}

void Board::changed(int port)
{
    // A device that drives pins while it is told of a change is told again
    // afterwards, not from inside its own call.
    if (notifying_) {
        pending_ |= uint8_t(1 << port);
        return;
    }
    notifying_ = true;
    pending_ = uint8_t(1 << port);
    while (pending_) {
        const int p = __builtin_ctz(pending_);
        pending_ &= uint8_t(~(1 << p));
        for (size_t i = 0; i < devices_.size(); ++i)
            devices_[i].device->pinsChanged(*this, p, chip_.now());
    }
    notifying_ = false;
}

std::optional<uint64_t> Board::nextDeviceEvent() const
{
    std::optional<uint64_t> next;
    for (const Wired& w : devices_)
        if (const auto e = w.device->nextEvent())
            next = std::min(next.value_or(*e), *e);
    return next;
}

void Board::runDue()
{
    // Each device due runs once a round; one that stays due waits for the
    // chip to move on.
    for (size_t i = 0; i < devices_.size(); ++i) {
        const auto e = devices_[i].device->nextEvent();
        if (e && *e <= chip_.now())
            devices_[i].device->run(*this, chip_.now());
    }
}

void Board::runUntil(uint64_t until)
{
    while (chip_.now() < until) {
        runDue();
        const uint64_t frameEnd = (frame_ + 1) * Chip::CYCLES_PER_FRAME;
        uint64_t next = std::min(until, frameEnd);
        if (const auto e = nextDeviceEvent(); e && *e > chip_.now())
            next = std::min(next, *e);
        chip_.runUntil(std::max(next, chip_.now() + 1));
        if (chip_.now() >= frameEnd)
            host_.frame(++frame_);
    }
    runDue();
}

} // namespace core8051
