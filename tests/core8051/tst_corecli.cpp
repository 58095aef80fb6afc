// `expbord-sim core run` as a process: the JSON it prints, where it stops,
// and its exit codes and Dutch messages for bad images and bad usage.
#include "process.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

using namespace coretest;

namespace {

Ran sim(std::vector<std::string> args, const std::string& workDir = {})
{
    args.insert(args.begin(), {EXPBORD_SIM_PATH, "core"});
    return runProgram(args, workDir);
}

std::string bytes(std::initializer_list<uint8_t> b)
{
    return std::string(b.begin(), b.end());
}

std::string json(const std::string& pc, uint64_t instructions, uint64_t cycles,
                 const std::string& a, const std::string& psw, const std::string& sp,
                 const std::string& dptr, const std::string& iram, const std::string& xram,
                 const std::string& b = "00")
{
    return "{\"pc\":\"" + pc + "\",\"instructions\":" + std::to_string(instructions) +
           ",\"cycles\":" + std::to_string(cycles) + ",\"a\":\"" + a + "\",\"b\":\"" + b +
           "\",\"psw\":\"" + psw + "\",\"sp\":\"" + sp + "\",\"dptr\":\"" + dptr +
           "\",\"iram\":\"" + iram + "\",\"xram\":\"" + xram + "\"}\n";
}

std::string zeros(size_t bytes)
{
    return std::string(bytes * 2, '0');
}

TEST(CoreRun, StopsBeforeTheSelfJumpAndPrintsTheState)
{
    ScratchDir dir;
    // MOV A,#37h; MOV R0,#80h; MOV @R0,A; MOV DPTR,#1000h; MOVX @DPTR,A;
    // MOV 0F0h,#0Ah; MOV 0D0h,#18h; SJMP $
    const std::string image =
        dir.write("prog.bin", bytes({0x74, 0x37, 0x78, 0x80, 0xF6, 0x90, 0x10, 0x00, 0xF0, 0x75,
                                     0xF0, 0x0A, 0x75, 0xD0, 0x18, 0x80, 0xFE}));
    const Ran ran = sim({"run", image, "--xram", "0FFF:1001"});
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    std::string iram = "80" + zeros(0x7F) + "37" + zeros(0x7F);
    // 2+2+1+3+3 (MOVX with the reset stretch) + 3+3 cycles; P set: 37h is odd.
    EXPECT_EQ(ran.out, json("000F", 7, 17, "37", "19", "07", "1000", iram, "003700", "0A"));
    EXPECT_EQ(ran.err, "");
}

// Timer 0 interrupts the SJMP $ of main until its handler has counted 3 in
// 30h and cleared EA; only then does the run stop there.
TEST(CoreRun, RunsInterruptsUntilNoneCanCome)
{
    ScratchDir dir;
    std::string image(0x50, '\0');
    const auto put = [&](size_t at, std::initializer_list<uint8_t> b) {
        std::copy(b.begin(), b.end(), image.begin() + long(at));
    };
    put(0x00, {0x02, 0x00, 0x40}); // LJMP 0040h
    // INC 30h; MOV A,30h; CJNE A,#3,+2; CLR EA; RETI
    put(0x0B, {0x05, 0x30, 0xE5, 0x30, 0xB4, 0x03, 0x02, 0xC2, 0xAF, 0x32});
    // MOV CKCON,#09h (timer 0 at clk/4); MOV TMOD,#02h; MOV TCON,#10h;
    // MOV IE,#82h; SJMP $
    put(0x40, {0x75, 0x8E, 0x09, 0x75, 0x89, 0x02, 0x75, 0x88, 0x10, 0x75, 0xA8, 0x82, 0x80, 0xFE});
    const Ran ran = sim({"run", dir.write("irq.bin", image)});
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_NE(ran.out.find("{\"pc\":\"004C\","), std::string::npos) << ran.out;
    const size_t iram = ran.out.find("\"iram\":\"");
    ASSERT_NE(iram, std::string::npos);
    EXPECT_EQ(ran.out.substr(iram + 8 + 2 * 0x30, 2), "03") << ran.out;
}

TEST(CoreRun, WhereItStops)
{
    struct Case {
        const char* name;
        std::string image;
        std::vector<std::string> options;
        std::string pc;
        uint64_t instructions, cycles;
    };
    const std::vector<Case> cases = {
        {"SJMP $ at once", bytes({0x80, 0xFE}), {}, "0000", 0, 0},
        {"LJMP to itself", bytes({0x00, 0x02, 0x00, 0x01}), {}, "0001", 1, 1},
        {"AJMP to itself", bytes({0x00, 0x00, 0x01, 0x02}), {}, "0002", 2, 2},
        {"N through the self jump", bytes({0x80, 0xFE}), {"--instructions", "3"}, "0000", 3, 9},
        {"N stops early",
         bytes({0x00, 0x00, 0x00, 0x80, 0xFE}),
         {"--instructions", "2"},
         "0002",
         2,
         2},
        {"N of 0", bytes({0x04, 0x80, 0xFE}), {"--instructions", "0"}, "0000", 0, 0},
        // NOP; SJMP back to it: no self jump, so the ten million limit ends it.
        {"no halt", bytes({0x00, 0x80, 0xFD}), {}, "0000", 10'000'000, 20'000'000},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        const std::string image = dir.write("case.bin", c.image);
        std::vector<std::string> args = {"run", image};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Ran ran = sim(args);
        ASSERT_EQ(ran.exitCode, 0) << c.name << ": " << ran.err;
        const std::string expected = "{\"pc\":\"" + c.pc +
                                     "\",\"instructions\":" + std::to_string(c.instructions) +
                                     ",\"cycles\":" + std::to_string(c.cycles) + ",";
        EXPECT_EQ(ran.out.substr(0, expected.size()), expected) << c.name;
    }
}

// Intel HEX by name (.hex, .ihx), raw otherwise, even when it starts with ':'.
TEST(CoreRun, ImageKindFollowsTheName)
{
    ScratchDir dir;
    // MOV A,#5Ah at 0000h, SJMP $ at 0010h, a byte at 1FFFh, with an address
    // extension record and a start address record on the way.
    const std::string good = ":02000000745A30\n"
                             ":0E0002000000000000000000000000000000F0\n"
                             ":0200100080FE70\n"
                             ":020000020000FC\n"
                             ":011FFF00EEF3\n"
                             ":0400000500000000F7\n"
                             ":00000001FF\n";
    for (const char* name : {"prog.hex", "PROG.IHX"}) {
        const Ran ran = sim({"run", dir.write(name, good), "--xram", "1FFE:2000"});
        ASSERT_EQ(ran.exitCode, 0) << name << ": " << ran.err;
        EXPECT_NE(ran.out.find("\"pc\":\"0010\""), std::string::npos) << ran.out;
        EXPECT_NE(ran.out.find("\"a\":\"5A\""), std::string::npos) << ran.out;
        EXPECT_NE(ran.out.find("\"xram\":\"00EE00\""), std::string::npos) << ran.out;
    }
    // A raw image may begin with ':' (3Ah, ADDC A,R2): named .bin it is code.
    const Ran raw = sim({"run", dir.write("prog.bin", ":\x80\xFE"), "--instructions", "1"});
    ASSERT_EQ(raw.exitCode, 0) << raw.err;
    EXPECT_NE(raw.out.find("\"pc\":\"0001\""), std::string::npos) << raw.out;
}

TEST(CoreRun, BadImagesFailWithADutchMessage)
{
    struct Case {
        const char* name;
        std::string file; // empty: not written
        std::string content;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"missing", "", "", "bestand bestaat niet"},
        {"empty", "empty.bin", "", "bestand is leeg"},
        {"empty hex", "empty.hex", "", "bestand is leeg"},
        {"bad character", "char.hex", ":0200000074 5A31\n:00000001FF\n", "geen geldig Intel HEX"},
        {"checksum", "sum.hex", ":02000000745A31\n:00000001FF\n", "controlegetal klopt niet"},
        {"record length", "len.hex", ":03000000745A30\n:00000001FF\n", "recordlengte klopt niet"},
        {"short record", "short.hex", ":0200\n:00000001FF\n", "recordlengte klopt niet"},
        {"no end record", "noend.hex", ":02000000745A30\n", "geen eindrecord"},
        {"beyond 8 KB", "far.hex", ":01200000EEF1\n:00000001FF\n", "buiten het geheugen"},
        {"raw too large", "big.bin", std::string(0x2001, '\0'), "groter dan het geheugen"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        const std::string path =
            c.file.empty() ? dir.file("nothing.hex") : dir.write(c.file, c.content);
        const Ran ran = sim({"run", path});
        EXPECT_EQ(ran.exitCode, 1) << c.name;
        EXPECT_EQ(ran.out, "") << c.name;
        EXPECT_NE(ran.err.find("expbord-sim core: " + path + ": "), std::string::npos)
            << c.name << ": " << ran.err;
        EXPECT_NE(ran.err.find(c.message), std::string::npos) << c.name << ": " << ran.err;
    }
    // A folder is no image (and, for root too, nothing it may read as one).
    const Ran folder = sim({"run", dir.path()});
    EXPECT_EQ(folder.exitCode, 1);
    EXPECT_NE(folder.err.find("geen gewoon bestand"), std::string::npos) << folder.err;
    if (::geteuid() != 0) {
        const std::string locked = dir.write("locked.bin", bytes({0x80, 0xFE}));
        ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
        const Ran ran = sim({"run", locked});
        EXPECT_EQ(ran.exitCode, 1);
        EXPECT_NE(ran.err.find("kan niet worden gelezen"), std::string::npos) << ran.err;
    }
}

TEST(CoreRun, WrongUsageExitsTwo)
{
    ScratchDir dir;
    const std::string image = dir.write("prog.bin", bytes({0x80, 0xFE}));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"run"},
        {"walk", image},
        {"run", image, "--instructions"},
        {"run", image, "--instructions", "12x"},
        {"run", image, "--instructions", "-1"},
        {"run", image, "--instructions", ""},
        {"run", image, "--xram", "1000"},
        {"run", image, "--xram", "0x1000:0x10FF"},
        {"run", image, "--xram", "1100:10FF"},
        {"run", image, "--xram", "1000:10000"},
        {"run", image, "--fast"},
        {"run", image, image},
    };
    for (const auto& args : cases) {
        const Ran ran = sim(args);
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        EXPECT_EQ(ran.exitCode, 2) << joined;
        EXPECT_EQ(ran.out, "") << joined;
        EXPECT_EQ(ran.err.rfind("expbord-sim core: ", 0), 0u) << joined << ran.err;
        EXPECT_NE(ran.err.find("(zie --help)\n"), std::string::npos) << joined << ran.err;
    }
    const Ran help = sim({"run", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Gebruik: expbord-sim core run IMAGE", 0), 0u) << help.out;
}

} // namespace
