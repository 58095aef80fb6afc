// One virtual experiment board: the state that an AN21xx-class EZ-USB chip and
// its firmware keep, and the behaviour of the board driver towards its handles.
// While CPUCS holds the 8051 in reset only the driver's own requests (open,
// close, abort) and the anchor download, which the chip's USB core serves, work.
// No I/O: the server feeds it requests per connection id, the control commands
// and a window change it from the board side, and listeners hear every change.
#pragma once

#include "boardmessages.h"
#include "coreboard.h"
#include "eventlog.h"
#include "ezusb.h"
#include "faults.h"

#include "wireprotocol.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boardsim {

std::string toHex(const uint8_t* bytes, size_t length);
inline std::string toHex(const std::vector<uint8_t>& bytes)
{
    return toHex(bytes.data(), bytes.size());
}
// Upper-case hex of the SHA-256 of bytes.
std::string sha256Hex(const uint8_t* bytes, size_t length);

// Whether every byte of [address, address + length) lies in the anchor-writable
// memory of the chip (RAM 0x0000..0x1B3F, registers 0x7B40..0x7FFF).
bool inBoardMemory(uint32_t address, size_t length);

class BoardModel {
public:
    using Clock = EventLog::Clock;
    using ReadDone = std::function<void(bool ok, const std::vector<uint8_t>& bytes)>;
    using Replied = std::function<void(const wire::Reply& reply)>;

    static constexpr uint16_t cpucsAddress = ezusb::CPUCS_ADDRESS;
    static constexpr size_t maxKeyBlock = ezusb::KEY_BLOCK_SIZE;
    // The firmware keeps key blocks in a ring in the 8051's RAM until the host
    // reads them. 16 slots of a whole 64-byte packet are 1 KiB of the 6976
    // bytes (0x0000..0x1B3F) that also hold the firmware's code and everything
    // else it keeps; 16 is a power of two, so the ring index wraps with a mask;
    // and 16 key events (8 key strokes) outlast any typist between two reads of
    // a host that is reading at all.
    static constexpr size_t maxQueuedKeyBlocks = 16;
    static constexpr size_t reportSize = board::controlReportSize;
    static constexpr size_t defaultLogLimit = EventLog::defaultLimit;
    static constexpr size_t defaultLogByteBudget = EventLog::defaultByteBudget;

    explicit BoardModel(Clock clock = {});

    // --- Driver side. handle is the id of the connection the request came on.
    bool open(int handle);
    // Releases the handle whatever the result (an armed fault only fails the reply).
    bool close(int handle);
    // The connection vanished: its pending read goes, an open handle is logged closed.
    void drop(int handle);
    // out is the second buffer when the code's method sends it.
    wire::Reply ioControl(int handle, uint32_t code, const std::vector<uint8_t>& in,
                          uint32_t outLength, const std::vector<uint8_t>& out);
    // The same request, answered through done: at once by the built-in board,
    // when the firmware has answered by a board that runs it. Likewise write.
    void ioControl(int handle, uint32_t code, const std::vector<uint8_t>& in, uint32_t outLength,
                   const std::vector<uint8_t>& out, Replied done);
    void write(int handle, const std::vector<uint8_t>& bytes, Replied done);
    // done runs once: now when a block is queued or the read fails at once, else
    // when a block arrives, or when an abort of pipe 0, an unplug or the 8051
    // going into reset ends the read.
    void read(int handle, uint32_t maxLength, ReadDone done);
    bool write(int handle, const std::vector<uint8_t>& bytes);
    // The host gave up the reads pending on handle (a USB transfer was
    // cancelled); they end as failed, and no key block goes to them.
    void cancelReads(int handle);

