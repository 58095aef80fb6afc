#include "boardmodel.h"
#include "boardmessages.h"
#include "ezusb.h"

#include <QCryptographicHash>

#include <algorithm>
#include <chrono>

namespace boardsim {

namespace {

uint32_t pipeOf(const std::vector<uint8_t>& in)
{
    return wire::getU32(in.data());
}

} // namespace

std::string toHex(const uint8_t* bytes, size_t length)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        s += hex[bytes[i] >> 4];
        s += hex[bytes[i] & 15];
    }
    return s;
}

std::string sha256Hex(const uint8_t* bytes, size_t length)
{
    QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char*>(bytes), qsizetype(length)),
        QCryptographicHash::Sha256);
    return toHex(reinterpret_cast<const uint8_t*>(digest.constData()), size_t(digest.size()));
}

bool inBoardMemory(uint32_t address, size_t length)
{
    if (length == 0)
        return address <= 0xFFFF;
    for (const ezusb::MemoryRegion& r : ezusb::ANCHOR_REGIONS)
        if (address >= r.first && address <= r.last && length - 1 <= size_t(r.last - address))
            return true;
    return false;
}

BoardModel::BoardModel(Clock clock) : log_(std::move(clock)) {}

// ---------------------------------------------------------------- driver side

bool BoardModel::live(int handle) const
{
    auto it = handles_.find(handle);
    return plugged_ && it != handles_.end() && it->second.generation == generation_;
}

int BoardModel::openHandles() const
{
    if (!plugged_)
        return 0;
    return int(std::count_if(handles_.begin(), handles_.end(),
                             [this](const auto& h) { return h.second.generation == generation_; }));
}

Event BoardModel::event(int handle, Op op)
{
    Event e;
    e.handle = handle;
    e.op = op;
    return e;
}

bool BoardModel::open(int handle)
{
    bool fault = faults_.fires(Op::Open);
    // A chip's device exists for the driver once it has enumerated: while
    // its firmware is off the bus, or on its way through enumeration, an
    // open fails as for a board that is not there.
    const bool present = plugged_ && (!core_ || core_->enumerated());
    bool ok = !fault && present && handles_.count(handle) == 0;
    if (ok)
        handles_[handle] = HandleState{generation_};
    Event e = event(handle, Op::Open);
    e.ok = ok;
    log_.append(std::move(e));
    notify();
    return ok;
}

bool BoardModel::close(int handle)
{
    bool fault = faults_.fires(Op::Close);
    bool known = handles_.erase(handle) != 0;
    failPending(handle);
    cancelTransfers(handle);
    Event e = event(handle, Op::Close);
    e.ok = known && !fault;
    log_.append(std::move(e));
    notify();
    return known && !fault;
}

void BoardModel::drop(int handle)
{
    bool known = handles_.erase(handle) != 0;
    failPending(handle);
    cancelTransfers(handle);
    if (known) {
        Event e = event(handle, Op::Close);
        e.ok = true;
        e.dropped = true;
        log_.append(std::move(e));
    }
    notify();
}

namespace {
Op opOfCode(uint32_t code)
{
    switch (code) {
    case ezusb::IOCTL_ANCHOR_DOWNLOAD:
        return Op::Anchor;
    case ezusb::IOCTL_SET_LEDS:
        return Op::Leds;
    case ezusb::IOCTL_ABORT_PIPE:
        return Op::Abort;
    case ezusb::IOCTL_BULK_READ:
        return Op::BulkRead;
    case ezusb::IOCTL_BULK_WRITE:
        return Op::BulkWrite;
    default:
        return Op::Ioctl;
    }
}
} // namespace

wire::Reply BoardModel::ioControl(int handle, uint32_t code, const std::vector<uint8_t>& in,
                                  uint32_t outLength, const std::vector<uint8_t>& out)
{
    const Op op = opOfCode(code);
    const bool fault = op != Op::Ioctl && faults_.fires(op);
    // The chip's USB core does the anchor download and the driver the abort;
    // the LED and bulk requests need the 8051's firmware.
    const bool firmware = op == Op::Leds || op == Op::BulkRead || op == Op::BulkWrite;
    const Request r{live(handle) && !fault && !(firmware && heldInReset()), in, outLength, out};
    const bool wasHeld = heldInReset();
    Event e = event(handle, op);
    wire::Reply reply;
    switch (op) {
    case Op::Anchor:
        reply = anchorDownload(r, e);
        break;
    case Op::Leds:
        reply = setLeds(r, e);
        break;
    case Op::Abort:
        reply = abortPipe(r, e);
        break;
    case Op::BulkRead:
        reply = bulkRead(r, e);
        break;
    case Op::BulkWrite:
        reply = bulkWrite(r, e);
        break;
    default:
        e.code = code;
        break;
    }
    e.ok = reply.ok;
    // Logged before the reads that it ends.
    log_.append(std::move(e));
    // Aborting pipe 0 ends the key reads of every handle of the board.
    if (op == Op::Abort && reply.ok && pipeOf(in) == ezusb::PIPE_IN)
        failPending(std::nullopt);
    if (!wasHeld && heldInReset())
        stopFirmware();
    notify();
    return reply;
}

