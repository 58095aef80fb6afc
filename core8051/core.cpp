#include "core.h"

#include <algorithm>
#include <bit>

namespace core8051 {

namespace {

constexpr uint8_t SFR_BASE = 0x80;

struct OpcodeTables {
    std::array<uint8_t, 256> cycles{};
    std::array<uint8_t, 256> length{};
};

// Built from the opcode map by column (low nibble) and row (high nibble).
constexpr OpcodeTables makeTables()
{
    OpcodeTables t;
    for (unsigned op = 0; op < 256; ++op) {
        const unsigned lo = op & 0x0F, hi = op >> 4;
        uint8_t len = 1, cyc = 1;
        if (lo >= 8 || lo == 6 || lo == 7) {
            // Register and @Ri forms: one byte, except where a direct address
            // or an immediate byte follows.
            switch (hi) {
            case 0x7: // MOV Rn/@Ri,#data
            case 0x8: // MOV direct,Rn/@Ri
            case 0xA: // MOV Rn/@Ri,direct
            case 0xD:
                len = (hi == 0xD) ? ((lo >= 8) ? 2 : 1) : 2; // DJNZ Rn,rel / XCHD
                cyc = (hi == 0xD) ? ((lo >= 8) ? 3 : 1) : 2;
                break;
            case 0xB: // CJNE Rn/@Ri,#data,rel
                len = 3;
                cyc = 4;
                break;
            default:
                break;
            }
        } else if (lo == 1) { // AJMP / ACALL
            len = 2;
            cyc = 3;
        } else if (lo == 4 || lo == 5) {
            // Accumulator forms: #data (lo 4) and direct (lo 5).
            len = 2;
            cyc = 2;
            if (lo == 4) {
                switch (hi) {
                case 0x0:
                case 0x1:
                case 0xC:
                case 0xD:
                case 0xE:
                case 0xF:
                    len = 1; // INC A, DEC A, SWAP, DA, CLR A, CPL A
                    cyc = 1;
                    break;
                case 0x8:
                case 0xA: // DIV, MUL
                    len = 1;
                    cyc = 5;
                    break;
                case 0xB: // CJNE A,#data,rel
                    len = 3;
                    cyc = 4;
                    break;
                default:
                    break;
                }
            } else {
                switch (hi) {
                case 0x8: // MOV direct,direct
                    len = 3;
                    cyc = 3;
                    break;
                case 0xB: // CJNE A,direct,rel
                    len = 3;
                    cyc = 4;
                    break;
                case 0xD: // DJNZ direct,rel
                    len = 3;
                    cyc = 4;
                    break;
                default:
                    break;
                }
            }
        }
        t.length[op] = len;
        t.cycles[op] = cyc;
    }
    // Column 0: relative branches, bit jumps and single oddities.
    constexpr uint8_t col0[16][2] = {{1, 1}, {3, 4}, {3, 4}, {3, 4}, {2, 3}, {2, 3},
                                     {2, 3}, {2, 3}, {2, 3}, {3, 3}, {2, 2}, {2, 2},
                                     {2, 2}, {2, 2}, {1, 2}, {1, 2}};
    // Column 2: LJMP, LCALL, RET, RETI, ORL/ANL/XRL direct,A, ORL C,bit,
    // ANL C,bit, MOV bit,C, MOV C,bit, CPL bit, CLR bit, SETB bit, MOVX @Ri.
    constexpr uint8_t col2[16][2] = {{3, 4}, {3, 4}, {1, 4}, {1, 4}, {2, 2}, {2, 2},
                                     {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2},
                                     {2, 2}, {2, 2}, {1, 2}, {1, 2}};
    // Column 3: RR, RRC, RL, RLC, ORL/ANL/XRL direct,#data, JMP @A+DPTR,
    // MOVC @A+PC, MOVC @A+DPTR, INC DPTR, CPL C, CLR C, SETB C, MOVX @Ri.
    constexpr uint8_t col3[16][2] = {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {3, 3}, {3, 3},
                                     {3, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 1},
                                     {1, 1}, {1, 1}, {1, 2}, {1, 2}};
    for (unsigned hi = 0; hi < 16; ++hi) {
        t.length[hi << 4] = col0[hi][0];
        t.cycles[hi << 4] = col0[hi][1];
        t.length[(hi << 4) | 2] = col2[hi][0];
        t.cycles[(hi << 4) | 2] = col2[hi][1];
        t.length[(hi << 4) | 3] = col3[hi][0];
        t.cycles[(hi << 4) | 3] = col3[hi][1];
    }
    t.length[0x90] = 3; // MOV DPTR,#data16
    t.cycles[0x90] = 3;
    t.length[0x75] = 3; // MOV direct,#data
    t.cycles[0x75] = 3;
    t.length[0xA5] = 1; // undefined: a one-cycle no-op here
    t.cycles[0xA5] = 1;
    t.length[0xC5] = 2; // XCH A,direct
    t.cycles[0xC5] = 2;
    return t;
}

constexpr OpcodeTables TABLES = makeTables();

constexpr bool parity(uint8_t v)
{
    return std::popcount(v) & 1;
}

} // namespace

uint8_t baseCycles(uint8_t opcode)
{
    return TABLES.cycles[opcode];
}

uint8_t instructionLength(uint8_t opcode)
{
    return TABLES.length[opcode];
}

Core::Core()
{
    reset();
}

void Core::reset()
{
    sfr_.fill(0);
    sfr_[sfr::SP - SFR_BASE] = 0x07;
    sfr_[sfr::CKCON - SFR_BASE] = 0x01;
    pc_ = 0;
    instructionPc_ = 0;
}

void Core::clearMemory()
{
    ++memoryChanges_;
    mem_.fill(0);
    iram_.fill(0);
}

size_t Core::load(uint16_t address, std::span<const uint8_t> bytes)
{
    if (address >= RAM_SIZE)
        return 0;
    const size_t n = std::min<size_t>(bytes.size(), RAM_SIZE - address);
    std::copy_n(bytes.begin(), n, mem_.begin() + address);
    ++memoryChanges_;
    return n;
}

void Core::hookSfr(uint8_t address, SfrRead read, SfrWrite write)
{
    if (address < SFR_BASE)
        return;
    switch (address) {
    case sfr::SP:
    case sfr::DPL:
    case sfr::DPH:
    case sfr::DPL1:
    case sfr::DPH1:
    case sfr::DPS:
    case sfr::CKCON:
    case sfr::MPAGE:
    case sfr::PSW:
    case sfr::ACC:
    case sfr::B:
        return;
    default:
        break;
    }
    const unsigned i = address - SFR_BASE;
    sfrRead_[i] = std::move(read);
    sfrWrite_[i] = std::move(write);
    const bool hooked = sfrRead_[i] || sfrWrite_[i];
    sfrKind_[i] = uint8_t((sfrKind_[i] & ~HOOKED) | (hooked ? HOOKED : 0));
}

void Core::setSfrMissing(uint8_t address, bool missing)
{
    if (address < SFR_BASE)
        return;
    uint8_t& kind = sfrKind_[address - SFR_BASE];
    kind = uint8_t((kind & ~MISSING) | (missing ? MISSING : 0));
}

void Core::hookXdata(XdataRead read, XdataWrite write)
{
    xRead_ = std::move(read);
    xWrite_ = std::move(write);
}

uint8_t Core::pswValue() const
{
    return (sfr_[sfr::PSW - SFR_BASE] & ~psw::P) | (parity(a()) ? psw::P : 0);
}

uint16_t Core::dptr0() const
{
    return uint16_t(sfr_[sfr::DPH - SFR_BASE] << 8 | sfr_[sfr::DPL - SFR_BASE]);
}

uint16_t Core::dptr() const
{
    const unsigned o = (sfr_[sfr::DPS - SFR_BASE] & 1) ? 2 : 0;
    return uint16_t(sfr_[sfr::DPH - SFR_BASE + o] << 8 | sfr_[sfr::DPL - SFR_BASE + o]);
}

void Core::setDptr(uint16_t value)
{
    const unsigned o = (sfr_[sfr::DPS - SFR_BASE] & 1) ? 2 : 0;
    sfr_[sfr::DPL - SFR_BASE + o] = uint8_t(value);
    sfr_[sfr::DPH - SFR_BASE + o] = uint8_t(value >> 8);
}

uint8_t Core::xdata(uint16_t address) const
{
    if (address < ramEnd_)
        return mem_[address];
    return xRead_ ? xRead_(address) : 0;
}

uint8_t Core::readDirect(uint8_t address)
{
    if (address < SFR_BASE)
        return iram_[address];
    const unsigned i = address - SFR_BASE;
    if (sfrKind_[i]) [[unlikely]] {
        if (sfrKind_[i] & MISSING) {
            fault(address, Rule::MissingSfr);
            return 0;
        }
        if (sfrRead_[i])
            return sfrRead_[i](address);
    }
    return address == sfr::PSW ? pswValue() : sfr_[i];
}

void Core::writeDirect(uint8_t address, uint8_t value)
{
    if (address < SFR_BASE) {
        iram_[address] = value;
        return;
    }
    const unsigned i = address - SFR_BASE;
    if (sfrKind_[i]) [[unlikely]] {
        if (sfrKind_[i] & MISSING)
            fault(address, Rule::MissingSfr);
        else if (sfrWrite_[i])
            sfrWrite_[i](address, value);
        return;
    }
    sfr_[i] = address == sfr::DPS ? (value & 1) : value;
}

bool Core::readBit(uint8_t bit)
{
    const uint8_t address = bit < 0x80 ? uint8_t(0x20 + (bit >> 3)) : uint8_t(bit & 0xF8);
    return (readDirect(address) >> (bit & 7)) & 1;
}

void Core::writeBit(uint8_t bit, bool value)
{
    const uint8_t address = bit < 0x80 ? uint8_t(0x20 + (bit >> 3)) : uint8_t(bit & 0xF8);
    if (address >= SFR_BASE && (sfrKind_[address - SFR_BASE] & MISSING)) [[unlikely]] {
        fault(address, Rule::MissingSfr); // once, not for the read and the write
        return;
    }
    const uint8_t mask = uint8_t(1u << (bit & 7));
    const uint8_t old = readDirect(address);
    writeDirect(address, value ? (old | mask) : (old & ~mask));
}

uint8_t Core::readX(uint16_t address)
{
    if (address < ramEnd_)
        return mem_[address];
    return xRead_ ? xRead_(address) : 0;
}

void Core::writeX(uint16_t address, uint8_t value)
{
    if (address < ramEnd_) {
        memoryChanges_ += mem_[address] != value;
        mem_[address] = value;
    } else if (xWrite_)
        xWrite_(address, value);
}

uint8_t Core::readCode(uint16_t address)
{
    if (address < ramEnd_)
        return mem_[address];
    fault(address, Rule::ReservedMemory);
    return 0;
}

void Core::push(uint8_t value)
{
    uint8_t& sp = sfr_[sfr::SP - SFR_BASE];
    if (sp == 0xFF) [[unlikely]]
        fault(0x00, Rule::StackOverflow);
    iram_[++sp] = value;
}

uint8_t Core::pop()
{
    uint8_t& sp = sfr_[sfr::SP - SFR_BASE];
    return iram_[sp--];
}

void Core::setCarry(bool c)
{
    uint8_t& p = pswRef();
    p = c ? (p | psw::CY) : (p & ~psw::CY);
}

void Core::add(uint8_t value, bool withCarry)
{
    const uint8_t a = acc();
    const unsigned c = withCarry && carry() ? 1 : 0;
    const unsigned r = a + value + c;
    uint8_t p = pswRef() & ~(psw::CY | psw::AC | psw::OV);
    if (r > 0xFF)
        p |= psw::CY;
    if ((a & 0x0F) + (value & 0x0F) + c > 0x0F)
        p |= psw::AC;
    if ((a ^ r) & (value ^ r) & 0x80)
        p |= psw::OV;
    pswRef() = p;
    acc() = uint8_t(r);
}

void Core::subb(uint8_t value)
{
    const uint8_t a = acc();
    const unsigned c = carry() ? 1 : 0;
    const uint8_t r = uint8_t(a - value - c);
    uint8_t p = pswRef() & ~(psw::CY | psw::AC | psw::OV);
    if (unsigned(a) < unsigned(value) + c)
        p |= psw::CY;
    if (unsigned(a & 0x0F) < unsigned(value & 0x0F) + c)
        p |= psw::AC;
    if ((a ^ value) & (a ^ r) & 0x80)
        p |= psw::OV;
    pswRef() = p;
    acc() = r;
}

bool Core::atSelfJump() const
{
    const uint8_t op = mem_[pc_];
    if (op == 0x80)
        return mem_[uint16_t(pc_ + 1)] == 0xFE;
    if (op == 0x02)
        return (mem_[uint16_t(pc_ + 1)] << 8 | mem_[uint16_t(pc_ + 2)]) == pc_;
    if ((op & 0x1F) == 0x01) { // AJMP
        const uint16_t target =
            uint16_t(((pc_ + 2) & 0xF800) | ((op & 0xE0) << 3) | mem_[uint16_t(pc_ + 1)]);
        return target == pc_;
    }
    return false;
}

uint64_t Core::run(uint64_t count, bool stopAtSelfJump)
{
    uint64_t n = 0;
    while (n < count) {
        if (stopAtSelfJump && atSelfJump())
            break;
        step();
        ++n;
    }
    return n;
}

void Core::enterInterrupt(uint16_t vector)
{
    push(uint8_t(pc_));
    push(uint8_t(pc_ >> 8));
    pc_ = vector;
}

unsigned Core::step()
{
    // A program that runs away leaves the RAM once: that is reported, not
    // every instruction after it.
    const uint16_t previous = instructionPc_;
    instructionPc_ = pc_;
    if (pc_ >= ramEnd_ && previous < ramEnd_) [[unlikely]]
        fault(pc_, Rule::CodeOutsideRam);
    const uint8_t op = fetch();
    unsigned cyc = TABLES.cycles[op];
    switch (op) {
    case 0x00: // NOP
    case 0xA5: // undefined on the chip; a one-byte no-op here
        if (instructionPc_ < ramEnd_)
            fault(instructionPc_, Rule::UndefinedOpcode);
        break;
    case 0x01:
    case 0x21:
    case 0x41:
    case 0x61:
    case 0x81:
    case 0xA1:
    case 0xC1:
    case 0xE1: {
        const uint8_t lo = fetch(); // AJMP
        pc_ = uint16_t((pc_ & 0xF800) | ((op & 0xE0) << 3) | lo);
        break;
    }
    case 0x11:
    case 0x31:
    case 0x51:
    case 0x71:
    case 0x91:
    case 0xB1:
    case 0xD1:
    case 0xF1: {
        const uint8_t lo = fetch(); // ACALL
        push(uint8_t(pc_));
        push(uint8_t(pc_ >> 8));
        pc_ = uint16_t((pc_ & 0xF800) | ((op & 0xE0) << 3) | lo);
        break;
    }
    case 0x02: { // LJMP
        const uint8_t hi = fetch();
        uint8_t lo = fetch();
        if (pc_ == 0x0046 && autovector_ >= 0) [[unlikely]]
            lo = uint8_t(autovector_);
        pc_ = uint16_t(hi << 8 | lo);
        break;
    }
    case 0x12: { // LCALL
        const uint8_t hi = fetch();
        const uint8_t lo = fetch();
        push(uint8_t(pc_));
        push(uint8_t(pc_ >> 8));
        pc_ = uint16_t(hi << 8 | lo);
        break;
    }
    case 0x22:   // RET
    case 0x32: { // RETI
        const uint8_t hi = pop();
        const uint8_t lo = pop();
        pc_ = uint16_t(hi << 8 | lo);
        if (op == 0x32 && onReti)
            onReti();
        break;
    }
    case 0x03: // RR A
        acc() = uint8_t(acc() >> 1 | acc() << 7);
        break;
    case 0x13: { // RRC A
        const bool c = acc() & 1;
        acc() = uint8_t(acc() >> 1 | (carry() ? 0x80 : 0));
        setCarry(c);
        break;
    }
    case 0x23: // RL A
        acc() = uint8_t(acc() << 1 | acc() >> 7);
        break;
    case 0x33: { // RLC A
        const bool c = acc() & 0x80;
        acc() = uint8_t(acc() << 1 | (carry() ? 1 : 0));
        setCarry(c);
        break;
    }
    case 0x04:
        ++acc();
        break;
    case 0x05: {
        const uint8_t d = fetch();
        writeDirect(d, uint8_t(readDirect(d) + 1));
        break;
    }
    case 0x06:
    case 0x07:
        ++iram_[reg(op & 1)];
        break;
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
        ++reg(op & 7);
        break;
    case 0x14:
        --acc();
        break;
    case 0x15: {
        const uint8_t d = fetch();
        writeDirect(d, uint8_t(readDirect(d) - 1));
        break;
    }
    case 0x16:
    case 0x17:
        --iram_[reg(op & 1)];
        break;
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x1B:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
        --reg(op & 7);
        break;

    // Relative branches on a bit, the carry or A. Offsets count from the
    // next instruction.
    case 0x10:
    case 0x20:
    case 0x30: { // JBC, JB, JNB
        const uint8_t bit = fetch();
        const int8_t rel = int8_t(fetch());
        const bool set = readBit(bit);
        if (op == 0x10 && set)
            writeBit(bit, false);
        if ((op == 0x30) != set)
            pc_ = uint16_t(pc_ + rel);
        break;
    }
    case 0x40:
    case 0x50:
    case 0x60:
    case 0x70:
    case 0x80: { // JC, JNC, JZ, JNZ, SJMP
        const int8_t rel = int8_t(fetch());
        bool take = true;
        switch (op) {
        case 0x40:
            take = carry();
            break;
        case 0x50:
            take = !carry();
            break;
        case 0x60:
            take = acc() == 0;
            break;
        case 0x70:
            take = acc() != 0;
            break;
        default:
            break;
        }
        if (take)
            pc_ = uint16_t(pc_ + rel);
        break;
    }
    case 0x73: // JMP @A+DPTR
        pc_ = uint16_t(acc() + dptr());
        break;

    // Arithmetic on A.
    case 0x24:
        add(fetch(), false);
        break;
    case 0x25:
        add(readDirect(fetch()), false);
        break;
    case 0x26:
    case 0x27:
        add(iram_[reg(op & 1)], false);
        break;
    case 0x28:
    case 0x29:
    case 0x2A:
    case 0x2B:
    case 0x2C:
    case 0x2D:
    case 0x2E:
    case 0x2F:
        add(reg(op & 7), false);
        break;
    case 0x34:
        add(fetch(), true);
        break;
    case 0x35:
        add(readDirect(fetch()), true);
        break;
    case 0x36:
    case 0x37:
        add(iram_[reg(op & 1)], true);
        break;
    case 0x38:
    case 0x39:
    case 0x3A:
    case 0x3B:
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x3F:
        add(reg(op & 7), true);
        break;
    case 0x94:
        subb(fetch());
        break;
    case 0x95:
        subb(readDirect(fetch()));
        break;
    case 0x96:
    case 0x97:
        subb(iram_[reg(op & 1)]);
        break;
    case 0x98:
    case 0x99:
    case 0x9A:
    case 0x9B:
    case 0x9C:
    case 0x9D:
    case 0x9E:
    case 0x9F:
        subb(reg(op & 7));
        break;

    // Logic: ORL (4x), ANL (5x), XRL (6x).
    case 0x42:
    case 0x52:
    case 0x62: { // op direct,A
        const uint8_t d = fetch();
        const uint8_t v = readDirect(d);
        writeDirect(d, op == 0x42 ? (v | acc()) : op == 0x52 ? (v & acc()) : (v ^ acc()));
        break;
    }
    case 0x43:
    case 0x53:
    case 0x63: { // op direct,#data
        const uint8_t d = fetch();
        const uint8_t imm = fetch();
        const uint8_t v = readDirect(d);
        writeDirect(d, op == 0x43 ? (v | imm) : op == 0x53 ? (v & imm) : (v ^ imm));
        break;
    }
    case 0x44:
    case 0x45:
    case 0x46:
    case 0x47:
    case 0x48:
    case 0x49:
    case 0x4A:
    case 0x4B:
    case 0x4C:
    case 0x4D:
    case 0x4E:
    case 0x4F:
    case 0x54:
    case 0x55:
    case 0x56:
    case 0x57:
    case 0x58:
    case 0x59:
    case 0x5A:
    case 0x5B:
    case 0x5C:
    case 0x5D:
    case 0x5E:
    case 0x5F:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0x68:
    case 0x69:
    case 0x6A:
    case 0x6B:
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F: {
        const unsigned lo = op & 0x0F;
        uint8_t v;
        if (lo == 4)
            v = fetch();
        else if (lo == 5)
            v = readDirect(fetch());
        else if (lo < 8)
            v = iram_[reg(op & 1)];
        else
            v = reg(op & 7);
        switch (op >> 4) {
        case 0x4:
            acc() |= v;
            break;
        case 0x5:
            acc() &= v;
            break;
        default:
            acc() ^= v;
            break;
        }
        break;
    }

    // Carry-bit operations.
    case 0x72: {
        const bool b = readBit(fetch());
        setCarry(carry() || b);
        break;
    }
    case 0xA0: {
        const bool b = readBit(fetch());
        setCarry(carry() || !b);
        break;
    }
    case 0x82: {
        const bool b = readBit(fetch());
        setCarry(carry() && b);
        break;
    }
    case 0xB0: {
        const bool b = readBit(fetch());
        setCarry(carry() && !b);
        break;
    }
    case 0xA2:
        setCarry(readBit(fetch()));
        break;
    case 0x92:
        writeBit(fetch(), carry());
        break;
    case 0xB2: {
        const uint8_t bit = fetch();
        writeBit(bit, !readBit(bit));
        break;
    }
    case 0xC2:
        writeBit(fetch(), false);
        break;
    case 0xD2:
        writeBit(fetch(), true);
        break;
    case 0xB3:
        pswRef() ^= psw::CY;
        break;
    case 0xC3:
        setCarry(false);
        break;
    case 0xD3:
        setCarry(true);
        break;

    // Moves.
    case 0x74:
        acc() = fetch();
        break;
    case 0x75: {
        const uint8_t d = fetch();
        writeDirect(d, fetch());
        break;
    }
    case 0x76:
    case 0x77:
        iram_[reg(op & 1)] = fetch();
        break;
    case 0x78:
    case 0x79:
    case 0x7A:
    case 0x7B:
    case 0x7C:
    case 0x7D:
    case 0x7E:
    case 0x7F:
        reg(op & 7) = fetch();
        break;
    case 0x85: { // MOV direct,direct: the source comes first in the encoding
        const uint8_t src = fetch();
        const uint8_t dst = fetch();
        writeDirect(dst, readDirect(src));
        break;
    }
    case 0x86:
    case 0x87:
        writeDirect(fetch(), iram_[reg(op & 1)]);
        break;
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x8B:
    case 0x8C:
    case 0x8D:
    case 0x8E:
    case 0x8F:
        writeDirect(fetch(), reg(op & 7));
        break;
    case 0x90: {
        const uint8_t hi = fetch();
        const uint8_t lo = fetch();
        setDptr(uint16_t(hi << 8 | lo));
        break;
    }
    case 0xA3:
        setDptr(uint16_t(dptr() + 1));
        break;
    case 0xA6:
    case 0xA7:
        iram_[reg(op & 1)] = readDirect(fetch());
        break;
    case 0xA8:
    case 0xA9:
    case 0xAA:
    case 0xAB:
    case 0xAC:
    case 0xAD:
    case 0xAE:
    case 0xAF:
        reg(op & 7) = readDirect(fetch());
        break;
    case 0xE5:
        acc() = readDirect(fetch());
        break;
    case 0xE6:
    case 0xE7:
        acc() = iram_[reg(op & 1)];
        break;
    case 0xE8:
    case 0xE9:
    case 0xEA:
    case 0xEB:
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF:
        acc() = reg(op & 7);
        break;
    case 0xF5:
        writeDirect(fetch(), acc());
        break;
    case 0xF6:
    case 0xF7:
        iram_[reg(op & 1)] = acc();
        break;
    case 0xF8:
    case 0xF9:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFD:
    case 0xFE:
    case 0xFF:
        reg(op & 7) = acc();
        break;
    case 0x83:
        acc() = readCode(uint16_t(pc_ + acc()));
        break; // MOVC A,@A+PC
    case 0x93:
        acc() = readCode(uint16_t(dptr() + acc()));
        break; // MOVC A,@A+DPTR

    // External data: MOVX takes 2 cycles plus the CKCON stretch.
    case 0xE0:
        acc() = readX(dptr());
        cyc += sfr_[sfr::CKCON - SFR_BASE] & 7;
        break;
    case 0xE2:
    case 0xE3:
        acc() = readX(uint16_t(sfr_[sfr::MPAGE - SFR_BASE] << 8 | reg(op & 1)));
        cyc += sfr_[sfr::CKCON - SFR_BASE] & 7;
        break;
    case 0xF0:
        writeX(dptr(), acc());
        cyc += sfr_[sfr::CKCON - SFR_BASE] & 7;
        break;
    case 0xF2:
    case 0xF3:
        writeX(uint16_t(sfr_[sfr::MPAGE - SFR_BASE] << 8 | reg(op & 1)), acc());
        cyc += sfr_[sfr::CKCON - SFR_BASE] & 7;
        break;

    case 0x84: { // DIV AB; by zero: OV set, CY clear, A and B left as they were
        const uint8_t a = acc(), b = sfr_[sfr::B - SFR_BASE];
        uint8_t p = pswRef() & ~(psw::CY | psw::OV);
        if (b == 0) {
            p |= psw::OV;
        } else {
            acc() = uint8_t(a / b);
            sfr_[sfr::B - SFR_BASE] = uint8_t(a % b);
        }
        pswRef() = p;
        break;
    }
    case 0xA4: { // MUL AB
        const unsigned r = unsigned(acc()) * sfr_[sfr::B - SFR_BASE];
        acc() = uint8_t(r);
        sfr_[sfr::B - SFR_BASE] = uint8_t(r >> 8);
        uint8_t p = pswRef() & ~(psw::CY | psw::OV);
        if (r > 0xFF)
            p |= psw::OV;
        pswRef() = p;
        break;
    }

    // Compares and loops.
    case 0xB4:
    case 0xB5:
    case 0xB6:
    case 0xB7:
    case 0xB8:
    case 0xB9:
    case 0xBA:
    case 0xBB:
    case 0xBC:
    case 0xBD:
    case 0xBE:
    case 0xBF: {
        uint8_t lhs, rhs;
        if (op == 0xB4) {
            lhs = acc();
            rhs = fetch();
        } else if (op == 0xB5) {
            lhs = acc();
            rhs = readDirect(fetch());
        } else if (op < 0xB8) {
            lhs = iram_[reg(op & 1)];
            rhs = fetch();
        } else {
            lhs = reg(op & 7);
            rhs = fetch();
        }
        const int8_t rel = int8_t(fetch());
        setCarry(lhs < rhs);
        if (lhs != rhs)
            pc_ = uint16_t(pc_ + rel);
        break;
    }
    case 0xD5: { // DJNZ direct,rel
        const uint8_t d = fetch();
        const int8_t rel = int8_t(fetch());
        const uint8_t v = uint8_t(readDirect(d) - 1);
        writeDirect(d, v);
        if (v != 0)
            pc_ = uint16_t(pc_ + rel);
        break;
    }
    case 0xD8:
    case 0xD9:
    case 0xDA:
    case 0xDB:
    case 0xDC:
    case 0xDD:
    case 0xDE:
    case 0xDF: {
        const int8_t rel = int8_t(fetch());
        if (--reg(op & 7) != 0)
            pc_ = uint16_t(pc_ + rel);
        break;
    }

    // Stack and exchanges.
    case 0xC0: { // PUSH: SP moves first, so PUSH SP stores the incremented pointer
        const uint8_t d = fetch();
        uint8_t& sp = sfr_[sfr::SP - SFR_BASE];
        ++sp;
        iram_[sp] = readDirect(d);
        break;
    }
    case 0xD0: { // POP: SP moves before the write, so POP SP keeps the popped value
        const uint8_t d = fetch();
        const uint8_t v = pop();
        writeDirect(d, v);
        break;
    }
    case 0xC5: {
        const uint8_t d = fetch();
        const uint8_t v = readDirect(d);
        writeDirect(d, acc());
        acc() = v;
        break;
    }
    case 0xC6:
    case 0xC7:
        std::swap(acc(), iram_[reg(op & 1)]);
        break;
    case 0xC8:
    case 0xC9:
    case 0xCA:
    case 0xCB:
    case 0xCC:
    case 0xCD:
    case 0xCE:
    case 0xCF:
        std::swap(acc(), reg(op & 7));
        break;
    case 0xD6:
    case 0xD7: {
        uint8_t& m = iram_[reg(op & 1)];
        const uint8_t a = acc();
        acc() = uint8_t((a & 0xF0) | (m & 0x0F));
        m = uint8_t((m & 0xF0) | (a & 0x0F));
        break;
    }
    case 0xC4:
        acc() = uint8_t(acc() << 4 | acc() >> 4);
        break;
    case 0xD4: { // DA A: never clears CY, leaves AC and OV alone
        unsigned v = acc();
        uint8_t p = pswRef();
        if ((v & 0x0F) > 9 || (p & psw::AC)) {
            v += 6;
            if (v > 0xFF)
                p |= psw::CY;
            v &= 0xFF;
        }
        if ((v >> 4) > 9 || (p & psw::CY)) {
            v += 0x60;
            if (v > 0xFF)
                p |= psw::CY;
            v &= 0xFF;
        }
        acc() = uint8_t(v);
        pswRef() = p;
        break;
    }
    case 0xE4:
        acc() = 0;
        break;
    case 0xF4:
        acc() = uint8_t(~acc());
        break;
    default: // every opcode is covered above
        break;
    }
    ++instructions_;
    cycles_ += cyc;
    return cyc;
}

} // namespace core8051
