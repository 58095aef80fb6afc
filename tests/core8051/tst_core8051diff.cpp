// The core against ucsim (s51 -t DS320), an independent simulator of the
// DS80C320: the table of small programs, and random instruction streams,
// compared after 1, 10, 100, ... instructions (PC, A, B, PSW, SP, both data
// pointers and DPS, internal RAM, a range of XDATA, and the cycles, with
// ucsim's 7-cycle MUL and DIV allowed for).
#include "core.h"
#include "image.h"
#include "peripherals.h"
#include "process.h"
#include "programs.h"
#include "randomprogram.h"
#include "ucsim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

using namespace coretest;

namespace {

struct Image {
    std::vector<uint8_t> memory;
    std::string hexPath;
};

// The core with its interrupt controller and timers, as the chip runs.
struct Machine {
    core8051::Core core;
    core8051::Peripherals io{core};
};

std::unique_ptr<Machine> machineWith(const std::vector<uint8_t>& memory)
{
    auto m = std::make_unique<Machine>();
    m->core.clearMemory();
    m->core.load(0, memory);
    m->io.reset();
    return m;
}

// ucsim's step that enters an interrupt also runs the vector's first
// instruction, so its step count is our instructions less the entries.
uint64_t ucsimSteps(const Machine& m)
{
    return m.core.instructions() - m.io.interruptsTaken();
}

void stepTo(Machine& m, uint64_t steps, uint64_t* mulDiv = nullptr)
{
    while (ucsimSteps(m) < steps) {
        const uint8_t op = m.core.xdata(m.core.pc()); // one memory: the next opcode
        if (mulDiv)
            *mulDiv += op == 0x84 || op == 0xA4;
        m.io.step();
    }
}

std::vector<State> ourStates(const std::vector<uint8_t>& memory, const std::vector<uint64_t>& at,
                             uint16_t xFrom, uint16_t xTo)
{
    const auto m = machineWith(memory);
    core8051::Core& core = m->core;
    std::vector<State> states;
    uint64_t mulDiv = 0;
    for (uint64_t n : at) {
        stepTo(*m, n, &mulDiv);
        State state = stateOf(core, xFrom, xTo, mulDiv);
        // ucsim's interrupt entry costs 1 cycle, the chip's hardware LCALL 4.
        state.ucsimCycles -= (core8051::INTERRUPT_ENTRY_CYCLES - 1) * m->io.interruptsTaken();
        states.push_back(state);
    }
    return states;
}

std::string hexBytes(const std::vector<uint8_t>& memory, uint16_t pc, int count)
{
    std::string out;
    char b[4];
    for (int i = 0; i < count; ++i) {
        std::snprintf(b, sizeof b, "%02X ", memory[(pc + i) & 0x1FFF]);
        out += b;
    }
    return out;
}

// Compares at the checkpoints; on a difference narrows it down to the first
// instruction after which the two disagree and says which one it was.
void compare(const Image& image, const std::vector<uint64_t>& at, uint16_t xFrom, uint16_t xTo)
{
    std::vector<State> theirs;
    std::string error;
    ASSERT_TRUE(runUcsim(image.hexPath, at, xFrom, xTo, theirs, error)) << error;
    const std::vector<State> ours = ourStates(image.memory, at, xFrom, xTo);
    uint64_t good = 0;
    for (size_t i = 0; i < at.size(); ++i) {
        if (ours[i] == theirs[i]) {
            good = at[i];
            continue;
        }
        uint64_t bad = at[i];
        std::string why = differences(ours[i], theirs[i]);
        while (bad - good > 1) {
            std::vector<uint64_t> probe;
            const uint64_t stride = std::max<uint64_t>(1, (bad - good) / 400);
            for (uint64_t n = good + stride; n < bad; n += stride)
                probe.push_back(n);
            probe.push_back(bad);
            std::vector<State> t;
            ASSERT_TRUE(runUcsim(image.hexPath, probe, xFrom, xTo, t, error)) << error;
            const std::vector<State> o = ourStates(image.memory, probe, xFrom, xTo);
            for (size_t k = 0; k < probe.size(); ++k) {
                if (!(o[k] == t[k])) {
                    bad = probe[k];
                    why = differences(o[k], t[k]);
                    break;
                }
                good = probe[k];
            }
        }
        const auto m = machineWith(image.memory);
        stepTo(*m, good);
        const core8051::Core& core = m->core;
        FAIL() << "differs from ucsim after instruction " << bad << " (PC " << std::hex << core.pc()
               << std::dec << ": " << hexBytes(image.memory, core.pc(), 3) << "): " << why;
    }
}

bool haveUcsim()
{
    return inPath("s51");
}

// Assembles one program with sdas8051 and links it to Intel HEX with sdld.
bool assemble(const ScratchDir& dir, const AsmProgram& program, Image& image, std::string& error)
{
    dir.write("prog.asm", program.source);
    Ran as = runProgram({"sdas8051", "-los", "prog.asm"}, dir.path());
    if (!as.started || as.exitCode != 0) {
        error = "sdas8051: " + as.out + as.err;
        return false;
    }
    Ran ld = runProgram({"sdld", "-i", "prog.ihx", "prog.rel"}, dir.path());
    if (!ld.started || ld.exitCode != 0) {
        error = "sdld: " + ld.out + ld.err;
        return false;
    }
    image.hexPath = dir.file("prog.ihx");
    std::ifstream in(image.hexPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    core8051::ImageError e;
    if (!core8051::parseIntelHex(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                                 image.memory, e)) {
        error = "sdld wrote HEX the core refuses: " + core8051::describe(e);
        return false;
    }
    return true;
}

class AsmPrograms : public testing::TestWithParam<int> {};

TEST_P(AsmPrograms, MatchUcsimAtEveryPowerOfTen)
{
    if (!haveUcsim() || !inPath("sdas8051") || !inPath("sdld"))
        GTEST_SKIP() << "s51, sdas8051 or sdld not installed (Debian: sdcc sdcc-ucsim)";
    const AsmProgram& program = PROGRAMS[GetParam()];
    ScratchDir dir;
    Image image;
    std::string error;
    ASSERT_TRUE(assemble(dir, program, image, error)) << error;

    const auto m = machineWith(image.memory);
    m->io.run(2'000'000, true);
    ASSERT_TRUE(m->core.atSelfJump()) << program.name << " did not reach its SJMP $";
    const uint64_t ran = ucsimSteps(*m);
    ASSERT_GT(ran, 0u);
    // A short program (the interrupt one) is compared after every step.
    std::vector<uint64_t> at;
    for (uint64_t n = 1; n < ran; n = ran <= 200 ? n + 1 : n * 10)
        at.push_back(n);
    at.push_back(ran);
    compare(image, at, PROGRAM_XRAM_FROM, PROGRAM_XRAM_TO);
}

INSTANTIATE_TEST_SUITE_P(Table, AsmPrograms, testing::Range(0, PROGRAM_COUNT),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(PROGRAMS[info.param].name);
                         });

// 10 seeds of 100,000 instructions each: a million random instructions,
// ten s51 runs.
class RandomStreams : public testing::TestWithParam<uint32_t> {};

TEST_P(RandomStreams, MatchUcsim)
{
    if (!haveUcsim())
        GTEST_SKIP() << "s51 not installed (Debian: sdcc-ucsim)";
    ScratchDir dir;
    Image image;
    const std::vector<uint8_t> program = randomProgram(GetParam());
    image.memory.assign(core8051::RAM_SIZE, 0);
    std::copy(program.begin(), program.end(), image.memory.begin());
    image.hexPath = dir.write("random.ihx", toIntelHex(program));

    std::vector<uint64_t> at = {1, 10, 100, 1000};
    for (uint64_t n = 2000; n <= 100'000; n += 1000)
        at.push_back(n);
    compare(image, at, RANDOM_XRAM_FROM, RANDOM_XRAM_TO);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomStreams, testing::Range<uint32_t>(1, 11));

// The generator must reach every opcode it claims to: count them over the seeds.
TEST(RandomStreams, CoverEveryOpcodeButTheUndefinedOne)
{
    std::array<bool, 256> seen{};
    for (uint32_t seed = 1; seed <= 10; ++seed) {
        const std::vector<uint8_t> p = randomProgram(seed);
        for (size_t pc = 0; pc < p.size(); pc += core8051::instructionLength(p[pc]))
            seen[p[pc]] = true;
    }
    for (unsigned op = 0; op < 256; ++op)
        EXPECT_EQ(seen[op], op != 0xA5) << "opcode " << std::hex << op;
}

} // namespace
