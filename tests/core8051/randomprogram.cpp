#include "randomprogram.h"

#include <random>
#include <stdexcept>

namespace coretest {

namespace {

struct Ins {
    std::vector<uint8_t> bytes;
    enum Fix { None, Rel, Ajmp, Ljmp, Abs16 } fix = None;
    size_t target = 0;      // instruction index the fix-up points at
    bool targetable = true; // false inside a pattern: a jump there would skip its set-up
};

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    std::vector<uint8_t> program()
    {
        // The body fills the first 2 KB block (so AJMP reaches every page
        // opcode), with a subroutine near the start of each 256-byte page
        // (so ACALL does), each jumped over by the body.
        std::vector<size_t> subStart;
        unsigned subPage = 0;
        while (size() < 0x790) {
            if (size() >> 8 >= subPage) {
                closeBlock();
                const size_t over = list_.size();
                list_.push_back({{0x80, 0}, Ins::Rel, 0, true});
                subStart.push_back(list_.size());
                const size_t length = 4 + pick(9);
                while (list_.size() < subStart.back() + length)
                    emitRandom(true);
                list_.push_back({{uint8_t(pick(4) == 0 ? 0x32 : 0x22)}}); // RET, sometimes RETI
                closeBlock();
                list_[over].target = list_.size();
                subPage = (size() >> 8) + 1;
            }
            emitRandom(false);
        }
        list_.push_back({{0x02, 0x00, 0x00}}); // LJMP 0: round again
        closeBlock();
        for (auto& [index, sub] : calls_)
            list_[index].target = subStart[sub % subStart.size()];
        return layout();
    }

private:
    size_t size() const
    {
        size_t n = 0;
        for (const Ins& i : list_)
            n += i.bytes.size();
        return n;
    }
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
    uint8_t byte() { return uint8_t(pick(256)); }

    uint8_t directRead()
    {
        static const uint8_t sfrs[] = {0xE0, 0xF0, 0xD0, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x92};
        return pick(4) == 0 ? sfrs[pick(sizeof sfrs)] : uint8_t(pick(0x80));
    }
    uint8_t directWrite(bool inSub)
    {
        // Not PSW (a byte write is a documented ucsim difference), not DPS
        // (only its select bit exists), not SP inside a subroutine.
        static const uint8_t sfrs[] = {0xE0, 0xF0, 0x82, 0x83, 0x84, 0x85, 0x92, 0x81};
        const unsigned n = inSub ? sizeof sfrs - 1 : sizeof sfrs;
        return pick(4) == 0 ? sfrs[pick(n)] : uint8_t(pick(0x80));
    }
    uint8_t bitRead()
    {
        switch (pick(4)) {
        case 0:
            return uint8_t(0xE0 + pick(8));
        case 1:
            return uint8_t(0xF0 + pick(8));
        case 2:
            return uint8_t(0xD0 + pick(8));
        default:
            return uint8_t(pick(0x80));
        }
    }
    uint8_t bitWrite()
    {
        static const uint8_t psw[] = {0xD1, 0xD2, 0xD5, 0xD6, 0xD7};
        switch (pick(4)) {
        case 0:
            return uint8_t(0xE0 + pick(8));
        case 1:
            return uint8_t(0xF0 + pick(8));
        case 2:
            return psw[pick(sizeof psw)];
        default:
            return uint8_t(pick(0x80));
        }
    }

    void add(std::vector<uint8_t> bytes, Ins::Fix fix = Ins::None, bool targetable = true)
    {
        Ins ins{std::move(bytes), fix, 0, targetable};
        if (fix == Ins::Rel || fix == Ins::Ajmp || fix == Ins::Ljmp)
            pending_.push_back(list_.size());
        list_.push_back(std::move(ins));
    }

    // Forward branches of the block just finished get a target 1..12
    // instructions ahead within it (the block's last instruction included).
    void closeBlock()
    {
        const size_t last = list_.size() - 1;
        for (size_t i : pending_) {
            std::vector<size_t> candidates;
            for (size_t t = i + 1; t <= std::min(last, i + 12); ++t)
                if (list_[t].targetable)
                    candidates.push_back(t);
            list_[i].target = candidates.empty() ? last : candidates[pick(candidates.size())];
        }
        pending_.clear();
    }