void BoardModel::ioControl(int handle, uint32_t code, const std::vector<uint8_t>& in,
                           uint32_t outLength, const std::vector<uint8_t>& out, Replied done)
{
    if (!core_) {
        done(ioControl(handle, code, in, outLength, out));
        return;
    }
    const Op op = opOfCode(code);
    const bool fault = op != Op::Ioctl && faults_.fires(op);
    coreIoControl(handle, code, live(handle) && !fault, in, outLength, out, std::move(done));
}

void BoardModel::write(int handle, const std::vector<uint8_t>& bytes, Replied done)
{
    if (!core_) {
        wire::Reply reply;
        reply.ok = write(handle, bytes);
        reply.count = reply.ok ? uint32_t(bytes.size()) : 0;
        done(reply);
        return;
    }
    const bool fault = faults_.fires(Op::Write);
    Event e = event(handle, Op::Write);
    e.hasBytes = e.hasText = true;
    e.bytes = toHex(bytes);
    e.text.assign(bytes.begin(), bytes.end());
    auto finish = [this, e, size = bytes.size(), done = std::move(done)](bool ok) mutable {
        e.ok = ok;
        log_.append(std::move(e));
        notify();
        wire::Reply reply;
        reply.ok = ok;
        reply.count = ok ? uint32_t(size) : 0;
        done(reply);
    };
    if (fault || !live(handle)) {
        finish(false);
        return;
    }
    auto id = std::make_shared<int>(0);
    *id = core_->bulkWrite(
        CoreBoard::DISPLAY_PIPE, bytes,
        [this, id, finish = std::move(finish)](bool ok, std::vector<uint8_t>) mutable {
            untrack(*id);
            finish(ok);
        });
    track(handle, *id);
}

std::optional<uint32_t> BoardModel::Request::pipe() const
{
    return in.size() == 4 ? std::optional(pipeOf(in)) : std::nullopt;
}

wire::Reply BoardModel::setLeds(const Request& r, Event& e)
{
    wire::Reply reply;
    if (r.in.size() == 1)
        e.pattern = r.in[0];
    if (r.usable && r.in.size() == 1 && r.outLength == 0) {
        leds_ = r.in[0];
        reply.ok = true;
    }
    return reply;
}

wire::Reply BoardModel::abortPipe(const Request& r, Event& e)
{
    wire::Reply reply;
    const auto pipe = r.pipe();
    if (pipe)
        e.pipe = int(*pipe);
    reply.ok = r.usable && pipe && r.outLength == 0 &&
               (*pipe == ezusb::PIPE_IN || *pipe == ezusb::PIPE_LEDS);
    return reply;
}

wire::Reply BoardModel::bulkRead(const Request& r, Event& e)
{
    wire::Reply reply;
    const auto pipe = r.pipe();
    if (pipe)
        e.pipe = int(*pipe);
    if (!r.usable || pipe != ezusb::PIPE_IN || r.outLength == 0)
        return reply;
    std::vector<uint8_t> report = report_;
    // The wheel counts ride in their report bytes; a report too short to carry
    // them leaves them counting.
    if (report.size() > board::JogRightByte) {
        report[board::JogLeftByte] = uint8_t(std::min(255, report[board::JogLeftByte] + jogLeft_));
        report[board::JogRightByte] =
            uint8_t(std::min(255, report[board::JogRightByte] + jogRight_));
        jogLeft_ = jogRight_ = 0;
    }
    report.resize(std::min<size_t>(report.size(), r.outLength));
    reply.ok = true;
    reply.count = uint32_t(report.size());
    reply.data = std::move(report);
    e.hasBytes = true;
    e.bytes = toHex(reply.data);
    return reply;
}

