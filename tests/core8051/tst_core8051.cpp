// The core's own rules where ucsim is no oracle: the chip's cycle table,
// the PSW parity and bank rules, DIV by zero, the dual data pointer, MPAGE,
// the 8 KB memory, the hooks for what comes later, and the halt detection.
#include "core.h"

#include <gtest/gtest.h>

#include <vector>

using core8051::Core;
namespace sfr = core8051::sfr;

namespace {

Core coreWith(std::vector<uint8_t> code, uint16_t at = 0)
{
    Core core;
    core.clearMemory();
    core.load(at, code);
    core.reset();
    core.setPc(at);
    return core;
}

// Oscillator cycles per opcode from the DS80C320's instruction table, MOVX
// with the reset stretch of 1 (2 + 1 machine cycles).
struct TimingRow {
    unsigned clocks;
    std::vector<uint8_t> opcodes;
};

std::vector<uint8_t> range(uint8_t from, uint8_t to)
{
    std::vector<uint8_t> v;
    for (unsigned op = from; op <= to; ++op)
        v.push_back(uint8_t(op));
    return v;
}

std::vector<TimingRow> chipTimingTable()
{
    std::vector<TimingRow> rows;
    // One-byte register, @Ri, A and carry forms.
    TimingRow four{4, {0x00, 0x03, 0x04, 0x13, 0x14, 0x23, 0x33, 0xA5, 0xB3, 0xC3, 0xC4, 0xD3,
                       0xD4, 0xD6, 0xD7, 0xE4, 0xE6, 0xE7, 0xF4, 0xF6, 0xF7, 0xC6, 0xC7}};
    for (uint8_t row : {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x90, 0xC0, 0xE0, 0xF0})
        for (uint8_t op : range(uint8_t(row + 8), uint8_t(row + 15)))
            four.opcodes.push_back(op);
    for (uint8_t row : {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x90})
        for (uint8_t op : {uint8_t(row + 6), uint8_t(row + 7)})
            four.opcodes.push_back(op);
    rows.push_back(four);
    // Two-byte forms: direct, immediate and bit operands, PUSH, POP.
    TimingRow eight{8,
                    {0x05, 0x15, 0x24, 0x25, 0x34, 0x35, 0x42, 0x44, 0x45, 0x52, 0x54, 0x55, 0x62,
                     0x64, 0x65, 0x72, 0x74, 0x76, 0x77, 0x82, 0x86, 0x87, 0x92, 0x94, 0x95, 0xA0,
                     0xA2, 0xA6, 0xA7, 0xB0, 0xB2, 0xC0, 0xC2, 0xC5, 0xD0, 0xD2, 0xE5, 0xF5}};
    for (uint8_t row : {0x70, 0x80, 0xA0})
        for (uint8_t op : range(uint8_t(row + 8), uint8_t(row + 15)))
            eight.opcodes.push_back(op);
    rows.push_back(eight);
    // Short jumps and calls, three-byte moves and logic, DPTR and MOVC.
    TimingRow twelve{
        12,
        {0x40, 0x50, 0x60, 0x70, 0x80, 0x43, 0x53, 0x63, 0x73, 0x75, 0x83, 0x85, 0x90, 0x93, 0xA3}};
    for (uint8_t op : range(0xD8, 0xDF))
        twelve.opcodes.push_back(op);
    for (unsigned page = 0; page < 8; ++page) {
        twelve.opcodes.push_back(uint8_t(page << 5 | 0x01));
        twelve.opcodes.push_back(uint8_t(page << 5 | 0x11));
    }
    rows.push_back(twelve);
    TimingRow sixteen{16, {0x02, 0x12, 0x22, 0x32, 0x10, 0x20, 0x30, 0xD5}};
    for (uint8_t op : range(0xB4, 0xBF))
        sixteen.opcodes.push_back(op);
    rows.push_back(sixteen);
    rows.push_back({20, {0x84, 0xA4}});
    rows.push_back({12, {0xE0, 0xE2, 0xE3, 0xF0, 0xF2, 0xF3}});
    return rows;
}

TEST(Timing, EveryOpcodeTakesTheChipsCycles)
{
    std::array<int, 256> listed{};
    for (const TimingRow& row : chipTimingTable()) {
        for (uint8_t op : row.opcodes) {
            ++listed[op];
            Core core = coreWith({op, 0x00, 0x00}, 0x0100);
            const unsigned cycles = core.step();
            EXPECT_EQ(cycles * 4, row.clocks) << "opcode " << std::hex << unsigned(op);
            EXPECT_EQ(core.cycles(), cycles);
            EXPECT_EQ(core.instructions(), 1u);
        }
    }
    for (unsigned op = 0; op < 256; ++op)
        EXPECT_EQ(listed[op], 1) << "opcode " << std::hex << op << " listed " << std::dec
                                 << listed[op] << " times";
}

TEST(Timing, MovxStretchComesFromCkcon)
{
    for (uint8_t stretch : {0, 1, 2, 7}) {
        for (uint8_t op : {0xE0, 0xE2, 0xE3, 0xF0, 0xF2, 0xF3}) {
            Core core = coreWith({0x75, sfr::CKCON, uint8_t(0xF8 | stretch), op});
            core.step();
            EXPECT_EQ(core.step(), 2u + stretch) << "opcode " << std::hex << unsigned(op);
        }
    }
}

// A conditional branch costs the same whether it is taken or not.
TEST(Timing, BranchesCostTheSameTakenOrNot)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> setTaken, setNotTaken; // run before the branch
        std::vector<uint8_t> branch;
        unsigned cycles;
    };
    const std::vector<Case> cases = {
        {"JZ", {0x74, 0x00}, {0x74, 0x01}, {0x60, 0x10}, 3},
        {"JNZ", {0x74, 0x01}, {0x74, 0x00}, {0x70, 0x10}, 3},
        {"JC", {0xD3, 0x00}, {0xC3, 0x00}, {0x40, 0x10}, 3},
        {"JNC", {0xC3, 0x00}, {0xD3, 0x00}, {0x50, 0x10}, 3},
        {"JB", {0xD2, 0x00}, {0xC2, 0x00}, {0x20, 0x00, 0x10}, 4},
        {"JNB", {0xC2, 0x00}, {0xD2, 0x00}, {0x30, 0x00, 0x10}, 4},
        {"JBC", {0xD2, 0x00}, {0xC2, 0x00}, {0x10, 0x00, 0x10}, 4},
        {"CJNE A", {0x74, 0x01}, {0x74, 0x05}, {0xB4, 0x05, 0x10}, 4},
        {"DJNZ R0", {0x78, 0x02}, {0x78, 0x01}, {0xD8, 0x10}, 3},
        {"DJNZ direct", {0x75, 0x30, 0x02}, {0x75, 0x30, 0x01}, {0xD5, 0x30, 0x10}, 4},
    };
    for (const Case& c : cases) {
        for (bool taken : {true, false}) {
            std::vector<uint8_t> code = taken ? c.setTaken : c.setNotTaken;
            const uint16_t branchAt = uint16_t(code.size());
            code.insert(code.end(), c.branch.begin(), c.branch.end());
            Core core = coreWith(code);
            while (core.pc() < branchAt)
                core.step();
            ASSERT_EQ(core.pc(), branchAt);
            EXPECT_EQ(core.step(), c.cycles) << c.name << (taken ? " taken" : " not taken");
            const uint16_t fallThrough = uint16_t(branchAt + c.branch.size());
            EXPECT_EQ(core.pc(), taken ? fallThrough + 0x10 : fallThrough) << c.name;
        }
    }
}

