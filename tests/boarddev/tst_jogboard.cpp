// The jog board whole: the emulated chip running the jog image
// (boardfw/jog.c), its key chain, LED chain and jog encoder on the pins and
// the USB host on the bus, as docs/board.md describes the board. Skipped
// where SDCC did not build the image.
#include "board.h"
#include "boardmessages.h"
#include "image.h"
#include "jogencoder.h"
#include "shiftregisters.h"

#include "chipfaultwatch.h"
#include "imagefile.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using boarddev::JogEncoder;
using boarddev::KeyChain;
using boarddev::LedChain;
using core8051::Board;
using core8051::Chip;
using core8051::UsbHost;
using Status = UsbHost::Status;
using Bytes = std::vector<uint8_t>;
using Report = std::array<uint8_t, 8>;

namespace core8051 {
// For gtest's messages; found by argument-dependent lookup.
void PrintTo(UsbHost::Status s, std::ostream* os)
{
    static const char* const names[] = {"Done",     "Stalled",   "NoResponse",
                                        "TimedOut", "Cancelled", "Gone"};
    *os << names[int(s)];
}
} // namespace core8051

namespace {

constexpr uint16_t JOG_VENDOR = 0x0547, JOG_PRODUCT = 0x7E51;
constexpr uint8_t REPORT_PIPE = 0x82, LED_PIPE = 0x02;
// Off the bus for 500 ms, the host's debounce and the requests: about 620.
constexpr unsigned ENUMERATION_FRAMES = 1500;

Bytes hexImage()
{
    return coretest::hexImageFile(JOG_IMAGE ".hex");
}

std::string hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        if (!s.empty())
            s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string hex(const Report& r)
{
    return hex(Bytes(r.begin(), r.end()));
}

struct Ended {
    bool done = false;
    Status status = Status::Done;
    Bytes data;
};

class JogBoard : public testing::Test {
protected:
    void SetUp() override
    {
        image = hexImage();
        if (image.empty())
            GTEST_SKIP() << "expbord-jog was not built (no SDCC)";
        board.add(keys);
        board.add(leds);
        board.add(jog);
    }
    void TearDown() override
    {
        board.remove(jog);
        board.remove(leds);
        board.remove(keys);
    }

    void frames(unsigned n) { board.runUntil(board.chip().now() + n * Chip::CYCLES_PER_FRAME); }
    bool configured() const { return board.host().state() == UsbHost::State::Configured; }
    bool runUntilConfigured()
    {
        for (unsigned i = 0; i < ENUMERATION_FRAMES && !configured(); ++i)
            frames(1);
        return configured();
    }
    void start()
    {
        board.chip().core().load(0, image);
        board.chip().setCpucs(0);
        ASSERT_TRUE(runUntilConfigured());
    }

    UsbHost::Done recorder(const std::shared_ptr<Ended>& e)
    {
        return [e](Status s, Bytes data) {
            e->done = true;
            e->status = s;
            e->data = std::move(data);
        };
    }
    Ended finish(const std::shared_ptr<Ended>& e)
    {
        for (int i = 0; i < 300 && !e->done; ++i)
            frames(1);
        EXPECT_TRUE(e->done);
        return *e;
    }
    // One bulk read of the report pipe.
    Report read()
    {
        auto e = std::make_shared<Ended>();
        board.host().bulkIn(REPORT_PIPE, 64, 100, recorder(e));
        const Ended r = finish(e);
        EXPECT_EQ(r.status, Status::Done);
        EXPECT_EQ(r.data.size(), 8u);
        Report report{};
        std::copy_n(r.data.begin(), std::min<size_t>(r.data.size(), 8), report.begin());
        return report;
    }
    // The report once the chain has been scanned: the read takes the report
    // armed before, the next the one armed as that went.
    Report readCurrent()
    {
        frames(3);
        read();
        return read();
    }
    Status writeLeds(Bytes block)
    {
        auto e = std::make_shared<Ended>();
        board.host().bulkOut(LED_PIPE, std::move(block), 100, recorder(e));
        const Status s = finish(e).status;
        frames(2); // the main loop shifts it out after the transfer ended
        return s;
    }
    Ended request(std::array<uint8_t, 8> setup)
    {
        auto e = std::make_shared<Ended>();
        board.host().control(setup, {}, 100, recorder(e));
        return finish(e);
    }
    Status control(std::array<uint8_t, 8> setup) { return request(setup).status; }
    // A string descriptor's text (plain ASCII in UTF-16LE); "?" when it fails.
    std::string stringDescriptor(uint8_t index)
    {
        const Ended r = request({0x80, 6, index, 3, 0x09, 0x04, 255, 0});
        if (r.status != Status::Done || r.data.size() < 2 || r.data[0] != r.data.size() ||
            r.data[1] != 3)
            return "?";
        std::string text;
        for (size_t i = 2; i + 1 < r.data.size(); i += 2)
            text += char(r.data[i]);
        return text;
    }
    // The steps, from a moment when the firmware has armed the next report
    // after a read, until the encoder is at rest again.
    void turnAndWait(int steps)
    {
        frames(1);
        jog.turn(steps);
        waitAtRest();
    }
    void waitAtRest()
    {
        for (int i = 0; i < 2000 && jog.moving(); ++i)
            frames(1);
        ASSERT_FALSE(jog.moving());
        frames(1);
    }

