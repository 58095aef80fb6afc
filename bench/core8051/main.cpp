// bench_core8051 [INSTRUCTIONS]: the core's rate on a busy loop (register
// and RAM arithmetic, MOVX, a table read, a call, nested DJNZ) against s51
// -t DS320 on the same image in the same run. s51's rate is taken from the
// difference of two runs (N and N/10 instructions), so its start-up and the
// loading of the image drop out.
#include "core.h"
#include "peripherals.h"
#include "process.h"
#include "ucsim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The loop never halts; both simulators run a fixed number of instructions.
const std::vector<uint8_t> BUSY_LOOP = {
    0x90, 0x10, 0x00, // 0000 MOV DPTR,#1000h
    0x7E, 0x00,       // 0003 MOV R6,#0
    0x7F, 0x00,       // 0005 MOV R7,#0
    0x78, 0x30,       // 0007 MOV R0,#30h
    0x2A,             // 0009 loop: ADD A,R2
    0x64, 0x5A,       // 000A XRL A,#5Ah
    0x26,             // 000C ADD A,@R0
    0xF6,             // 000D MOV @R0,A
    0x08,             // 000E INC R0
    0x53, 0x00, 0x3F, // 000F ANL 00h,#3Fh (R0 of bank 0 stays in 00..3Fh)
    0xF0,             // 0012 MOVX @DPTR,A
    0xA3,             // 0013 INC DPTR
    0x53, 0x83, 0x13, // 0014 ANL DPH,#13h
    0x93,             // 0017 MOVC A,@A+DPTR
    0x11, 0x40,       // 0018 ACALL 0040h
    0xDF, 0xED,       // 001A DJNZ R7,loop
    0xDE, 0xEB,       // 001C DJNZ R6,loop
    0x02, 0x00, 0x00, // 001E LJMP 0
};
const std::vector<uint8_t> SUBROUTINE = {
    0x0A,             // 0040 INC R2
    0xC4,             // 0041 SWAP A
    0x33,             // 0042 RLC A
    0xB4, 0x10, 0x00, // 0043 CJNE A,#10h,$+3
    0x22,             // 0046 RET
};

std::vector<uint8_t> image()
{
    std::vector<uint8_t> memory(0x47, 0);
    std::copy(BUSY_LOOP.begin(), BUSY_LOOP.end(), memory.begin());
    std::copy(SUBROUTINE.begin(), SUBROUTINE.end(), memory.begin() + 0x40);
    return memory;
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double coreRate(uint64_t count, bool haltCheck, uint64_t& cycles)
{
    core8051::Core core;
    core.clearMemory();
    core.load(0, image());
    core.reset();
    const auto t0 = std::chrono::steady_clock::now();
    core.run(count, haltCheck);
    const double s = seconds(std::chrono::steady_clock::now() - t0);
    cycles = core.cycles();
    return double(core.instructions()) / s;
}

// The same with the peripherals stepping beside the core, as `core run`
// does, and all three timers running (no interrupts enabled).
double peripheralsRate(uint64_t count)
{
    core8051::Core core;
    core8051::Peripherals io(core);
    core.clearMemory();
    core.load(0, image());
    io.reset();
    core.setSfrByte(core8051::sfr::TMOD, 0x21);
    core.setSfrByte(core8051::sfr::TCON, 0x50);
    core.setSfrByte(core8051::sfr::T2CON, 0x04);
    const auto t0 = std::chrono::steady_clock::now();
    io.run(count, true);
    const double s = seconds(std::chrono::steady_clock::now() - t0);
    return double(core.instructions()) / s;
}

// Seconds of one s51 run of count instructions, or a negative number.
double ucsimSeconds(const std::string& hexPath, uint64_t count)
{
    const std::string commands = hexPath + ".cmd";
    std::ofstream(commands) << "file \"" << hexPath << "\"\nreset\nstep " << count << "\nquit\n";
    const auto t0 = std::chrono::steady_clock::now();
    const coretest::Ran ran =
        coretest::runProgram({"s51", "-t", "DS320", "-b", "-q", "-C", commands});
    const double s = seconds(std::chrono::steady_clock::now() - t0);
    return ran.started && ran.exitCode == 0 ? s : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000'000;
    if (count < 10) {
        std::fprintf(stderr, "usage: bench_core8051 [INSTRUCTIONS >= 10]\n");
        return 2;
    }
    uint64_t cycles = 0;
    coreRate(count / 10, false, cycles); // warm-up
    const double plain = coreRate(count, false, cycles);
    const double checked = coreRate(count, true, cycles);
    std::printf("core8051: %.1f M instructions/s (%.2f machine cycles each); with the halt "
                "check of `core run`: %.1f M/s\n",
                plain / 1e6, double(cycles) / double(count), checked / 1e6);
    std::printf("core8051 with its peripherals, timers running: %.1f M instructions/s\n",
                peripheralsRate(count) / 1e6);

    if (!coretest::inPath("s51")) {
        std::printf("s51: not installed (sdcc-ucsim), no comparison\n");
        return 0;
    }
    coretest::ScratchDir dir;
    const std::string hexPath = dir.write("busy.ihx", coretest::toIntelHex(image()));
    // s51 is far slower: a tenth of the instructions is enough for it.
    const uint64_t ucsimCount = std::max<uint64_t>(count / 10, 10);
    const double small = ucsimSeconds(hexPath, ucsimCount / 10);
    const double large = ucsimSeconds(hexPath, ucsimCount);
    if (small < 0 || large < 0 || large <= small) {
        std::printf("s51: failed to run\n");
        return 1;
    }
    const double ucsim = double(ucsimCount - ucsimCount / 10) / (large - small);
    std::printf("s51 -t DS320: %.2f M instructions/s (%.2f s for %llu, %.2f s for %llu)\n",
                ucsim / 1e6, large, static_cast<unsigned long long>(ucsimCount), small,
                static_cast<unsigned long long>(ucsimCount / 10));
    std::printf("ratio core8051 / s51: %.1f (goal: at least 20)\n", plain / ucsim);
    return 0;
}
