#include "ucsim.h"

#include "process.h"

#include <bit>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace coretest {

namespace {

std::string hex2(unsigned v)
{
    char s[8];
    std::snprintf(s, sizeof s, "%02X", v & 0xFF);
    return s;
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

bool parseHex(const std::string& text, unsigned& value)
{
    std::string t = text;
    if (t.rfind("0x", 0) == 0)
        t = t.substr(2);
    if (t.empty() || t.size() > 8)
        return false;
    value = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        value = value << 4 | unsigned(d);
    }
    return true;
}

// Bytes of a "dump ... 16" line into out, indexed from first. ucsim pads
// the address to a column, gives up to 16 "xx " groups (fewer where a symbol
// starts a new line) in a 48-character field, then the same bytes as text,
// which may hold spaces and hex-looking letters: so the field is read by
// position.
bool parseDumpLine(const std::string& line, unsigned first, std::vector<uint8_t>& out,
                   unsigned& next)
{
    const size_t addressEnd = line.find(' ');
    unsigned address;
    if (addressEnd == std::string::npos || !parseHex(line.substr(0, addressEnd), address) ||
        address < first)
        return false;
    const size_t start = line.find_first_not_of(' ', addressEnd);
    if (start == std::string::npos)
        return false;
    for (size_t k = 0; k < 16 && address - first < out.size(); ++k, ++address) {
        const size_t at = start + 3 * k;
        if (at + 2 > line.size() || line[at] == ' ')
            break;
        unsigned v;
        if (!parseHex(line.substr(at, 2), v))
            return false;
        out[address - first] = uint8_t(v);
    }
    next = address;
    return true;
}

const char* const SFR_QUERY = "get sfr 0xe0 0xf0 0xd0 0x81 0x82 0x83 0x84 0x85 0x86";

} // namespace

std::string differences(const State& ours, const State& theirs)
{
    std::ostringstream out;
    auto field = [&](const char* name, unsigned a, unsigned b) {
        if (a != b)
            out << name << " ours " << std::hex << a << " ucsim " << b << std::dec << "; ";
    };
    field("pc", ours.pc, theirs.pc);
    field("a", ours.a, theirs.a);
    field("b", ours.b, theirs.b);
    field("psw", ours.psw, theirs.psw);
    field("sp", ours.sp, theirs.sp);
    field("dpl", ours.dpl, theirs.dpl);
    field("dph", ours.dph, theirs.dph);
    field("dpl1", ours.dpl1, theirs.dpl1);
    field("dph1", ours.dph1, theirs.dph1);
    field("dps", ours.dps, theirs.dps);
    if (ours.ucsimCycles != theirs.ucsimCycles)
        out << "cycles (MUL/DIV at 7) ours " << ours.ucsimCycles << " ucsim " << theirs.ucsimCycles
            << "; ";
    for (unsigned i = 0; i < 256; ++i)
        if (ours.iram[i] != theirs.iram[i])
            out << "iram[" << hex2(i) << "] ours " << hex2(ours.iram[i]) << " ucsim "
                << hex2(theirs.iram[i]) << "; ";
    for (size_t i = 0; i < ours.xram.size() && i < theirs.xram.size(); ++i)
        if (ours.xram[i] != theirs.xram[i])
            out << "xram+" << i << " ours " << hex2(ours.xram[i]) << " ucsim "
                << hex2(theirs.xram[i]) << "; ";
    return out.str();
}

State stateOf(const core8051::Core& core, uint16_t xFrom, uint16_t xTo, uint64_t mulDivCount)
{
    using namespace core8051;
    State s;
    s.pc = core.pc();
    s.a = core.a();
    s.b = core.b();
    s.psw = core.pswValue();
    s.sp = core.sp();
    s.dpl = core.sfrByte(sfr::DPL);
    s.dph = core.sfrByte(sfr::DPH);
    s.dpl1 = core.sfrByte(sfr::DPL1);
    s.dph1 = core.sfrByte(sfr::DPH1);
    s.dps = core.sfrByte(sfr::DPS);
    for (unsigned i = 0; i < 256; ++i)
        s.iram[i] = core.iram(uint8_t(i));
    for (unsigned x = xFrom; x <= xTo; ++x)
        s.xram.push_back(core.xdata(uint16_t(x)));
    s.ucsimCycles = core.cycles() + 2 * mulDivCount;
    return s;
}

std::string toIntelHex(std::span<const uint8_t> bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 16) {
        const size_t n = std::min<size_t>(16, bytes.size() - i);
        unsigned sum = unsigned(n) + unsigned(i >> 8) + unsigned(i & 0xFF);
        out += ":" + hex2(unsigned(n)) + hex2(unsigned(i >> 8)) + hex2(unsigned(i)) + "00";
        for (size_t k = 0; k < n; ++k) {
            out += hex2(bytes[i + k]);
            sum += bytes[i + k];
        }
        out += hex2(0x100 - (sum & 0xFF)) + "\n";
    }
    out += ":00000001FF\n";
    return out;
}