TEST(Reset, RegistersStartAtTheChipsValues)
{
    Core core = coreWith({0x75, sfr::SP, 0x60, 0x75, sfr::CKCON, 0x07, 0x74, 0x12});
    core.run(3, false);
    core.reset();
    EXPECT_EQ(core.pc(), 0);
    EXPECT_EQ(core.sp(), 0x07);
    EXPECT_EQ(core.sfrByte(sfr::CKCON), 0x01);
    for (uint8_t r : {sfr::ACC, sfr::B, sfr::PSW, sfr::DPL, sfr::DPH, sfr::DPL1, sfr::DPH1,
                      sfr::DPS, sfr::MPAGE})
        EXPECT_EQ(core.sfrByte(r), 0x00) << std::hex << unsigned(r);
}

// P is the parity of A whatever is written to PSW, by byte or by bit.
TEST(ChipRules, ParityFollowsAOnly)
{
    Core core = coreWith({
        0x74, 0x03,       // MOV A,#03h: even, P 0
        0x75, 0xD0, 0x01, // MOV PSW,#01h
        0x74, 0x01,       // MOV A,#01h: odd, P 1
        0x75, 0xD0, 0x00, // MOV PSW,#00h
        0xC2, 0xD0,       // CLR P
        0xE4,             // CLR A
        0xD2, 0xD0,       // SETB P
    });
    core.step();
    EXPECT_EQ(core.pswValue(), 0x00);
    core.step();
    EXPECT_EQ(core.pswValue(), 0x00) << "a byte write does not set P";
    core.step();
    EXPECT_EQ(core.pswValue(), 0x01);
    core.step();
    EXPECT_EQ(core.pswValue(), 0x01) << "a byte write does not clear P";
    core.step();
    EXPECT_EQ(core.pswValue(), 0x01) << "CLR P does not clear it";
    core.step();
    core.step();
    EXPECT_EQ(core.pswValue(), 0x00) << "SETB P does not set it";
}