    void emitRandom(bool inSub)
    {
        const uint8_t op = byte();
        const unsigned lo = op & 0x0F;
        if (lo == 1) { // AJMP forward, or ACALL through the call pattern
            if (op & 0x10)
                emitCall(inSub, true);
            else
                add({op, 0}, Ins::Ajmp);
            return;
        }
        // @Ri writes could reach a subroutine's return address in the upper RAM.
        const bool riWrite = op == 0x06 || op == 0x07 || op == 0x16 || op == 0x17 || op == 0x76 ||
                             op == 0x77 || op == 0xA6 || op == 0xA7 || op == 0xC6 || op == 0xC7 ||
                             op == 0xD6 || op == 0xD7 || op == 0xF6 || op == 0xF7;
        if (inSub && riWrite)
            return;
        switch (op) {
        case 0x02:
            add({op, 0, 0}, Ins::Ljmp);
            return;
        case 0x12:
            emitCall(inSub, false);
            return;
        case 0x22:
        case 0x32:
        case 0xA5:
            return;
        case 0x05:
        case 0x15:
        case 0x42:
        case 0x52:
        case 0x62:
        case 0xC5:
        case 0xF5:
            add({op, directWrite(inSub)});
            return;
        case 0x86:
        case 0x87:
        case 0x88:
        case 0x89:
        case 0x8A:
        case 0x8B:
        case 0x8C:
        case 0x8D:
        case 0x8E:
        case 0x8F:
            add({op, directWrite(inSub)});
            return;
        case 0x43:
        case 0x53:
        case 0x63:
        case 0x75:
            add({op, directWrite(inSub), byte()});
            return;
        case 0x10:
            add({op, bitWrite(), 0}, Ins::Rel);
            return;
        case 0x20:
        case 0x30:
            add({op, bitRead(), 0}, Ins::Rel);
            return;
        case 0x24:
        case 0x34:
        case 0x44:
        case 0x54:
        case 0x64:
        case 0x74:
        case 0x94:
            add({op, byte()});
            return;
        case 0x25:
        case 0x35:
        case 0x45:
        case 0x55:
        case 0x65:
        case 0x95:
        case 0xE5:
        case 0xA6:
        case 0xA7:
        case 0xA8:
        case 0xA9:
        case 0xAA:
        case 0xAB:
        case 0xAC:
        case 0xAD:
        case 0xAE:
        case 0xAF:
            add({op, directRead()});
            return;
        case 0x40:
        case 0x50:
        case 0x60:
        case 0x70:
        case 0x80:
            add({op, 0}, Ins::Rel);
            return;
        case 0xD8:
        case 0xD9:
        case 0xDA:
        case 0xDB:
        case 0xDC:
        case 0xDD:
        case 0xDE:
        case 0xDF:
            add({op, 0}, Ins::Rel);
            return;
        case 0x72:
        case 0x82:
        case 0xA0:
        case 0xB0:
        case 0xA2:
            add({op, bitRead()});
            return;
        case 0x92:
        case 0xB2:
        case 0xC2:
        case 0xD2:
            add({op, bitWrite()});
            return;
        case 0x73:
            emitJumpTable();
            return;
        case 0x76:
        case 0x77:
        case 0x78:
        case 0x79:
        case 0x7A:
        case 0x7B:
        case 0x7C:
        case 0x7D:
        case 0x7E:
        case 0x7F:
            add({op, byte()});
            return;
        case 0x85:
            add({op, directRead(), directWrite(inSub)});
            return;
        case 0x90:
            add({op, byte(), byte()});
            return;
        case 0x93: // MOVC A,@A+DPTR inside the image
            add({0x90, 0x00, uint8_t(pick(4))});
            add({op}, Ins::None, false);
            return;
        case 0xB4:
        case 0xB6:
        case 0xB7:
        case 0xB8:
        case 0xB9:
        case 0xBA:
        case 0xBB:
        case 0xBC:
        case 0xBD:
        case 0xBE:
        case 0xBF:
            add({op, byte(), 0}, Ins::Rel);
            return;
        case 0xB5:
            add({op, directRead(), 0}, Ins::Rel);
            return;
        case 0xD5:
            add({op, directWrite(inSub), 0}, Ins::Rel);
            return;
        case 0xC0:
        case 0xD0:
            if (inSub) { // balanced, so the return address stays where it is
                add({0xC0, directRead()});
                add({0xD0, directWrite(true)}, Ins::None, false);
                return;
            }
            {
                uint8_t d = op == 0xC0 ? directRead() : directWrite(false);
                if (d == 0x81 || d == 0xD0)
                    d = 0x30;
                add({op, d});
            }
            return;
        case 0xE0:
        case 0xF0: {
            const uint16_t x =
                uint16_t(RANDOM_XRAM_FROM + pick(RANDOM_XRAM_TO - RANDOM_XRAM_FROM + 1));
            add({0x90, uint8_t(x >> 8), uint8_t(x)});
            add({op}, Ins::None, false);
            return;
        }
        case 0xE2:
        case 0xE3:
        case 0xF2:
        case 0xF3: {
            // ucsim takes the high byte of MOVX @Ri from P2, the EZ-USB from
            // MPAGE: both get the same page.
            const uint8_t page = uint8_t((RANDOM_XRAM_FROM >> 8) + pick(4));
            add({0x75, 0x92, page});
            add({0x75, 0xA0, page}, Ins::None, false);
            add({op}, Ins::None, false);
            return;
        }
        default:
            break;
        }
        // Everything left is one byte: register, @Ri, A and carry forms.
        add({op});
        // Now and then a bank switch or a DPTR selection, the safe way.
        if (pick(16) == 0) {
            add({0x75, 0xD0, uint8_t(pick(4) << 3 | (byte() & 0xE6))});
            add({0x74, byte()}, Ins::None, false); // A written after PSW: ucsim's P is right again
        } else if (pick(24) == 0) {
            add({0x75, 0x86, uint8_t(pick(2))});
        }
    }

