// A full-speed USB host towards one emulated chip: the host controller's
// frames and transactions, and the enumeration a host driver stack does when
// the device comes on the bus. Transfers are queued and carried on once a
// frame until the chip answers NAK (it is not ready yet) or they end, so a
// device that polls or is busy shows the latency a real bus would.
#pragma once

#include "usbengine.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace core8051 {

class UsbHost {
public:
    enum class Status {
        Done,
        Stalled,    // the endpoint refused it
        NoResponse, // no answer: not an endpoint of the device, or a bus error
        TimedOut,
        Cancelled,
        Gone, // the device left the bus or was reset meanwhile
    };
    using Done = std::function<void(Status, std::vector<uint8_t>)>;

    struct Endpoint {
        uint8_t address = 0; // bit 7: IN
        uint8_t attributes = 0;
        uint16_t maxPacket = 0;
    };
    enum class State { Detached, Enumerating, Configured, Failed };

    // A host waits this long after the device comes on the bus before it
    // resets and enumerates it (USB's attach debounce).
    static constexpr unsigned DEBOUNCE_FRAMES = 100;
    // An enumeration request that gets no answer in this time fails it.
    static constexpr unsigned ENUMERATION_TIMEOUT_FRAMES = 500;
    // Tries at enumerating a device before the host gives up on it.
    static constexpr int ENUMERATION_TRIES = 3;
    // After a bus reset a device gets this long to recover before the first
    // request (USB's reset recovery time, 10 ms).
    static constexpr unsigned RESET_RECOVERY_FRAMES = 10;

    explicit UsbHost(UsbEngine& usb);

    // One frame: the start of frame, then the enumeration and one turn of
    // every queued transfer. Call once every Chip::CYCLES_PER_FRAME, after the
    // chip ran the frame before. now is in frames.
    void frame(uint64_t now);
    // Whether frames may be left out while the chip waits: nothing queued,
    // nothing to enumerate.
    bool idle() const;
    // The frame at which the host has work of its own: the next one when the
    // last made progress or a transfer was queued since, else an enumeration
    // step, the end of a reset's recovery or a time-out. Nothing when it only
    // waits for the device (every transaction NAKed) or has nothing to do:
    // then only the device, or a new transfer, can change anything.
    std::optional<uint64_t> nextWork() const;

    State state() const { return state_; }
    // The device as enumerated.
    uint16_t vendorId() const { return vendor_; }
    uint16_t productId() const { return product_; }
    // The first interface's endpoints in descriptor order: pipe N is the N-th.
    const std::vector<Endpoint>& pipes() const { return pipes_; }
    // Called when state() changes.
    std::function<void()> onState;

    // Transfers wait until the device is configured. timeoutFrames 0: none.
    // done runs from frame() or cancel(); the returned id names the transfer.
    // An endpoint (the control endpoint too) carries one transfer at a time,
    // in the order queued; the ones behind it wait, their time-outs running.
    int control(std::array<uint8_t, 8> setup, std::vector<uint8_t> data, unsigned timeoutFrames,
                Done done);
    int bulkIn(uint8_t endpoint, size_t length, unsigned timeoutFrames, Done done);
    int bulkOut(uint8_t endpoint, std::vector<uint8_t> data, unsigned timeoutFrames, Done done);
    void cancel(int id);
    // The device lost power or its cable: everything queued ends as Gone, and
    // it is enumerated afresh when it is on the bus again.
    void deviceGone();
    // Every transfer queued on the endpoint (an abort of the pipe).
    void cancelEndpoint(uint8_t endpoint);
    // A port reset, as a driver may ask for: what is queued ends Gone, and
    // at the next frame the device is reset on the bus and enumerated again.
    // Nothing happens while it is off the bus.
    void resetDevice();

private:
    enum class Kind { Control, BulkIn, BulkOut };
    enum class Stage { Setup, Data, Status };
    struct Transfer {
        int id = 0;
        Kind kind = Kind::Control;
        uint8_t endpoint = 0;
        std::array<uint8_t, 8> setup{};
        std::vector<uint8_t> data; // OUT: what to send; IN: what came
        size_t length = 0;         // IN: at most this much
        size_t done = 0;           // OUT: bytes sent
        Stage stage = Stage::Setup;
        std::optional<uint64_t> deadline; // in frames
        bool internal = false;            // the enumeration's own
        Done finished;
    };

    int enqueue(Transfer t, unsigned timeoutFrames, bool internal);
    // Carries t on; true when it ended (status set).
    bool turn(Transfer& t, Status& status);
    bool controlTurn(Transfer& t, Status& status);
    // The next packet of t's data on ep: nothing while the device NAKs, else
    // whether it went (false: the transfer failed, status says why).
    std::optional<bool> sendPacket(Transfer& t, int ep, size_t maxPacket, Status& status);
    void finish(std::deque<Transfer>::iterator it, Status status);
    void failAll(Status status);
    // The bus transactions, noting in busyFrame_ whether anything moved.
    Handshake noted(Handshake h);
    InResult transactIn(int ep);
    Handshake transactOut(int ep, std::span<const uint8_t> data);
    Handshake transactSetup(std::span<const uint8_t, 8> packet);
    // What the host knew of the device goes; its transfers end as Gone.
    void forget();
    void setState(State s);
    void enumerate();
    void enumerationFailed();
    uint16_t maxPacketOf(uint8_t endpoint) const;

    UsbEngine& usb_;
    std::deque<Transfer> queue_;
    State state_ = State::Detached;
    uint64_t now_ = 0;
    uint64_t seenAttachChanges_ = 0;
    bool seenAttached_ = false;
    std::optional<uint64_t> enumerateAt_;
    uint64_t recoveredAt_ = 0; // no request before this frame
    int tries_ = 0;
    int nextId_ = 1;
    bool busyFrame_ = false;
    bool queuedSinceFrame_ = false;
    uint16_t vendor_ = 0, product_ = 0;
    std::vector<Endpoint> pipes_;
};

} // namespace core8051