// RS1:RS0 choose the bank however PSW is written, bit writes included.
TEST(ChipRules, BitWritesToRs0AndRs1SwitchTheBank)
{
    Core core = coreWith({
        0xD2, 0xD3, // SETB RS0: bank 1
        0x78, 0x11, // MOV R0,#11h -> 08h
        0xD2, 0xD4, // SETB RS1: bank 3
        0x7F, 0x37, // MOV R7,#37h -> 1Fh
        0xC2, 0xD3, // CLR RS0: bank 2
        0x79, 0x21, // MOV R1,#21h -> 11h
        0xB2, 0xD4, // CPL RS1: bank 0
        0x7A, 0x02, // MOV R2,#02h -> 02h
        0x92, 0xD3, // MOV RS0,C with C 0: still bank 0
        0xD3,       // SETB C
        0x92, 0xD3, // MOV RS0,C: bank 1
        0x7B, 0x0B, // MOV R3,#0Bh -> 0Bh
    });
    core.run(12, false);
    EXPECT_EQ(core.iram(0x08), 0x11);
    EXPECT_EQ(core.iram(0x1F), 0x37);
    EXPECT_EQ(core.iram(0x11), 0x21);
    EXPECT_EQ(core.iram(0x02), 0x02);
    EXPECT_EQ(core.iram(0x0B), 0x0B);
    EXPECT_EQ(core.iram(0x00), 0x00);
    EXPECT_EQ(core.iram(0x07), 0x00);
}

TEST(ChipRules, DivideByZeroSetsOvClearsCyAndKeepsAAndB)
{
    Core core = coreWith({0x74, 0x9C, 0x75, 0xF0, 0x00, 0xD3, 0x84});
    core.run(4, false);
    EXPECT_EQ(core.pswValue() & (core8051::psw::OV | core8051::psw::CY), core8051::psw::OV);
    EXPECT_EQ(core.a(), 0x9C);
    EXPECT_EQ(core.b(), 0x00);
}

