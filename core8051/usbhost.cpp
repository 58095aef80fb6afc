/*
 * Drives one emulated USB device from the host side, one step per frame() call. control(),
 * bulkIn() and bulkOut() wrap requests in Transfer records on queue_. frame() gives the first
 * transfer of each endpoint one turn through the UsbEngine, keeps a NAKed transfer for the next
 * frame and runs callbacks after the walk. An attach change counted by the engine starts a
 * debounce and then enumerate(), which chains internal control requests, each queued by the
 * previous one's callback, and ends by filling pipes_ and entering Configured. The busy flags,
 * enumerateAt_, recoveredAt_ and the deadlines feed nextWork().
 */
#include "usbhost.h"

#include <algorithm>
#include <utility>

namespace core8051 {

namespace {

// Transactions one transfer may have in a frame: about what a full-speed
// frame carries in 64-byte packets.
constexpr int TRANSACTIONS_PER_FRAME = 19;
// The address the host gives the device.
constexpr uint8_t DEVICE_ADDRESS = 2;

// Reads the setup packet's wLength, little-endian in bytes 6 and 7: {.., 18, 0} gives 18, {..,
// 0x00, 0x01} gives 256.
constexpr uint16_t lengthOf(const std::array<uint8_t, 8>& setup)
{
    return uint16_t(setup[6] | setup[7] << 8);
}

} // namespace

UsbHost::UsbHost(UsbEngine& usb) : usb_(usb) {}

int UsbHost::enqueue(Transfer t, unsigned timeoutFrames, bool internal)
{
    t.id = nextId_++;
    t.internal = internal;
    // A timeout of 0 leaves the deadline empty, so the transfer never times out.
    if (timeoutFrames > 0)
        t.deadline = now_ + timeoutFrames;
    queue_.push_back(std::move(t));
    // Makes nextWork() ask for the next frame, since a transfer not yet tried may make progress.
    queuedSinceFrame_ = true;
    return queue_.back().id;
}

int UsbHost::control(std::array<uint8_t, 8> setup, std::vector<uint8_t> data,
                     unsigned timeoutFrames, Done done)
{
    Transfer t;
    t.kind = Kind::Control;
    t.setup = setup;
    // Bit 7 of bmRequestType set means device-to-host: any data passed is ignored and up to
    // wLength bytes are read instead.
    if (setup[0] & 0x80)
        t.length = lengthOf(setup);
    else
        t.data = std::move(data);
    t.finished = std::move(done);
    return enqueue(std::move(t), timeoutFrames, false);
}

int UsbHost::bulkIn(uint8_t endpoint, size_t length, unsigned timeoutFrames, Done done)
{
    Transfer t;
    t.kind = Kind::BulkIn;
    // IN addresses keep bit 7 set and OUT addresses drop it, so IN and OUT of one number are
    // separate entries in frame()'s endpointTaken and pipes_ lookups. cancelEndpoint() needs the
    // address in this same form.
    t.endpoint = uint8_t(endpoint | 0x80);
    t.length = length;
    t.finished = std::move(done);
    return enqueue(std::move(t), timeoutFrames, false);
}

int UsbHost::bulkOut(uint8_t endpoint, std::vector<uint8_t> data, unsigned timeoutFrames, Done done)
{
    Transfer t;
    t.kind = Kind::BulkOut;
    t.endpoint = uint8_t(endpoint & 0x0F);
    t.data = std::move(data);
    t.finished = std::move(done);
    return enqueue(std::move(t), timeoutFrames, false);
}

void UsbHost::cancel(int id)
{
    auto it =
        std::find_if(queue_.begin(), queue_.end(), [id](const Transfer& t) { return t.id == id; });
    if (it == queue_.end())
        return;
    // The transfer leaves the queue before its callback runs, so the callback may queue or cancel
    // others.
    Transfer t = std::move(*it);
    queue_.erase(it);
    if (t.finished)
        t.finished(Status::Cancelled, {});
}

void UsbHost::cancelEndpoint(uint8_t endpoint)
{
    // Ids are gathered first because cancel() erases from queue_ and runs callbacks that may
    // change it.
    std::vector<int> ids;
    for (const Transfer& t : queue_)
        if (!t.internal && t.kind != Kind::Control && t.endpoint == endpoint)
            ids.push_back(t.id);
    for (int id : ids)
        cancel(id);
}

void UsbHost::forget()
{
    // Internal enumeration transfers are dropped without their callbacks, so a pending step cannot
    // report a failure.
    failAll(Status::Gone);
    pipes_.clear();
    vendor_ = product_ = 0;
    tries_ = 0;
}

void UsbHost::deviceGone()
{
    // Syncing the attach count keeps frame() from handling this change again. If the device is
    // still attached, frame()'s second condition, attached while Detached with nothing pending,
    // enumerates it afresh after the debounce.
    seenAttachChanges_ = usb_.attachChanges();
    forget();
    enumerateAt_.reset();
    setState(State::Detached);
}

void UsbHost::resetDevice()
{
    if (!usb_.attached())
        return;
    forget();
    // Due at the current frame, so the next frame() starts the enumeration without a debounce.
    enumerateAt_ = now_;
    setState(State::Enumerating);
}

bool UsbHost::idle() const
{
    return queue_.empty() && !enumerateAt_;
}

void UsbHost::setState(State s)
{
    if (s == state_)
        return;
    state_ = s;
    if (onState)
        onState();
}

void UsbHost::failAll(Status status)
{
    std::deque<Transfer> failed;
    // The queue is emptied before any callback runs, so transfers the callbacks queue land in the
    // fresh queue and are not failed with the rest.
    failed.swap(queue_);
    for (Transfer& t : failed)
        if (!t.internal && t.finished)
            t.finished(status, {});
}

uint16_t UsbHost::maxPacketOf(uint8_t endpoint) const
{
    // Uses the wMaxPacketSize from the configuration descriptor, capped at MAX_PACKET. An unknown
    // endpoint, or one reporting 0, gets MAX_PACKET.
    for (const Endpoint& e : pipes_)
        if (e.address == endpoint && e.maxPacket > 0)
            return std::min<uint16_t>(e.maxPacket, MAX_PACKET);
    return MAX_PACKET;
}

Handshake UsbHost::noted(Handshake h)
{
    // A NAK changes nothing on either side; anything else is progress.
    if (h != Handshake::Nak)
        busyFrame_ = true;
    return h;
}

InResult UsbHost::transactIn(int ep)
{
    InResult r = usb_.in(ep);
    noted(r.handshake);
    return r;
}

Handshake UsbHost::transactOut(int ep, std::span<const uint8_t> data)
{
    return noted(usb_.out(ep, data));
}

Handshake UsbHost::transactSetup(std::span<const uint8_t, 8> packet)
{
    return noted(usb_.setup(packet));
}

std::optional<uint64_t> UsbHost::nextWork() const
{
    // A transfer not yet tried has not been NAKed either.
    if (busyFrame_ || queuedSinceFrame_)
        return now_ + 1;
    std::optional<uint64_t> next = enumerateAt_;
    // Keeps the earliest frame seen. With enumerateAt_ 150 and a deadline at 120, next becomes
    // 120.
    auto consider = [&next](uint64_t frame) { next = std::min(next.value_or(frame), frame); };
    // The reset recovery only matters while something waits for it, and only while it lies ahead.
    if (!queue_.empty() && recoveredAt_ > now_)
        consider(recoveredAt_);
    for (const Transfer& t : queue_)
        if (t.deadline)
            consider(*t.deadline);
    return next;
}

void UsbHost::frame(uint64_t now)
{
    now_ = now;
    busyFrame_ = false;
    queuedSinceFrame_ = false;
    const bool attached = usb_.attached();
    // A changed attach count means the device came or went. The second case re-enumerates a device
    // that is on the bus while the host holds it Detached with no enumeration pending.
    if (usb_.attachChanges() != seenAttachChanges_ ||
        (attached && state_ == State::Detached && !enumerateAt_)) {
        // The device left (perhaps to come back as another): what it was
        // asked is lost with it. What was queued while no device was there
        // waits for the one that comes.
        seenAttachChanges_ = usb_.attachChanges();
        if (state_ != State::Detached)
            forget();
        enumerateAt_.reset();
        if (attached)
            enumerateAt_ = now + DEBOUNCE_FRAMES;
        setState(attached ? State::Enumerating : State::Detached);
        busyFrame_ = true;
    }
    // While detached nothing is served and no deadline is checked, so queued transfers neither run
    // nor time out.
    if (!attached)
        return;
    usb_.startOfFrame();
    if (enumerateAt_ && now >= *enumerateAt_) {
        enumerateAt_.reset();
        // enumerate() queues its first request here, but recoveredAt_ holds it back for
        // RESET_RECOVERY_FRAMES: a reset at 140 lets it run from 150.
        enumerate();
        busyFrame_ = true;
    }

    // One turn each, the first queued on each endpoint only; callbacks run
    // after the walk, as they may queue more.
    std::vector<std::pair<Transfer, Status>> ended;
    // Indexed by endpoint address, so 0x01 OUT and 0x81 IN are separate pipes.
    std::array<bool, 256> endpointTaken{};
    for (auto it = queue_.begin(); it != queue_.end();) {
        Status status = Status::Done;
        bool over = false;
        // Both directions of the control endpoint are one pipe.
        bool& taken = endpointTaken[it->kind == Kind::Control ? 0 : it->endpoint];
        // Time-outs apply to every queued transfer, including ones waiting behind another on their
        // endpoint.
        if (it->deadline && now >= *it->deadline) {
            status = Status::TimedOut;
            over = true;
        } else if (!taken && now >= recoveredAt_ && (it->internal || state_ == State::Configured)) {
            taken = true;
            over = turn(*it, status);
        }
        if (over) {
            ended.emplace_back(std::move(*it), status);
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    if (!ended.empty())
        busyFrame_ = true;
    for (auto& [t, status] : ended)
        if (t.finished)
            t.finished(status, status == Status::Done ? std::move(t.data) : std::vector<uint8_t>{});
}

bool UsbHost::turn(Transfer& t, Status& status)
{
    if (t.kind == Kind::Control)
        return controlTurn(t, status);
    // The engine takes the endpoint number alone; the direction comes from which transaction is
    // called.
    const int ep = t.endpoint & 0x0F;
    const size_t maxPacket = maxPacketOf(t.endpoint);
    // A transfer that moves TRANSACTIONS_PER_FRAME packets without ending returns false below and
    // goes on next frame.
    for (int n = 0; n < TRANSACTIONS_PER_FRAME; ++n) {
        if (t.kind == Kind::BulkIn) {
            InResult r = transactIn(ep);
            if (r.handshake == Handshake::Nak)
                return false;
            if (r.handshake != Handshake::Ack) {
                status = r.handshake == Handshake::Stall ? Status::Stalled : Status::NoResponse;
                return true;
            }
            // With length 100 and 64-byte packets, receiving 64 and then another 64 would make
            // 128, so the transfer fails.
            if (t.data.size() + r.data.size() > t.length) {
                // More than asked for: the device babbles, the transfer fails.
                status = Status::NoResponse;
                return true;
            }
            t.data.insert(t.data.end(), r.data.begin(), r.data.end());
            // A short packet or a full buffer ends the read. With length 100: 64 bytes continue,
            // then 36 (< 64) ends at 100. With length 128, two 64-byte packets end on the length
            // alone, without a zero-length packet.
            if (r.data.size() < maxPacket || t.data.size() == t.length) {
                status = Status::Done;
                return true;
            }
        } else {
            const auto sent = sendPacket(t, ep, maxPacket, status);
            if (!sent)
                return false;
            if (!*sent)
                return true;
            // Empty data sends one zero-length packet and then ends here, since 0 >= 0.
            if (t.done >= t.data.size()) {
                status = Status::Done;
                return true;
            }
        }
    }
    return false;
}

std::optional<bool> UsbHost::sendPacket(Transfer& t, int ep, size_t maxPacket, Status& status)
{
    // A NAK leaves done unchanged, so the same bytes are offered again next time.
    const size_t chunk = std::min(maxPacket, t.data.size() - t.done);
    const Handshake h = transactOut(ep, std::span<const uint8_t>(t.data).subspan(t.done, chunk));
    if (h == Handshake::Nak)
        return std::nullopt;
    if (h != Handshake::Ack) {
        status = h == Handshake::Stall ? Status::Stalled : Status::NoResponse;
        return false;
    }
    t.done += chunk;
    return true;
}

bool UsbHost::controlTurn(Transfer& t, Status& status)
{
    // t.stage lives in the Transfer, so a control transfer NAKed in its data or status stage
    // resumes there next frame.
    const bool deviceToHost = t.setup[0] & 0x80;
    for (int n = 0; n < TRANSACTIONS_PER_FRAME; ++n) {
        switch (t.stage) {
        case Stage::Setup:
            // Any answer to SETUP other than ACK, a STALL included, ends the transfer as
            // NoResponse.
            if (transactSetup(t.setup) != Handshake::Ack) {
                status = Status::NoResponse;
                return true;
            }
            // A request with wLength 0 goes straight to the status stage.
            t.stage = lengthOf(t.setup) > 0 ? Stage::Data : Stage::Status;
            break;
        case Stage::Data:
            if (deviceToHost) {
                InResult r = transactIn(0);
                if (r.handshake == Handshake::Nak)
                    return false;
                if (r.handshake != Handshake::Ack) {
                    status = r.handshake == Handshake::Stall ? Status::Stalled : Status::NoResponse;
                    return true;
                }
                // room cannot underflow: the stage moves on once data.size() reaches length. Bytes
                // past wLength are dropped instead of failing the transfer as bulk IN does.
                const size_t room = t.length - t.data.size();
                t.data.insert(t.data.end(), r.data.begin(),
                              r.data.begin() + long(std::min(room, r.data.size())));
                // On the control endpoint a packet shorter than MAX_PACKET ends the data stage,
                // whatever pipes_ says.
                if (r.data.size() < MAX_PACKET || t.data.size() >= t.length)
                    t.stage = Stage::Status;
            } else {
                const auto sent = sendPacket(t, 0, MAX_PACKET, status);
                if (!sent)
                    return false;
                if (!*sent)
                    return true;
                if (t.done >= t.data.size())
                    t.stage = Stage::Status;
            }
            break;
        case Stage::Status: {
            // The status stage runs opposite to the data: a zero-length OUT after a device-to-host
            // request, an IN otherwise.
            const Handshake h = deviceToHost ? transactOut(0, {}) : transactIn(0).handshake;
            if (h == Handshake::Nak)
                return false;
            status = h == Handshake::Ack     ? Status::Done
                     : h == Handshake::Stall ? Status::Stalled
                                             : Status::NoResponse;
            return true;
        }
        }
    }
    return false;
}

// ------------------------------------------------------------- enumeration

void UsbHost::enumerationFailed()
{
    // tries_ is reset only by forget(), so with ENUMERATION_TRIES 3 the first two failures retry
    // 10 frames later and the third gives up.
    if (++tries_ < ENUMERATION_TRIES)
        enumerateAt_ = now_ + 10;
    else
        setState(State::Failed);
}

void UsbHost::enumerate()
{
    usb_.busReset();
    // Every request, enumeration included, waits until recoveredAt_. frame() holds back even
    // transfers already queued.
    recoveredAt_ = now_ + RESET_RECOVERY_FRAMES;
    pipes_.clear();
    setState(State::Enumerating);
    // Each step queues one internal control request with the enumeration time-out. On Done it
    // passes the data to then, which queues the next step, and any other status goes to
    // enumerationFailed(). step is captured by copy, so the nested callbacks can chain after
    // enumerate() returns.
    auto step = [this](std::array<uint8_t, 8> setup, auto then) {
        Transfer t;
        t.kind = Kind::Control;
        t.setup = setup;
        t.length = (setup[0] & 0x80) ? lengthOf(setup) : 0;
        t.finished = [this, then](Status s, std::vector<uint8_t> data) {
            if (s != Status::Done)
                enumerationFailed();
            else
                then(std::move(data));
        };
        enqueue(std::move(t), ENUMERATION_TIMEOUT_FRAMES, true);
    };
    // USB GET_DESCRIPTOR for the 18-byte device descriptor; byte 1 must be its type, 1.
    step({0x80, 6, 0, 1, 0, 0, 18, 0}, [this, step](std::vector<uint8_t> device) {
        if (device.size() < 18 || device[1] != 1)
            return enumerationFailed();
        // idVendor and idProduct, little-endian at offsets 8 and 10.
        vendor_ = uint16_t(device[8] | device[9] << 8);
        product_ = uint16_t(device[10] | device[11] << 8);
        // SET_ADDRESS, giving the device DEVICE_ADDRESS.
        step({0x00, 5, DEVICE_ADDRESS, 0, 0, 0, 0, 0}, [this, step](std::vector<uint8_t>) {
            // First the 9-byte configuration descriptor header, only for wTotalLength at bytes 2
            // and 3, so the next request can ask for the whole configuration.
            step({0x80, 6, 0, 2, 0, 0, 9, 0}, [this, step](std::vector<uint8_t> head) {
                if (head.size() < 9 || head[1] != 2)
                    return enumerationFailed();
                const uint8_t total[2] = {head[2], head[3]};
                step({0x80, 6, 0, 2, 0, 0, total[0], total[1]}, [this, step](
                                                                    std::vector<uint8_t> config) {
                    if (config.size() < 9)
                        return enumerationFailed();
                    // Interface 0, alternate setting 0: its endpoints are the pipes.
                    std::vector<Endpoint> pipes;
                    bool inFirst = false;
                    // Walks the descriptors by their bLength. A length under 2 stops the walk,
                    // which would otherwise loop on a zero length. Each field read is
                    // bounds-checked against the data received.
                    for (size_t i = 0; i + 1 < config.size() && config[i] >= 2; i += config[i]) {
                        const uint8_t type = config[i + 1];
                        // An interface descriptor (type 4) sets inFirst only for interface 0,
                        // alternate 0. Later endpoint descriptors (type 5) are kept only while it
                        // holds.
                        if (type == 4 && i + 3 < config.size())
                            inFirst = config[i + 2] == 0 && config[i + 3] == 0;
                        else if (type == 5 && inFirst && i + 5 < config.size())
                            pipes.push_back({config[i + 2], config[i + 3],
                                             uint16_t(config[i + 4] | config[i + 5] << 8)});
                    }
                    // bConfigurationValue, sent next with SET_CONFIGURATION.
                    const uint8_t value = config[5];
                    step({0x00, 9, value, 0, 0, 0, 0, 0}, [this, pipes](std::vector<uint8_t>) {
                        // pipes_ is filled only once the device accepts the configuration;
                        // Configured then lets user transfers through.
                        pipes_ = pipes;
                        setState(State::Configured);
                    });
                });
            });
        });
    });
}

} // namespace core8051