    // --- Board side (control commands, window).
    // False when the block is not taken: the 8051 is held in reset, so no
    // firmware runs, or the key buffer is full. A full ring drops the arriving
    // block, since the firmware cannot overwrite what the host has not read;
    // the drop is logged as a keydrop event.
    bool queueKeys(std::vector<uint8_t> block);
    // 0..8 bytes; a shorter report makes bulk reads return that many bytes.
    // On a board running firmware the bytes set the jog unit's inputs, and
    // the wheel's two bytes turn the wheel that many steps each way.
    bool setControlReport(std::vector<uint8_t> report);
    // Sets the bits of mask in report byte index to those of value, as a key
    // or the shuttle of the jog unit does; a short report is first filled up
    // to 8 bytes with zeros.
    void setControlBits(size_t index, uint8_t mask, uint8_t value);
    // Jog-wheel steps since the last bulk read: positive to the right (report
    // byte 5), negative to the left (byte 4); each count saturates at 255.
    // Steps made while the 8051 is held in reset are not counted.
    void addJogSteps(int delta);
    void unplug();
    void plug();
    void setFault(Op op, Fault fault);

    // --- Firmware. From this call on, what is downloaded runs on the
    // emulated EZ-USB chip and answers the requests; bootImage (may be empty)
    // is what the board starts at every power-on, as from a boot EEPROM.
    // kind: the board's parts; by default those the boot image is for.
    void useCore(std::vector<uint8_t> bootImage, std::string name,
                 std::optional<CoreBoard::Kind> kind = std::nullopt);
    CoreBoard* core() { return core_.get(); }
    const CoreBoard* core() const { return core_.get(); }

    // --- State.
    uint8_t cpucs() const { return memory_[cpucsAddress]; }
    bool heldInReset() const { return (cpucs() & 1) != 0; }
    uint8_t peek(uint16_t address) const { return memory_[address]; }
    // A player board running firmware shows what its pins and display show.
    uint8_t leds() const { return playerBoard() ? core_->playerLeds() : leds_; }
    const std::array<std::string, board::displayFields>& display() const;
    // A jog board running firmware shows what its LED chain latched.
    uint8_t jogFlags() const { return jogBoard() ? core_->jogLeds()[0] : jogFlags_; }
    uint8_t jogLeds() const { return jogBoard() ? core_->jogLeds()[1] : jogLeds_; }
    const std::vector<uint8_t>& controlReport() const { return report_; }
    // The wheel's steps still on their way: not yet carried by a report, or
    // on a board running firmware, not yet made on the pins.
    int jogLeftSteps() const { return core_ ? core_->jogStepsLeft() : jogLeft_; }
    int jogRightSteps() const { return core_ ? core_->jogStepsRight() : jogRight_; }
    size_t imageBytes() const { return imageBytes_; }
    const std::string& imageSha256() const { return imageSha_; }
    bool imageRunning() const { return imageRunning_; }
    bool plugged() const { return plugged_; }
    int openHandles() const;
    int pendingReads() const { return int(pending_.size() + coreReads_); }
    size_t queuedKeyBlocks() const { return keys_.size(); }
    const std::map<Op, Fault>& faults() const { return faults_.all(); }

    // --- Event log, oldest first; seq keeps counting when old events are dropped.
    const std::deque<Event>& events() const { return log_.events(); }
    uint64_t lastSeq() const { return log_.lastSeq(); }
    void setLogLimits(size_t maxEvents, size_t maxBytes);
    // Every event whose seq is greater than since, handed to f in order.
    void forEachEventSince(uint64_t since, const std::function<void(const Event&)>& f) const
    {
        log_.forEachSince(since, f);
    }

    // Called after every change of state or log.
    // Chip faults of every firmware run on this board since the daemon began.
    uint64_t chipFaultsSeen() const { return chipFaultsSeen_; }
    int addListener(std::function<void()> listener);
    void removeListener(int id);

private:
    struct HandleState {
        uint64_t generation = 0;
    };
    struct PendingRead {
        int handle;
        uint32_t maxLength;
        ReadDone done;
    };