TEST(ChipRules, DpsSelectsTheSecondDataPointerEverywhere)
{
    std::vector<uint8_t> code = {
        0x90, 0x11, 0x22, // MOV DPTR,#1122h -> DPTR0
        0x75, 0x86, 0x01, // DPS 1
        0x90, 0x01, 0xFF, // MOV DPTR,#01FFh -> DPTR1
        0xA3,             // INC DPTR -> DPTR1 0200h
        0x74, 0x5A,       // MOV A,#5Ah
        0xF0,             // MOVX @DPTR,A -> 0200h
        0x74, 0x00,       // MOV A,#0
        0x93,             // MOVC A,@A+DPTR -> byte 0200h
        0x90, 0x01, 0x00, // MOV DPTR,#0100h
        0x74, 0x04,       // MOV A,#4
        0x73,             // JMP @A+DPTR -> 0104h
    };
    Core core = coreWith(code);
    core.load(0x0104, std::vector<uint8_t>{0x80, 0xFE});
    core.run(11, false);
    EXPECT_EQ(core.pc(), 0x0104);
    EXPECT_EQ(core.dptr0(), 0x1122) << "DPTR0 untouched while DPS selects DPTR1";
    EXPECT_EQ(core.dptr(), 0x0100);
    EXPECT_EQ(core.xdata(0x0200), 0x5A);
    EXPECT_EQ(core.a(), 0x04);
    // MOVC read what MOVX wrote (one memory, and DPTR1: DPTR0 points at 1122h).
    Core movc = coreWith(code);
    movc.run(9, false);
    EXPECT_EQ(movc.a(), 0x5A);
}

TEST(ChipRules, MovxAtRiTakesItsPageFromMpage)
{
    Core core = coreWith({
        0x75, 0x92, 0x12, // MPAGE 12h
        0x75, 0xA0, 0x13, // P2 13h: not the page on this chip
        0x78, 0x34,       // MOV R0,#34h
        0x74, 0x55,       // MOV A,#55h
        0xF2,             // MOVX @R0,A -> 1234h
        0xE4,             // CLR A
        0xE2,             // MOVX A,@R0
    });
    core.run(7, false);
    EXPECT_EQ(core.xdata(0x1234), 0x55);
    EXPECT_EQ(core.xdata(0x1334), 0x00);
    EXPECT_EQ(core.a(), 0x55);
}

TEST(Memory, BeyondTheEightKilobytesReadsZeroAndDropsWrites)
{
    Core core = coreWith({
        0x90, 0x20, 0x00, // MOV DPTR,#2000h
        0x74, 0x77,       // MOV A,#77h
        0xF0,             // MOVX @DPTR,A (dropped)
        0x90, 0x1F, 0xFF, // MOV DPTR,#1FFFh
        0xF0,             // MOVX @DPTR,A
        0xA3,             // INC DPTR -> 2000h
        0xE0,             // MOVX A,@DPTR -> 0
    });
    core.run(8, false);
    EXPECT_EQ(core.xdata(0x1FFF), 0x77);
    EXPECT_EQ(core.xdata(0x2000), 0x00);
    EXPECT_EQ(core.a(), 0x00);
    // An image longer than the memory loads only what fits.
    std::vector<uint8_t> big(0x2010, 0xEE);
    EXPECT_EQ(core.load(0x1FF0, big), 0x10u);
}

TEST(Memory, UndefinedA5IsAOneByteNoOp)
{
    Core core = coreWith({0x74, 0x42, 0xA5, 0x04});
    core.run(3, false);
    EXPECT_EQ(core.a(), 0x43);
    EXPECT_EQ(core.pc(), 0x0004);
    EXPECT_EQ(core.cycles(), 2u + 1u + 1u);
}

// POP SP keeps the popped byte (SP moves before the write); PUSH SP pushes
// the incremented pointer.
TEST(ChipRules, PushAndPopOfSpItself)
{
    Core core =
        coreWith({0x75, 0x81, 0x40, 0xC0, 0x81, 0x75, 0x50, 0x66, 0x75, 0x81, 0x50, 0xD0, 0x81});
    core.run(2, false);
    EXPECT_EQ(core.sp(), 0x41);
    EXPECT_EQ(core.iram(0x41), 0x41);
    core.run(3, false);
    EXPECT_EQ(core.sp(), 0x66);
}