bool runUcsim(const std::string& hexPath, const std::vector<uint64_t>& at, uint16_t xFrom,
              uint16_t xTo, std::vector<State>& states, std::string& error)
{
    char range[64];
    std::snprintf(range, sizeof range, "dump xram 0x%x 0x%x 16", unsigned(xFrom), unsigned(xTo));
    // ucsim starts with random internal RAM and XDATA; the core starts zeroed.
    std::string commands = "fill iram 0 0xff 0\nfill xram 0 0xffff 0\nfill rom 0 0xffff 0\n"
                           "file \"" +
                           hexPath + "\"\nreset\n";
    uint64_t done = 0;
    for (uint64_t n : at) {
        if (n > done)
            commands += "step " + std::to_string(n - done) + "\n";
        done = n;
        commands += "pc\n" + std::string(SFR_QUERY) + "\ndump iram 0 0xff 16\n" + range + "\n";
    }
    commands += "quit\n";
    const std::string commandFile = hexPath + ".cmd";
    std::ofstream(commandFile) << commands;
    const Ran ran = runProgram({"s51", "-t", "DS320", "-b", "-q", "-C", commandFile});
    if (!ran.started || ran.exitCode != 0) {
        error = "s51 failed: " + ran.err;
        return false;
    }

    states.clear();
    enum Mode { Other, Pc, Sfr, Iram, Xram } mode = Other;
    State current;
    current.xram.assign(size_t(xTo - xFrom + 1), 0);
    std::vector<uint8_t> iram(256);
    int sfrIndex = 0;
    unsigned next = 0;
    uint64_t ticks = 0;
    bool pcSeen = false;
    std::istringstream lines(ran.out);
    std::string line;
    static const uint8_t sfrOrder[] = {0xE0, 0xF0, 0xD0, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86};
    while (std::getline(lines, line)) {
        if (line == "pc") {
            mode = Pc;
            pcSeen = false;
            continue;
        }
        if (line == SFR_QUERY) {
            mode = Sfr;
            sfrIndex = 0;
            continue;
        }
        if (line == "dump iram 0 0xff 16") {
            mode = Iram;
            continue;
        }
        if (line == range) {
            mode = Xram;
            continue;
        }
        if (line.rfind("step ", 0) == 0 || line == "quit") {
            mode = Other;
            continue;
        }
        const auto w = words(line);
        unsigned v;
        switch (mode) {
        case Other: {
            // "Stop at 0x...: (109) stepped N ticks": 4 ticks a machine cycle.
            const size_t at = line.find(" stepped ");
            if (line.rfind("Stop at", 0) == 0 && at != std::string::npos)
                ticks += std::stoull(line.substr(at + 9));
            break;
        }
        case Pc:
            if (!pcSeen && !w.empty() && parseHex(w[0], v)) {
                current.pc = uint16_t(v);
                pcSeen = true;
            }
            break;
        case Sfr: {
            if (w.size() < 2 || sfrIndex >= 9)
                break;
            const std::string& valueWord = (w[1].back() == ':' && w.size() > 3) ? w[3] : w[1];
            if (!parseHex(valueWord, v)) {
                error = "unexpected sfr line: " + line;
                return false;
            }
            const uint8_t value = uint8_t(v);
            switch (sfrOrder[sfrIndex++]) {
            case 0xE0:
                current.a = value;
                break;
            case 0xF0:
                current.b = value;
                break;
            case 0xD0:
                current.psw = value;
                break;
            case 0x81:
                current.sp = value;
                break;
            case 0x82:
                current.dpl = value;
                break;
            case 0x83:
                current.dph = value;
                break;
            case 0x84:
                current.dpl1 = value;
                break;
            case 0x85:
                current.dph1 = value;
                break;
            case 0x86:
                current.dps = value;
                break;
            }
            break;
        }
        case Iram:
            if (!parseDumpLine(line, 0, iram, next)) {
                error = "unexpected iram line: " + line;
                return false;
            }
            std::copy(iram.begin(), iram.end(), current.iram.begin());
            break;
        case Xram:
            if (!parseDumpLine(line, xFrom, current.xram, next)) {
                error = "unexpected xram line: " + line;
                return false;
            }
            // The last line of the range closes this snapshot.
            if (next > xTo) {
                // After a byte write to PSW ucsim keeps the written P until A
                // is next written; the chip's P is always A's parity.
                current.psw = uint8_t((current.psw & ~1) | (std::popcount(current.a) & 1));
                current.ucsimCycles = ticks / 4;
                states.push_back(current);
                mode = Other;
            }
            break;
        }
    }
    if (states.size() != at.size()) {
        error = "s51 gave " + std::to_string(states.size()) + " of " + std::to_string(at.size()) +
                " states";
        return false;
    }
    return true;
}

} // namespace coretest