wire::Reply BoardModel::bulkWrite(const Request& r, Event& e)
{
    wire::Reply reply;
    const auto pipe = r.pipe();
    if (pipe)
        e.pipe = int(*pipe);
    e.hasBytes = true;
    e.bytes = toHex(r.out);
    const auto block = board::parseJogLedBlock(r.out);
    if (r.usable && pipe == ezusb::PIPE_LEDS && block) {
        jogFlags_ = block->flags;
        jogLeds_ = block->leds;
        reply.ok = true;
        reply.count = uint32_t(board::jogLedBlockSize);
    }
    return reply;
}

wire::Reply BoardModel::anchorDownload(const Request& r, Event& e)
{
    const std::vector<uint8_t>& data = r.out;
    const std::optional<uint16_t> named = ezusb::anchorAddress(r.in);
    if (named)
        e.addr = *named;
    e.length = int64_t(data.size());
    e.sha256 = sha256Hex(data.data(), data.size());
    if (data.size() == 1)
        e.value = data[0];
    wire::Reply reply;
    if (!r.usable || !named || !inBoardMemory(uint32_t(e.addr), data.size()))
        return reply;
    uint16_t address = uint16_t(e.addr);
    bool wasHeld = heldInReset();
    writeMemory(address, data);
    // What lands at 0x0000 while the core is held starts the image it will
    // run; what a loader sends after it until the release belongs to it too,
    // in pieces (.bix) or in records with gaps between them (Intel HEX).
    if (wasHeld && !data.empty()) {
        if (address == ezusb::PROGRAM_RAM.first) {
            imageLoading_ = true;
            imageBytes_ = data.size();
            imageSha_ = e.sha256;
            imageRunning_ = false;
        } else if (imageLoading_ && address <= ezusb::PROGRAM_RAM.last) {
            imageBytes_ = std::max<size_t>(imageBytes_, address + data.size());
            imageSha_ = sha256Hex(memory_.data(), imageBytes_);
        }
    }
    if (wasHeld && !heldInReset()) {
        imageLoading_ = false;
        if (imageBytes_ > 0)
            imageRunning_ = true;
    }
    if (!wasHeld && heldInReset())
        imageRunning_ = false;
    reply.ok = true;
    return reply;
}

void BoardModel::writeMemory(uint16_t address, const std::vector<uint8_t>& data)
{
    std::copy(data.begin(), data.end(), memory_.begin() + address);
}

void BoardModel::stopFirmware()
{
    // What the firmware gathered is gone with it; a restarted image begins empty.
    keys_.clear();
    jogLeft_ = jogRight_ = 0;
    failPending(std::nullopt);
}

void BoardModel::read(int handle, uint32_t maxLength, ReadDone done)
{
    bool fault = faults_.fires(Op::Read);
    // Held, the built-in board has no firmware to serve the read; a chip
    // running firmware answers for itself (a held 8051 never arms its endpoint).
    if (fault || !live(handle) || (heldInReset() && !core_)) {
        finishRead({handle, maxLength, std::move(done)}, false, {});
        notify();
        return;
    }
    if (core_) {
        coreRead(handle, maxLength, std::move(done));
        notify();
        return;
    }
    pending_.push_back({handle, maxLength, std::move(done)});
    deliver();
    notify();
}

bool BoardModel::write(int handle, const std::vector<uint8_t>& bytes)
{
    bool fault = faults_.fires(Op::Write);
    bool ok = !fault && live(handle) && !heldInReset();
    Event e = event(handle, Op::Write);
    e.ok = ok;
    e.hasBytes = e.hasText = true;
    e.bytes = toHex(bytes);
    e.text.assign(bytes.begin(), bytes.end());
    if (ok)
        if (auto update = board::parseDisplayMessage(e.text))
            display_[size_t(update->field)] = std::move(update->text);
    log_.append(std::move(e));
    notify();
    return ok;
}

void BoardModel::cancelReads(int handle)
{
    failPending(handle);
    cancelTransfers(handle);
    notify();
}

void BoardModel::deliver()
{
    while (!pending_.empty() && !keys_.empty()) {
        PendingRead r = std::move(pending_.front());
        pending_.pop_front();
        std::vector<uint8_t>& block = keys_.front();
        std::vector<uint8_t> bytes;
        if (block.size() <= r.maxLength) {
            bytes = std::move(block);
            keys_.pop_front();
        } else {
            bytes.assign(block.begin(), block.begin() + r.maxLength);
            block.erase(block.begin(), block.begin() + r.maxLength);
        }
        finishRead(std::move(r), true, std::move(bytes));
    }
}