TEST(Halt, SelfJumpsAreRecognisedBeforeTheyRun)
{
    struct Case {
        std::vector<uint8_t> code;
        uint16_t at;
        bool halt;
    };
    const std::vector<Case> cases = {
        {{0x80, 0xFE}, 0x0000, true},        // SJMP $
        {{0x80, 0xFD}, 0x0010, false},       // SJMP $-1
        {{0x02, 0x01, 0x23}, 0x0123, true},  // LJMP $
        {{0x02, 0x01, 0x24}, 0x0123, false}, // LJMP elsewhere
        {{0x21, 0x00}, 0x0100, true},        // AJMP $ in page 1
        {{0x01, 0x00}, 0x0100, false},       // AJMP 0000h from 0100h
        {{0xE1, 0xFC}, 0x07FC, true},        // AJMP $ near the top of a 2 KB block
        {{0xE1, 0xFE}, 0x07FE, false},       // the block is the next instruction's: 0FFEh
        {{0x11, 0x00}, 0x0000, false},       // ACALL is no halt
    };
    for (const Case& c : cases) {
        Core core = coreWith(c.code, c.at);
        EXPECT_EQ(core.atSelfJump(), c.halt) << std::hex << c.at;
        const uint64_t ran = core.run(5, true);
        EXPECT_EQ(ran, c.halt ? 0u : 5u) << std::hex << c.at;
        EXPECT_EQ(core.instructions(), ran);
    }
}

// What the next part plugs in: a hooked SFR sees every access, bit
// operations as a read and a write; XDATA above the RAM goes to its hook.
TEST(Hooks, SfrAndXdataHooksSeeEveryAccess)
{
    Core core = coreWith({
        0x75, 0x90, 0x0F, // MOV P1,#0Fh
        0xD2, 0x97,       // SETB P1.7
        0xE5, 0x90,       // MOV A,P1
        0x90, 0x7F, 0x92, // MOV DPTR,#7F92h
        0xF0,             // MOVX @DPTR,A
        0xE0,             // MOVX A,@DPTR
    });
    std::vector<std::pair<char, int>> log;
    uint8_t port = 0;
    core.hookSfr(
        0x90,
        [&](uint8_t) {
            log.push_back({'r', port});
            return uint8_t(port | 0x20);
        },
        [&](uint8_t, uint8_t v) {
            log.push_back({'w', v});
            port = v;
        });
    uint8_t cpucs = 0;
    core.hookXdata([&](uint16_t a) { return a == 0x7F92 ? uint8_t(cpucs + 1) : uint8_t(0); },
                   [&](uint16_t a, uint8_t v) {
                       if (a == 0x7F92)
                           cpucs = v;
                   });
    core.run(6, false);
    const std::vector<std::pair<char, int>> expected = {
        {'w', 0x0F}, {'r', 0x0F}, {'w', 0xAF}, {'r', 0xAF}};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(cpucs, 0xAF);
    EXPECT_EQ(core.a(), 0xB0);
    EXPECT_EQ(core.sfrByte(0x90), 0x00) << "a hooked SFR leaves the core's byte alone";
}

TEST(Interrupts, EntryPushesPcAndRetiReports)
{
    Core core = coreWith({0x00, 0x00, 0x80, 0xFE});
    core.load(0x0003, std::vector<uint8_t>{0x32}); // RETI at the external 0 vector
    int retis = 0;
    core.onReti = [&] { ++retis; };
    core.step();
    core.enterInterrupt(0x0003);
    EXPECT_EQ(core.cycles(), 1u) << "the response time is the controller's to add";
    EXPECT_EQ(core.pc(), 0x0003);
    EXPECT_EQ(core.sp(), 0x09);
    EXPECT_EQ(core.iram(0x08), 0x01);
    EXPECT_EQ(core.iram(0x09), 0x00);
    core.step();
    EXPECT_EQ(core.pc(), 0x0001);
    EXPECT_EQ(core.sp(), 0x07);
    EXPECT_EQ(retis, 1);
}

} // namespace