    void emitCall(bool inSub, bool shortCall)
    {
        if (inSub)
            return;
        add({0x75, 0x81, uint8_t(0x80 + pick(0x60))});
        const size_t index = list_.size();
        if (shortCall)
            add({0x11, 0}, Ins::None, false); // opcode page set in layout
        else
            add({0x12, 0, 0}, Ins::None, false);
        list_[index].fix = shortCall ? Ins::Ajmp : Ins::Ljmp;
        calls_.emplace_back(index, pick(64));
    }

    // JMP @A+DPTR into a table of four SJMPs that all land after it.
    void emitJumpTable()
    {
        add({0x54, 0x03});             // ANL A,#3
        add({0x23}, Ins::None, false); // RL A
        const size_t mov = list_.size();
        add({0x90, 0, 0}, Ins::None, false); // MOV DPTR,#table
        add({0x73}, Ins::None, false);       // JMP @A+DPTR
        const size_t table = list_.size();
        list_[mov].fix = Ins::Abs16;
        list_[mov].target = table;
        for (int i = 0; i < 4; ++i)
            list_.push_back({{0x80, 0}, Ins::Rel, table + 4, false});
        add({0x00}); // where the table lands
    }

    std::vector<uint8_t> layout()
    {
        std::vector<uint16_t> address(list_.size() + 1);
        for (size_t i = 0; i < list_.size(); ++i)
            address[i + 1] = uint16_t(address[i] + list_[i].bytes.size());
        if (address.back() > 0x0800)
            throw std::logic_error("random program outgrew its 2 KB block");
        std::vector<uint8_t> out;
        for (size_t i = 0; i < list_.size(); ++i) {
            Ins ins = list_[i];
            const uint16_t next = address[i + 1];
            const uint16_t to = address[ins.target];
            switch (ins.fix) {
            case Ins::None:
                break;
            case Ins::Rel: {
                const int rel = int(to) - int(next);
                if (rel < -128 || rel > 127)
                    throw std::logic_error("branch out of reach");
                ins.bytes.back() = uint8_t(int8_t(rel));
                break;
            }
            case Ins::Ajmp: // the whole program is in the first 2 KB block
                ins.bytes[0] = uint8_t((ins.bytes[0] & 0x1F) | ((to >> 3) & 0xE0));
                ins.bytes[1] = uint8_t(to);
                break;
            case Ins::Ljmp:
            case Ins::Abs16:
                ins.bytes[1] = uint8_t(to >> 8);
                ins.bytes[2] = uint8_t(to);
                break;
            }
            out.insert(out.end(), ins.bytes.begin(), ins.bytes.end());
        }
        return out;
    }

    std::mt19937 rng_;
    std::vector<Ins> list_;
    std::vector<size_t> pending_;
    std::vector<std::pair<size_t, unsigned>> calls_;
};

} // namespace

std::vector<uint8_t> randomProgram(uint32_t seed)
{
    return Generator(seed).program();
}

} // namespace coretest
