#include "eventlog.h"

#include <algorithm>
#include <chrono>

namespace boardsim {

namespace {

struct OpName {
    Op op;
    const char* name;
};
constexpr OpName opNames[] = {
    {Op::Open, "open"},       {Op::Close, "close"},         {Op::Read, "read"},
    {Op::Write, "write"},     {Op::Leds, "leds"},           {Op::Anchor, "anchor"},
    {Op::Abort, "abort"},     {Op::BulkRead, "bulkread"},   {Op::BulkWrite, "bulkwrite"},
    {Op::Ioctl, "ioctl"},     {Op::KeyDrop, "keydrop"},     {Op::Ps2Frame, "ps2frame"},
    {Op::LedPins, "ledpins"}, {Op::ChipFault, "chipfault"},
};

void appendJsonString(std::string& out, std::string_view s, bool latin1)
{
    static const char digits[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else if (c >= 0x80 && latin1) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(c);
        }
    }
    out += '"';
}

void appendField(std::string& out, const char* key)
{
    out += ",\"";
    out += key;
    out += "\":";
}

std::string hexNumber(unsigned value, int digits)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string s(size_t(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        s[size_t(i)] = hex[value & 15];
    return s;
}

} // namespace

const char* opName(Op op)
{
    for (const OpName& n : opNames)
        if (n.op == op)
            return n.name;
    return "?";
}

std::optional<Op> opFromName(std::string_view name)
{
    for (const OpName& n : opNames)
        if (n.name == name && n.op != Op::Ioctl && n.op != Op::KeyDrop && n.op != Op::Ps2Frame &&
            n.op != Op::LedPins && n.op != Op::ChipFault)
            return n.op;
    return std::nullopt;
}

std::string eventJson(const Event& e)
{
    std::string out;
    out.reserve(96 + e.bytes.size() + e.text.size());
    out += "{\"seq\":" + std::to_string(e.seq);
    appendField(out, "t_us");
    out += std::to_string(e.tUs);
    appendField(out, "handle");
    out += std::to_string(e.handle);
    appendField(out, "op");
    appendJsonString(out, opName(e.op), false);
    appendField(out, "ok");
    out += e.ok ? "true" : "false";
    if (e.hasBytes) {
        appendField(out, "bytes");
        appendJsonString(out, e.bytes, false);
    }
    if (e.hasText) {
        appendField(out, "text");
        appendJsonString(out, e.text, true);
    }
    if (e.pattern >= 0) {
        appendField(out, "pattern");
        appendJsonString(out, hexNumber(unsigned(e.pattern), 2), false);
    }
    if (e.addr >= 0) {
        appendField(out, "addr");
        appendJsonString(out, hexNumber(unsigned(e.addr), 4), false);
    }
    if (e.length >= 0) {
        appendField(out, "length");
        out += std::to_string(e.length);
    }
    if (!e.sha256.empty()) {
        appendField(out, "sha256");
        appendJsonString(out, e.sha256, false);
    }
    if (e.value >= 0) {
        appendField(out, "value");
        appendJsonString(out, hexNumber(unsigned(e.value), 2), false);
    }
    if (e.pipe >= 0) {
        appendField(out, "pipe");
        out += std::to_string(e.pipe);
    }
    if (e.code >= 0) {
        appendField(out, "code");
        appendJsonString(out, hexNumber(unsigned(e.code), 8), false);
    }
    if (e.dropped) {
        appendField(out, "dropped");
        out += "true";
    }
    if (e.cycle >= 0) {
        appendField(out, "cycle");
        out += std::to_string(e.cycle);
    }
    if (e.pc >= 0) {
        appendField(out, "pc");
        appendJsonString(out, hexNumber(unsigned(e.pc), 4), false);
    }
    if (e.address >= 0) {
        appendField(out, "address");
        appendJsonString(out, hexNumber(unsigned(e.address), 4), false);
    }
    if (!e.rule.empty()) {
        appendField(out, "rule");
        appendJsonString(out, e.rule, false);
    }
    out += '}';
    return out;
}

EventLog::EventLog(Clock clock) : clock_(std::move(clock))
{
    if (!clock_) {
        auto start = std::chrono::steady_clock::now();
        clock_ = [start] {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - start)
                .count();
        };
    }
}

size_t EventLog::cost(const Event& e)
{
    return sizeof(Event) + e.bytes.size() + e.text.size() + e.sha256.size() + e.rule.size();
}

const Event& EventLog::append(Event e)
{
    e.seq = nextSeq_++;
    e.tUs = clock_();
    bytes_ += cost(e);
    events_.push_back(std::move(e));
    trim();
    return events_.back();
}

void EventLog::trim()
{
    while (events_.size() > 1 && (events_.size() > limit_ || bytes_ > byteBudget_)) {
        bytes_ -= cost(events_.front());
        events_.pop_front();
    }
}

void EventLog::setLimits(size_t maxEvents, size_t maxBytes)
{
    limit_ = std::max<size_t>(1, maxEvents);
    byteBudget_ = maxBytes;
    trim();
}

void EventLog::forEachSince(uint64_t since, const std::function<void(const Event&)>& f) const
{
    if (events_.empty())
        return;
    uint64_t first = events_.front().seq;
    size_t start = since < first ? 0 : size_t(since - first + 1);
    for (size_t i = start; i < events_.size(); ++i)
        f(events_[i]);
}

} // namespace boardsim