void BoardModel::failPending(std::optional<int> handle)
{
    std::deque<PendingRead> failed;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (!handle || it->handle == *handle) {
            failed.push_back(std::move(*it));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (PendingRead& r : failed)
        finishRead(std::move(r), false, {});
}

void BoardModel::finishRead(PendingRead r, bool ok, std::vector<uint8_t> bytes)
{
    Event e = event(r.handle, Op::Read);
    e.ok = ok;
    e.hasBytes = true;
    e.bytes = toHex(bytes);
    e.length = r.maxLength;
    log_.append(std::move(e));
    // The callback may issue the connection's next request, so the model is
    // consistent before it runs.
    if (r.done)
        r.done(ok, bytes);
}

// ---------------------------------------------------------------- board side

bool BoardModel::queueKeys(std::vector<uint8_t> block)
{
    // Nothing reads the keyboard while the 8051 is held.
    if (heldInReset())
        return false;
    if (core_) {
        // The keyboard of a player board running firmware sends the bytes;
        // what does not fit its buffer comes back as keydrop events.
        if (block.size() > maxKeyBlock)
            block.resize(maxKeyBlock);
        const bool typed = core_->typeKeys(block);
        notify();
        return typed;
    }
    if (block.size() > maxKeyBlock)
        block.resize(maxKeyBlock);
    // Blocks queue only while no read waits, so a pending read always has room.
    if (keys_.size() >= maxQueuedKeyBlocks) {
        Event e = event(0, Op::KeyDrop);
        e.hasBytes = true;
        e.bytes = toHex(block);
        log_.append(std::move(e));
        notify();
        return false;
    }
    keys_.push_back(std::move(block));
    deliver();
    notify();
    return true;
}

bool BoardModel::setControlReport(std::vector<uint8_t> report)
{
    if (report.size() > reportSize)
        return false;
    report_ = std::move(report);
    toKeyChain();
    if (core_) {
        // The wheel's bytes are the firmware's counts of its pulses: turning
        // the wheel that many steps each way puts them in a report, once.
        if (report_.size() > board::JogLeftByte)
            core_->turnJog(-int(report_[board::JogLeftByte]));
        if (report_.size() > board::JogRightByte)
            core_->turnJog(int(report_[board::JogRightByte]));
    }
    notify();
    return true;
}

void BoardModel::toKeyChain()
{
    if (!core_)
        return;
    std::array<uint8_t, reportSize> bytes{};
    std::copy(report_.begin(), report_.end(), bytes.begin());
    core_->setJogInputs(bytes);
}

void BoardModel::setControlBits(size_t index, uint8_t mask, uint8_t value)
{
    if (index >= reportSize)
        return;
    if (report_.size() < reportSize)
        report_.resize(reportSize, 0);
    report_[index] = uint8_t((report_[index] & ~mask) | (value & mask));
    toKeyChain();
    notify();
}

void BoardModel::addJogSteps(int delta)
{
    // The firmware counts the wheel's pulses; held in reset it misses them.
    if (heldInReset())
        return;
    if (core_) {
        // The wheel turns; what the firmware makes of it is its own count.
        core_->turnJog(delta);
        notify();
        return;
    }
    if (delta > 0)
        jogRight_ = int(std::min<int64_t>(255, int64_t(jogRight_) + delta));
    else if (delta < 0)
        jogLeft_ = int(std::min<int64_t>(255, int64_t(jogLeft_) - delta));
    notify();
}

void BoardModel::unplug()
{
    if (!plugged_)
        return;
    plugged_ = false;
    // Handles name the device that went away; a later plug is a new device.
    ++generation_;
    failPending(std::nullopt);
    if (core_)
        core_->powerOff();
    notify();
}

void BoardModel::plug()
{
    if (!plugged_ && core_) {
        // Power comes back: the chip starts from its boot image, or held.
        core_->powerOn();
        noteBootImage(bootImage_);
    }
    plugged_ = true;
    notify();
}

void BoardModel::setFault(Op op, Fault fault)
{
    faults_.set(op, fault);
    notify();
}

void BoardModel::setLogLimits(size_t maxEvents, size_t maxBytes)
{
    log_.setLimits(maxEvents, maxBytes);
}

// ------------------------------------------------ a board running firmware

void BoardModel::useCore(std::vector<uint8_t> bootImage, std::string name,
                         std::optional<CoreBoard::Kind> kind)
{
    cancelTransfers(std::nullopt);
    failPending(std::nullopt);
    keys_.clear();
    core_ = std::make_unique<CoreBoard>();
    core_->onChange = [this] { notify(); };
    core_->onKeyDropped = [this](uint8_t byte) { keyDropped(byte); };
    // Logged without telling the listeners: the chip is running. The
    // request or wake-up that runs it tells them afterwards.
    core_->onKeyFrame = [this](uint8_t byte, uint64_t cycle) {
        Event e = event(0, Op::Ps2Frame);
        e.ok = true;
        e.hasBytes = true;
        e.bytes = toHex(&byte, 1);
        e.cycle = int64_t(cycle);
        log_.append(std::move(e));
    };
    faultPlaces_.clear();
    core_->onChipFault = [this](const core8051::ChipFault& f) { chipFault(f); };
    core_->onLedsChanged = [this](uint8_t leds, uint64_t cycle) {
        Event e = event(0, Op::LedPins);
        e.ok = true;
        e.pattern = leds;
        e.cycle = int64_t(cycle);
        log_.append(std::move(e));
    };
    bootImage_ = bootImage;
    core_->setBootImage(std::move(bootImage), std::move(name));
    core_->setKind(kind);
    core_->powerOn();
    noteBootImage(bootImage_);
    toKeyChain();
    notify();
}

void BoardModel::chipFault(const core8051::ChipFault& f)
{
    ++chipFaultsSeen_;
    // A loop that breaks a rule breaks it at every turn (a loop clearing
    // memory at another address each time): the log gets the place once, and
    // a log full of places gets no more.
    if (faultPlaces_.size() >= MAX_FAULT_PLACES ||
        !faultPlaces_.insert({uint8_t(f.rule), f.pc}).second)
        return;
    // Logged without telling the listeners, as the chip is running.
    Event e = event(0, Op::ChipFault);
    e.cycle = int64_t(f.cycle);
    e.pc = f.pc;
    e.address = f.address;
    e.rule = core8051::ruleName(f.rule);
    log_.append(std::move(e));
}

void BoardModel::keyDropped(uint8_t byte)
{
    Event e = event(0, Op::KeyDrop);
    e.hasBytes = true;
    e.bytes = toHex(&byte, 1);
    log_.append(std::move(e));
    notify();
}

const std::array<std::string, board::displayFields>& BoardModel::display() const
{
    if (!playerBoard())
        return display_;
    for (int field = 0; field < board::displayFields; ++field)
        coreDisplay_[size_t(field)] = core_->displayField(field);
    return coreDisplay_;
}

void BoardModel::noteBootImage(const std::vector<uint8_t>& image)
{
    // ctl state shows a boot image as one downloaded and released.
    std::fill(memory_.begin(), memory_.end(), uint8_t(0));
    std::copy(image.begin(), image.end(), memory_.begin());
    memory_[cpucsAddress] = image.empty() ? 1 : 0;
    imageBytes_ = image.size();
    imageSha_ = image.empty() ? std::string() : sha256Hex(image.data(), image.size());
    imageRunning_ = !image.empty();
}

void BoardModel::track(int handle, int transfer)
{
    if (transfer > 0)
        transfers_[transfer] = handle;
}

void BoardModel::untrack(int transfer)
{
    transfers_.erase(transfer);
}

void BoardModel::cancelTransfers(std::optional<int> handle)
{
    if (!core_)
        return;
    std::vector<int> ids;
    for (const auto& [id, h] : transfers_)
        if (!handle || h == *handle)
            ids.push_back(id);
    // Each ends as failed through its own callback.
    for (int id : ids)
        core_->cancel(id);
}

void BoardModel::coreIoControl(int handle, uint32_t code, bool usable,
                               const std::vector<uint8_t>& in, uint32_t outLength,
                               const std::vector<uint8_t>& out, Replied done)
{
    const Op op = opOfCode(code);
    Event e = event(handle, op);
    // The pipe number of a 4-byte first buffer (plain values: gcc cannot
    // follow an optional through the lambdas below).
    const bool hasPipe = in.size() == 4;
    const uint32_t pipe = hasPipe ? pipeOf(in) : 0;
    if (hasPipe && (op == Op::Abort || op == Op::BulkRead || op == Op::BulkWrite))
        e.pipe = int(pipe);
    // Ends the request: logs it and replies.
    auto answer = [this](Event e, wire::Reply reply, const Replied& done) {
        e.ok = reply.ok;
        log_.append(std::move(e));
        notify();
        done(reply);
    };
    auto id = std::make_shared<int>(0);
    switch (op) {
    case Op::Anchor: {
        const std::optional<uint16_t> named = ezusb::anchorAddress(in);
        if (!usable || !named || !inBoardMemory(*named, out.size())) {
            // Logged with its fields as the built-in board logs it.
            Request r{false, in, outLength, out};
            answer(std::move(e), anchorDownload(r, e), done);
            return;
        }
        *id = core_->anchorDownload(
            *named, out,
            [this, id, in, out, outLength, e, done, answer](bool ok, std::vector<uint8_t>) mutable {
                untrack(*id);
                if (!ok) {
                    Request r{false, in, outLength, out};
                    anchorDownload(r, e);
                    answer(std::move(e), wire::Reply{}, done);
                    return;
                }
                // The chip has the bytes: keep the board's own record of
                // them.
                const bool wasHeld = heldInReset();
                Request r{true, in, outLength, out};
                wire::Reply reply = anchorDownload(r, e);
                if (wasHeld && !heldInReset() && core_)
                    core_->setImageName("download " + imageSha_.substr(0, 8));
                answer(std::move(e), reply, done);
            });
        break;
    }
    case Op::Leds: {
        if (in.size() == 1)
            e.pattern = in[0];
        if (!usable || in.size() != 1 || outLength != 0) {
            answer(std::move(e), wire::Reply{}, done);
            return;
        }
        *id = core_->vendorOut(CoreBoard::LEDS_REQUEST, in[0],
                               [this, id, e, done, answer](bool ok, std::vector<uint8_t>) mutable {
                                   untrack(*id);
                                   wire::Reply reply;
                                   reply.ok = ok;
                                   answer(std::move(e), reply, done);
                               });
        break;
    }
    case Op::Abort: {
        wire::Reply reply;
        // As the driver: a pipe the configured device does not have is refused.
        core_->catchUp();
        reply.ok = usable && hasPipe && outLength == 0 && core_->hasPipe(pipe);
        // Logged before the reads it ends, as on the built-in board.
        e.ok = reply.ok;
        log_.append(std::move(e));
        if (reply.ok)
            core_->abortPipe(pipe);
        notify();
        done(reply);
        return;
    }
    case Op::BulkRead: {
        if (!usable || !hasPipe || outLength == 0) {
            answer(std::move(e), wire::Reply{}, done);
            return;
        }
        *id = core_->bulkRead(
            pipe, outLength, false,
            [this, id, e, done, answer](bool ok, std::vector<uint8_t> data) mutable {
                untrack(*id);
                wire::Reply reply;
                reply.ok = ok;
                if (ok) {
                    e.hasBytes = true;
                    e.bytes = toHex(data);
                    reply.count = uint32_t(data.size());
                    reply.data = std::move(data);
                }
                answer(std::move(e), reply, done);
            });
        break;
    }
    case Op::BulkWrite: {
        e.hasBytes = true;
        e.bytes = toHex(out);
        if (!usable || !hasPipe) {
            answer(std::move(e), wire::Reply{}, done);
            return;
        }
        *id = core_->bulkWrite(
            pipe, out,
            [this, id, e, done, answer, size = out.size()](bool ok, std::vector<uint8_t>) mutable {
                untrack(*id);
                wire::Reply reply;
                reply.ok = ok;
                reply.count = ok ? uint32_t(size) : 0;
                answer(std::move(e), reply, done);
            });
        break;
    }
    default:
        e.code = code;
        answer(std::move(e), wire::Reply{}, done);
        return;
    }
    track(handle, *id);
}

void BoardModel::coreRead(int handle, uint32_t maxLength, ReadDone done)
{
    auto id = std::make_shared<int>(0);
    *id = core_->bulkRead(
        ezusb::PIPE_IN, maxLength, true,
        [this, id, handle, maxLength, done](bool ok, std::vector<uint8_t> bytes) mutable {
            // Called at once (id still 0) when the read could not be sent.
            if (*id > 0)
                --coreReads_;
            untrack(*id);
            finishRead({handle, maxLength, std::move(done)}, ok,
                       ok ? std::move(bytes) : std::vector<uint8_t>{});
            notify();
        });
    if (*id > 0) {
        track(handle, *id);
        ++coreReads_;
    }
}

// ---------------------------------------------------------------- listeners

int BoardModel::addListener(std::function<void()> listener)
{
    listeners_.emplace_back(nextListener_, std::move(listener));
    return nextListener_++;
}

void BoardModel::removeListener(int id)
{
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void BoardModel::notify()
{
    auto listeners = listeners_;
    for (auto& l : listeners)
        l.second();
}

} // namespace boardsim
