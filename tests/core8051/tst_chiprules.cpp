// The chip's rules: each program breaks one thing the AN2131 does not
// promise, and the chip reports exactly that, at the instruction that did it,
// while doing no more than the real part would (nothing there to write, a
// pin left to its alternate function).
#include "chip.h"
#include "chipfaultwatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

namespace {

using core8051::Chip;
using core8051::ChipFault;
using core8051::Rule;
using Bytes = std::vector<uint8_t>;

struct RuleCase {
    const char* name;
    Bytes program;                          // loaded at 0000h, ends in SJMP $ (80 FE)
    Rule rule;                              // the one rule broken
    uint16_t address;                       // what it concerns
    uint16_t pc;                            // the instruction that broke it
    std::function<void(Chip&)> before = {}; // the board around it
};

void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

const RuleCase ruleCases[] = {
    // MOV DPTR,#1B40h; MOVX @DPTR,A: the first byte above the RAM.
    {"writeAboveTheRam", {0x90, 0x1B, 0x40, 0xF0, 0x80, 0xFE}, Rule::ReservedMemory, 0x1B40, 3},
    // MOVX A,@DPTR from 2000h and 8000h: no memory bus on this board.
    {"readTheGapBelowTheRegisters",
     {0x90, 0x20, 0x00, 0xE0, 0x80, 0xFE},
     Rule::ReservedMemory,
     0x2000,
     3},
    {"readAboveTheRegisters",
     {0x90, 0x80, 0x00, 0xE0, 0x80, 0xFE},
     Rule::ReservedMemory,
     0x8000,
     3},
    // MOV DPTR,#1C00h; CLR A; MOVC A,@A+DPTR.
    {"movcAboveTheRam",
     {0x90, 0x1C, 0x00, 0xE4, 0x93, 0x80, 0xFE},
     Rule::ReservedMemory,
     0x1C00,
     4},
    {"reservedRegister", {0x90, 0x7F, 0xA3, 0xF0, 0x80, 0xFE}, Rule::ReservedRegister, 0x7FA3, 3},
    {"reservedIsochronousGap",
     {0x90, 0x7F, 0x40, 0xE0, 0x80, 0xFE},
     Rule::ReservedRegister,
     0x7F40,
     3},
    {"writePins", {0x90, 0x7F, 0x9B, 0xF0, 0x80, 0xFE}, Rule::ReadOnlyRegister, 0x7F9B, 3},
    {"writeSetupData", {0x90, 0x7F, 0xE8, 0xF0, 0x80, 0xFE}, Rule::ReadOnlyRegister, 0x7FE8, 3},
    // MOV P1,#0 and SETB P3.0: the EZ-USB's 8051 has no P0..P3.
    {"portOneSfr", {0x75, 0x90, 0x00, 0x80, 0xFE}, Rule::MissingSfr, 0x0090, 0},
    {"portThreeBit", {0xD2, 0xB0, 0x80, 0xFE}, Rule::MissingSfr, 0x00B0, 0},
    // PORTCCFG = 04h (PC2 is INT0#), then OEC = 04h.
    {"outputOnAnAlternateFunctionPin",
     {0x90, 0x7F, 0x95, 0x74, 0x04, 0xF0, 0x90, 0x7F, 0x9E, 0xF0, 0x80, 0xFE},
     Rule::AlternateFunctionPin,
     0x7F9E,
     9},
    // The other order: OEC = 04h, then PORTCCFG = 04h.
    {"alternateFunctionOverAnOutput",
     {0x90, 0x7F, 0x9E, 0x74, 0x04, 0xF0, 0x90, 0x7F, 0x95, 0xF0, 0x80, 0xFE},
     Rule::AlternateFunctionPin,
     0x7F95,
     9},
    // OUTB = 01h, OEB = 01h while the board holds PB0 low.
    {"drivingHighAgainstALowPin",
     {0x90, 0x7F, 0x97, 0x74, 0x01, 0xF0, 0x90, 0x7F, 0x9D, 0xF0, 0x80, 0xFE},
     Rule::PinContention,
     0x7F97,
     9,
     [](Chip& chip) { chip.usb().drive(1, 0xFE); }},
    // MOV SP,#0FEh; LCALL 0006h: the return address's second byte wraps.
    {"stackPastFFh",
     {0x75, 0x81, 0xFE, 0x12, 0x00, 0x06, 0x80, 0xFE},
     Rule::StackOverflow,
     0x0000,
     3},
    {"jumpOutOfTheRam", {0x02, 0x1B, 0x40}, Rule::CodeOutsideRam, 0x1B40, 0x1B40},
    {"undefinedOpcode", {0xA5, 0x80, 0xFE}, Rule::UndefinedOpcode, 0x0000, 0},
};

class ChipRules : public testing::TestWithParam<RuleCase> {};

TEST_P(ChipRules, AreReportedOnceWhereTheyAreBroken)
{
    const RuleCase& c = GetParam();
    Chip chip;
    testsupport::ChipFaultWatch watch(chip);
    watch.expectFaults();
    if (c.before)
        c.before(chip);
    chip.core().load(0, c.program);
    chip.setCpucs(0);
    chip.runUntil(2000);
    ASSERT_EQ(watch.count(), 1u) << (watch.faults().empty()
                                         ? ""
                                         : testsupport::describe(watch.faults()[0]));
    const ChipFault& f = watch.faults()[0];
    EXPECT_EQ(f.rule, c.rule) << core8051::ruleName(f.rule);
    EXPECT_EQ(f.address, c.address);
    EXPECT_EQ(f.pc, c.pc);
    EXPECT_EQ(chip.faults(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Programs, ChipRules, testing::ValuesIn(ruleCases),
                         [](const auto& info) { return info.param.name; });

TEST(ChipRules, WhatTheChipPromisesBreaksNoRule)
{
    // The last RAM byte, a register, the ports as I/O, a pin pulled low
    // while the chip only reads it, a deep but legal stack.
    const Bytes program = {0x90, 0x1B, 0x3F, 0xF0,       // MOVX 1B3Fh
                           0x90, 0x7F, 0x97, 0xF0,       // OUTB
                           0x90, 0x7F, 0x9D, 0xE4, 0xF0, // OEB = 0
                           0x90, 0x7F, 0x9B, 0xE0,       // PINSC
                           0x75, 0x81, 0xF0,             // SP = F0h
                           0x12, 0x00, 0x19,             // LCALL 0019h
                           0x80, 0xFE,                   // SJMP $
                           0x22};                        // 0019h: RET
    Chip chip;
    testsupport::ChipFaultWatch watch(chip);
    chip.usb().drive(1, 0x00);
    chip.core().load(0, program);
    chip.setCpucs(0);
    chip.runUntil(2000);
    EXPECT_EQ(chip.core().pc(), 0x17);
}

TEST(ChipRules, APinGivenToItsAlternateFunctionIsNotDrivenByThePort)
{
    // OUTC = 0, OEC = 04h: PC2 low; PORTCCFG = 04h: the pin goes to INT0#
    // and the port's low no longer reaches it.
    const Bytes program = {0x90, 0x7F, 0x98, 0xE4, 0xF0, 0x90, 0x7F, 0x9E, 0x74,
                           0x04, 0xF0, 0x90, 0x7F, 0x95, 0xF0, 0x80, 0xFE};
    Chip chip;
    testsupport::ChipFaultWatch watch(chip);
    watch.expectFaults();
    chip.core().load(0, program);
    chip.setCpucs(0);
    chip.runUntil(18); // up to the write of PORTCCFG
    EXPECT_EQ(chip.usb().pins(2).levels & 0x04, 0);
    chip.runUntil(2000);
    EXPECT_EQ(chip.usb().pins(2).levels & 0x04, 0x04);
    EXPECT_EQ(watch.count(), 1u);
}

TEST(ChipRules, AHostLoadBeyondTheRamIsReportedAndDropped)
{
    Chip chip;
    testsupport::ChipFaultWatch watch(chip);
    watch.expectFaults();
    chip.usb().hostWrite(0x1B3F, 0x11);
    chip.usb().hostWrite(0x1B40, 0x22);
    EXPECT_EQ(chip.usb().hostRead(0x1B3F), 0x11);
    EXPECT_EQ(chip.usb().hostRead(0x1B40), 0x00);
    ASSERT_EQ(watch.count(), 1u);
    EXPECT_EQ(watch.faults()[0].rule, Rule::ReservedMemory);
    EXPECT_EQ(watch.faults()[0].address, 0x1B40);
}

TEST(ChipRules, PowerOnStartsTheCountAgain)
{
    Chip chip;
    testsupport::ChipFaultWatch watch(chip);
    watch.expectFaults();
    chip.core().load(0, Bytes{0xA5, 0x80, 0xFE});
    chip.setCpucs(0);
    chip.runUntil(100);
    EXPECT_EQ(chip.faults(), 1u);
    chip.powerOn();
    EXPECT_EQ(chip.faults(), 0u);
}

} // namespace
