// The request log of one board: every request (and every key block the
// firmware had to drop) as one event, oldest first,
// kept within a number of events and a byte budget. Each event is costed
// once, when it is appended, by everything it holds.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace boardsim {

// Requests as the event log names them. Ioctl is a control code the board does not know.
// KeyDrop is no request: the firmware's key buffer was full and lost a block.
// Ps2Frame and LedPins are no requests either: on a player board running
// firmware, the keyboard starting a byte's frame and the LEDs changing on
// port A's pins, each at its cycle of the chip's clock, so that a key's way
// to the LEDs can be timed as the board itself sees it. ChipFault: the
// firmware did what the chip does not promise (core8051/chiprules.h).
enum class Op : uint8_t {
    Open,
    Close,
    Read,
    Write,
    Leds,
    Anchor,
    Abort,
    BulkRead,
    BulkWrite,
    Ioctl,
    KeyDrop,
    Ps2Frame,
    LedPins,
    ChipFault
};

const char* opName(Op op);
// The op of a request's log name ("open", "bulkread", ...); the ops that are
// no request (Ioctl, KeyDrop, Ps2Frame, LedPins, ChipFault) have none.
std::optional<Op> opFromName(std::string_view name);

// One line of the request log. Fields that do not apply to op are left empty
// (strings) or negative (numbers) and are not written out.
struct Event {
    uint64_t seq = 0;
    int64_t tUs = 0;
    int handle = 0;
    Op op = Op::Open;
    bool ok = false;
    bool hasBytes = false;
    std::string bytes; // hex: read result, write data, bulk transfer data, dropped keys
    bool hasText = false;
    std::string text; // write: the raw 8-bit text
    int pattern = -1; // leds
    int addr = -1;    // anchor
    int64_t length = -1;
    std::string sha256;   // anchor
    int value = -1;       // anchor of one byte
    int pipe = -1;        // abort, bulkread, bulkwrite
    int64_t code = -1;    // ioctl
    bool dropped = false; // close: the client vanished without closing
    // ps2frame, ledpins: the chip's cycle (Chip::CYCLES_PER_SECOND a second)
    // at which it happened on the board, which t_us (when it was logged)
    // can trail by as much as the board runs behind.
    int64_t cycle = -1;
    // chipfault: the instruction's address, the memory, register or SFR
    // address concerned, and the rule's name.
    int pc = -1;
    int address = -1;
    std::string rule;
};

// One event as a JSON object on one line (no newline).
std::string eventJson(const Event& event);

class EventLog {
public:
    // Microseconds on a monotonic clock; the daemon counts from its start.
    using Clock = std::function<int64_t()>;

    static constexpr size_t defaultLimit = 200000;
    static constexpr size_t defaultByteBudget = 64u << 20;

    explicit EventLog(Clock clock = {});

    // Gives e its seq and time and keeps it; the oldest events go while the
    // log is over a limit, the newest always stays.
    const Event& append(Event e);
    const std::deque<Event>& events() const { return events_; }
    // seq keeps counting when old events are dropped.
    uint64_t lastSeq() const { return nextSeq_ - 1; }
    void setLimits(size_t maxEvents, size_t maxBytes);
    // Every event whose seq is greater than since, handed to f in order.
    void forEachSince(uint64_t since, const std::function<void(const Event&)>& f) const;

private:
    static size_t cost(const Event& e);
    void trim();

    Clock clock_;
    std::deque<Event> events_;
    uint64_t nextSeq_ = 1;
    size_t bytes_ = 0;
    size_t limit_ = defaultLimit;
    size_t byteBudget_ = defaultByteBudget;
};

} // namespace boardsim