    Bytes image;
    Board board;
    testsupport::ChipFaultWatch faults{board.chip()};
    KeyChain keys;
    LedChain leds{0x5EED}; // power-up bits of its own, the same each run
    JogEncoder jog;        // a step a millisecond, the fastest, with contact bounce
};

void expectJogPipes(const UsbHost& host)
{
    EXPECT_EQ(host.vendorId(), JOG_VENDOR);
    EXPECT_EQ(host.productId(), JOG_PRODUCT);
    ASSERT_EQ(host.pipes().size(), 2u);
    EXPECT_EQ(host.pipes()[0].address, REPORT_PIPE);
    EXPECT_EQ(host.pipes()[0].attributes, 2); // bulk
    EXPECT_EQ(host.pipes()[1].address, LED_PIPE);
    EXPECT_EQ(host.pipes()[1].attributes, 2);
}

TEST_F(JogBoard, EnumeratesAsTheJogBoardWithItsTwoPipes)
{
    start();
    expectJogPipes(board.host());
    EXPECT_EQ(stringDescriptor(1), "expbord");
    EXPECT_EQ(stringDescriptor(2), "jog board");
    EXPECT_EQ(hex(readCurrent()), "00 00 00 00 00 00 00 00");
}

// When the firmware loads the key chain, and how many clocks follow each load.
class ScanProbe : public core8051::Device {
public:
    std::vector<uint64_t> loads;
    std::vector<int> clocks; // rising CLK edges after each load
    void pinsChanged(Board& board, int port, uint64_t now) override
    {
        if (port != 1)
            return;
        const uint8_t levels = board.pins(1).levels;
        const bool load = levels & KeyChain::LOAD, clk = levels & KeyChain::CLK;
        if (load_ && !load) {
            loads.push_back(now);
            clocks.push_back(0);
        }
        if (clk && !clk_ && !clocks.empty())
            ++clocks.back();
        load_ = load;
        clk_ = clk;
    }

private:
    bool load_ = true, clk_ = true;
};

// The chain is read when a report is armed, and only then: the chip keeps
// an armed packet as it is, so a firmware that waited for the host would
// otherwise keep scanning for nothing.
TEST_F(JogBoard, LoadsTheKeyChainOnceForEachReport)
{
    start();
    frames(3);
    read(); // the next report is armed as this one goes
    ScanProbe probe;
    board.add(probe);
    frames(50);
    EXPECT_EQ(probe.loads.size(), 0u) << "scanned while a report waited";
    for (int i = 0; i < 4; ++i)
        read();
    frames(3);
    board.remove(probe);
    ASSERT_EQ(probe.loads.size(), 4u);
    for (int clocks : probe.clocks)
        EXPECT_EQ(clocks, 48);
}

// A report with the given key bits (by report byte) and shuttle.
struct KeyCase {
    std::string name;
    Report report;
};

std::vector<KeyCase> keyCases()
{
    std::vector<KeyCase> cases;
    for (const auto& key : board::reportKeys) {
        Report r{};
        r[size_t(key.reportByte)] = key.mask;
        cases.push_back({"key " + std::to_string(key.indicator), r});
    }
    Report all{};
    for (const auto& key : board::reportKeys)
        all[size_t(key.reportByte)] |= key.mask;
    cases.push_back({"every key", all});
    cases.push_back({"keys 0, 12, 23, 41", {0x01, 0x12, 0x00, 0x00, 0, 0, 0x00, 0x01}});
    cases.push_back({"keys 16..19, 32, 39", {0xF0, 0x00, 0x00, 0x00, 0, 0, 0x81, 0x00}});
    for (int shuttle : {-128, -1, 0, 1, 127})
        cases.push_back({"shuttle " + std::to_string(shuttle) + " with keys 4, 40",
                         {0, 0, 0x80, uint8_t(int8_t(shuttle)), 0, 0, 0, 0x02}});
    return cases;
}

TEST_F(JogBoard, ReportsEachKeyAndTheShuttleAsTheChainHoldsThem)
{
    start();
    for (const KeyCase& c : keyCases()) {
        SCOPED_TRACE(c.name);
        keys.setInputs(c.report);
        EXPECT_EQ(hex(readCurrent()), hex(c.report));
    }
    keys.setInputs(Report{});
    EXPECT_EQ(hex(readCurrent()), "00 00 00 00 00 00 00 00");
}

TEST_F(JogBoard, AKeyChangeShowsInTheReadAfterTheNext)
{
    start();
    frames(3);
    read(); // a report is armed now, with nothing pressed
    keys.setInputs(Report{0x01, 0, 0, 0x05, 0, 0, 0, 0});
    frames(3);
    EXPECT_EQ(hex(read()), "00 00 00 00 00 00 00 00"); // armed before the change
    EXPECT_EQ(hex(read()), "01 00 00 05 00 00 00 00");
}

TEST_F(JogBoard, CountsJogStepsEachWayUntilTheReportIsTaken)
{
    start();
    frames(3);
    read();
    turnAndWait(5);
    turnAndWait(-3);
    EXPECT_EQ(hex(read()), "00 00 00 00 00 00 00 00"); // armed before the steps
    EXPECT_EQ(hex(read()), "00 00 00 00 03 05 00 00");
    EXPECT_EQ(hex(read()), "00 00 00 00 00 00 00 00"); // cleared by the read

    // Steps that come while a report waits are kept for the next one.
    turnAndWait(-7);
    EXPECT_EQ(hex(read()), "00 00 00 00 00 00 00 00");
    turnAndWait(2);
    EXPECT_EQ(hex(read()), "00 00 00 00 07 00 00 00");
    EXPECT_EQ(hex(read()), "00 00 00 00 00 02 00 00");
    EXPECT_EQ(hex(read()), "00 00 00 00 00 00 00 00");
}

// The wheel is decoded on both channels: one count a detent (a full cycle
// of A and B), whatever the contacts' bounce, at any speed the wheel allows;
// a rock across an edge and back, or a half step and back, is no step.
struct WheelCase {
    const char* name;
    uint64_t cyclesPerStep;
    uint64_t bounceCycles;
    std::function<void(JogEncoder&)> move;
    const char* report; // the report that carries it
};

void PrintTo(const WheelCase& c, std::ostream* os)
{
    *os << c.name;
}

class JogWheel : public JogBoard, public testing::WithParamInterface<WheelCase> {};

TEST_P(JogWheel, CountsOneStepADetent)
{
    const WheelCase& c = GetParam();
    start();
    frames(3);
    read();
    jog.setBounceCycles(0);
    jog.setCyclesPerStep(c.cyclesPerStep);
    jog.setBounceCycles(c.bounceCycles);
    frames(1);
    c.move(jog);
    waitAtRest();
    EXPECT_EQ(hex(read()), "00 00 00 00 00 00 00 00"); // armed before the move
    EXPECT_EQ(hex(read()), c.report);
}

constexpr uint64_t MS = Chip::CYCLES_PER_SECOND / 1000;

INSTANTIATE_TEST_SUITE_P(
    Steps, JogWheel,
    testing::Values(WheelCase{"fastestWithoutBounce", MS, 0, [](JogEncoder& j) { j.turn(9); },
                              "00 00 00 00 00 09 00 00"},
                    WheelCase{"fastestWithBounce", MS, MS / 9, [](JogEncoder& j) { j.turn(-9); },
                              "00 00 00 00 09 00 00 00"},
                    WheelCase{"slowWithLongBounce", 40 * MS, 4 * MS,
                              [](JogEncoder& j) {
                                  j.turn(3);
                                  j.turn(-2);
                              },
                              "00 00 00 00 02 03 00 00"},
                    WheelCase{"rocksAcrossAnEdge", 4 * MS, MS / 10,
                              [](JogEncoder& j) {
                                  j.rock(5);
                                  j.rock(-5);
                              },
                              "00 00 00 00 00 00 00 00"},
                    WheelCase{"rocksBetweenSteps", 4 * MS, MS / 10,
                              [](JogEncoder& j) {
                                  j.turn(1);
                                  j.rock(3);
                                  j.turn(1);
                                  j.rock(-3);
                                  j.turn(-1);
                              },
                              "00 00 00 00 01 02 00 00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JogBoard, JogCountsStopAt255)
{
    start();
    frames(3);
    read();
    turnAndWait(300);
    turnAndWait(-256);
    EXPECT_EQ(hex(read()), "00 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(read()), "00 00 00 00 FF FF 00 00");
    EXPECT_EQ(hex(read()), "00 00 00 00 00 00 00 00");
    turnAndWait(1);
    read();
    EXPECT_EQ(hex(read()), "00 00 00 00 00 01 00 00");
}

TEST_F(JogBoard, LedBlocksEndOnTheLedChain)
{
    start();
    const Bytes blocks[] = {{0xFF, 0xFF}, {0x00, 0x00}, {0x80, 0x00}, {0x00, 0x01},
                            {0x01, 0x80}, {0xA5, 0x3C}, {0x5A, 0xC3}};
    for (const Bytes& block : blocks) {
        SCOPED_TRACE(hex(block));
        EXPECT_EQ(writeLeds(block), Status::Done);
        const auto out = leds.outputs();
        EXPECT_EQ(hex(Bytes(out.begin(), out.end())), hex(block));
    }
}

// The '595s come up holding random bits; the firmware clears them before the
// board is on the bus, so no LED is lit at random until the host writes.
TEST_F(JogBoard, LedsAreOffFromTheStartUntilTheHostSetsThem)
{
    ASSERT_NE(leds.outputs(), (std::array<uint8_t, 2>{0, 0})) << "power-up bits of the chain";
    start();
    EXPECT_GE(leds.latches(), 1u);
    EXPECT_EQ(leds.outputs(), (std::array<uint8_t, 2>{0, 0}));
}

TEST_F(JogBoard, LedBlocksOfOtherLengthsAreIgnored)
{
    start();
    ASSERT_EQ(writeLeds({0x12, 0x34}), Status::Done);
    const unsigned latches = leds.latches();
    for (const Bytes& block : {Bytes{0xFF}, Bytes{0xFF, 0xFF, 0xFF}, Bytes(64, 0xFF)}) {
        SCOPED_TRACE(block.size());
        EXPECT_EQ(writeLeds(block), Status::Done); // taken, and the endpoint armed again
        EXPECT_EQ(leds.latches(), latches);
        EXPECT_EQ(leds.outputs(), (std::array<uint8_t, 2>{0x12, 0x34}));
    }
    EXPECT_EQ(writeLeds({0x56, 0x78}), Status::Done);
    EXPECT_EQ(leds.outputs(), (std::array<uint8_t, 2>{0x56, 0x78}));
}

TEST_F(JogBoard, VendorRequestsStall)
{
    start();
    EXPECT_EQ(control({0x40, 0xB1, 0xFF, 0x00, 0, 0, 0, 0}), Status::Stalled);
    EXPECT_EQ(control({0xC0, 0xB1, 0x00, 0x00, 0, 0, 1, 0}), Status::Stalled);
    EXPECT_EQ(control({0xC0, 0xB2, 0x00, 0x00, 0, 0, 1, 0}), Status::Stalled);
    // The board goes on as before.
    ASSERT_EQ(writeLeds({0x0F, 0xF0}), Status::Done);
    EXPECT_EQ(leds.outputs(), (std::array<uint8_t, 2>{0x0F, 0xF0}));
}

TEST_F(JogBoard, WorksAgainAfterABusReset)
{
    start();
    frames(3);
    read();
    turnAndWait(4);
    EXPECT_EQ(hex(read()), "00 00 00 00 00 00 00 00");
    // The report with the four steps is armed; the reset hands its buffer
    // back unsent, so the steps must come in the first report after.
    board.host().resetDevice();
    frames(1);
    ASSERT_TRUE(runUntilConfigured());
    expectJogPipes(board.host());
    EXPECT_EQ(hex(read()), "00 00 00 00 00 04 00 00");
    EXPECT_EQ(hex(read()), "00 00 00 00 00 00 00 00");

    keys.setInputs(Report{0, 0x80, 0, 0xF0, 0, 0, 0x40, 0});
    EXPECT_EQ(hex(readCurrent()), "00 80 00 F0 00 00 40 00");
    ASSERT_EQ(writeLeds({0x33, 0xCC}), Status::Done);
    EXPECT_EQ(leds.outputs(), (std::array<uint8_t, 2>{0x33, 0xCC}));
}

} // namespace