    // One device-I/O-control request as its handler sees it.
    struct Request {
        bool usable; // the handle is live, no fault fired, and who serves it runs
        const std::vector<uint8_t>& in;
        uint32_t outLength;
        const std::vector<uint8_t>& out;
        // The pipe number of a 4-byte first buffer.
        std::optional<uint32_t> pipe() const;
    };

    bool live(int handle) const;
    bool jogBoard() const { return core_ && core_->kind() == CoreBoard::Kind::Jog; }
    bool playerBoard() const { return core_ && core_->kind() == CoreBoard::Kind::Player; }
    // A keyboard byte that did not fit the keyboard's buffer, as a keydrop event.
    void keyDropped(uint8_t byte);
    // A chip fault as a chipfault event: each place (rule and instruction)
    // once, with the address it first concerned, for the first
    // MAX_FAULT_PLACES places; ctl state counts them all.
    void chipFault(const core8051::ChipFault& fault);
    static constexpr size_t MAX_FAULT_PLACES = 1024;
    // The control report's key and shuttle bytes to a jog board's key chain.
    void toKeyChain();
    static Event event(int handle, Op op);
    void notify();
    // Each fills in its fields of the event; ioControl logs it.
    wire::Reply anchorDownload(const Request& r, Event& e);
    wire::Reply setLeds(const Request& r, Event& e);
    wire::Reply abortPipe(const Request& r, Event& e);
    wire::Reply bulkRead(const Request& r, Event& e);
    wire::Reply bulkWrite(const Request& r, Event& e);
    void writeMemory(uint16_t address, const std::vector<uint8_t>& data);
    // The 8051 went into reset: its key queue and wheel counts are lost and
    // the reads it was serving fail.
    void stopFirmware();
    // Completes pending reads while blocks are queued.
    void deliver();
    // Fails every pending read (optionally only those of one handle).
    void failPending(std::optional<int> handle);
    void finishRead(PendingRead read, bool ok, std::vector<uint8_t> bytes);
    // A board running firmware: the requests as transfers on its chip.
    void coreIoControl(int handle, uint32_t code, bool usable, const std::vector<uint8_t>& in,
                       uint32_t outLength, const std::vector<uint8_t>& out, Replied done);
    void coreRead(int handle, uint32_t maxLength, ReadDone done);
    // Transfers in flight for a handle end (as failed) with it.
    void track(int handle, int transfer);
    void untrack(int transfer);
    void cancelTransfers(std::optional<int> handle);
    // The image facts of ctl state after a download went to the chip.
    void noteBootImage(const std::vector<uint8_t>& image);

    std::set<std::pair<uint8_t, uint16_t>> faultPlaces_;
    uint64_t chipFaultsSeen_ = 0;
    std::array<uint8_t, 0x10000> memory_{};
    uint8_t leds_ = 0;
    std::array<std::string, board::displayFields> display_;
    uint8_t jogFlags_ = 0;
    uint8_t jogLeds_ = 0;
    std::vector<uint8_t> report_ = std::vector<uint8_t>(reportSize, 0);
    int jogLeft_ = 0;
    int jogRight_ = 0;
    size_t imageBytes_ = 0;
    bool imageLoading_ = false; // an image is being loaded from 0x0000 on
    std::string imageSha_;
    bool imageRunning_ = false;
    bool plugged_ = true;
    uint64_t generation_ = 0;
    std::map<int, HandleState> handles_;
    std::deque<std::vector<uint8_t>> keys_;
    std::deque<PendingRead> pending_;
    FaultTable faults_;
    EventLog log_;

    std::unique_ptr<CoreBoard> core_;
    std::map<int, int> transfers_; // transfer id -> handle, for a board running firmware
    size_t coreReads_ = 0;         // of which key reads
    std::vector<uint8_t> bootImage_;
    mutable std::array<std::string, board::displayFields> coreDisplay_;

    std::vector<std::pair<int, std::function<void()>>> listeners_;
    int nextListener_ = 1;
};

} // namespace boardsim
