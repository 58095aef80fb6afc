// The USB engine as firmware and host meet it: small C fixtures (in
// usbfixtures/, built with SDCC at test time) run on the core while the test
// plays the host between their instructions, and both sides' view of the
// registers is checked. Skipped where SDCC is not installed.
#include "image.h"
#include "peripherals.h"
#include "process.h"
#include "usbengine.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace core8051;
using coretest::inPath;
using coretest::Ran;
using coretest::runProgram;
using coretest::ScratchDir;
using Bytes = std::vector<uint8_t>;
using Setup = std::array<uint8_t, 8>;

namespace {

// Where a fixture and the test meet (BOX in usbfixtures/ezregs.h): the test
// writes commands at BOX, the fixture reports from BOX + 1 up.
constexpr uint16_t BOX = 0x1F00;

bool haveSdcc()
{
    return inPath("sdcc");
}

// Builds a fixture once per test program; the image is the 8 KB memory.
bool build(const std::string& name, Bytes& image, std::string& error)
{
    static std::map<std::string, Bytes> built;
    if (auto it = built.find(name); it != built.end()) {
        image = it->second;
        return true;
    }
    ScratchDir dir;
    const std::string fixtures = USB_FIXTURES_DIR;
    // The boards' layout: variables below 1B40h, where the chip's RAM ends.
    Ran cc = runProgram({"sdcc", "-mmcs51", "--code-size", "0x1400", "--xram-loc", "0x1400",
                         "--xram-size", "0x740", "-I" + fixtures, "-o", dir.file(name + ".ihx"),
                         fixtures + "/" + name + ".c"},
                        dir.path());
    if (!cc.started || cc.exitCode != 0) {
        error = "sdcc " + name + ": " + cc.out + cc.err;
        return false;
    }
    std::ifstream in(dir.file(name + ".ihx"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    ImageError e;
    if (!parseIntelHex(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), image, e)) {
        error = "sdcc wrote HEX the core refuses: " + describe(e);
        return false;
    }
    built[name] = image;
    return true;
}

// The chip at power-on with a fixture in its RAM and the 8051 running.
struct Board {
    Core core;
    Peripherals io{core};
    UsbEngine usb{core, io};

    explicit Board(const Bytes& image)
    {
        core.clearMemory();
        core.load(0, image);
        io.reset();
        usb.reset();
    }
    void step(int count)
    {
        for (int i = 0; i < count; ++i) {
            io.step();
            usb.tick();
        }
    }
    template <typename Pred> bool runUntil(Pred done, int maxSteps = 200000)
    {
        for (int i = 0; i < maxSteps; ++i) {
            if (done())
                return true;
            step(1);
        }
        return done();
    }
    uint8_t box(int offset) const { return core.memory()[BOX + offset]; }
    Bytes boxBytes(int offset, size_t count) const
    {
        const auto m = core.memory();
        return Bytes(m.begin() + BOX + offset, m.begin() + BOX + offset + long(count));
    }
    void command(uint8_t value)
    {
        const uint8_t b[1] = {value};
        core.load(BOX, b);
    }
    // Runs until the fixture's report byte reaches value.
    bool until(int offset, uint8_t value, int maxSteps = 200000)
    {
        return runUntil([&] { return box(offset) == value; }, maxSteps);
    }
    uint8_t reg(uint16_t address) const { return core.xdata(address); }
};

#define LOAD_FIXTURE(name, image)                                                                  \
    if (!haveSdcc())                                                                               \
        GTEST_SKIP() << "sdcc not installed (Debian: sdcc)";                                       \
    Bytes image;                                                                                   \
    {                                                                                              \
        std::string error;                                                                         \
        ASSERT_TRUE(build(name, image, error)) << error;                                           \
    }

Setup request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length)
{
    return {type,
            req,
            uint8_t(value),
            uint8_t(value >> 8),
            uint8_t(index),
            uint8_t(index >> 8),
            uint8_t(length),
            uint8_t(length >> 8)};
}

const char* name(Handshake h)
{
    switch (h) {
    case Handshake::Ack:
        return "ACK";
    case Handshake::Nak:
        return "NAK";
    case Handshake::Stall:
        return "STALL";
    case Handshake::None:
        return "none";
    }
    return "?";
}

} // namespace

namespace core8051 {
void PrintTo(Handshake h, std::ostream* os)
{
    *os << name(h);
}
} // namespace core8051

// ---- Bulk endpoints ----------------------------------------------------------

TEST(UsbEngine, InEndpointNaksUntilTheFirmwareWritesItsByteCount)
{
    LOAD_FIXTURE("inarm", image);
    Board b(image);
    b.step(2000);
    EXPECT_EQ(b.usb.in(2).handshake, Handshake::Nak);
    EXPECT_EQ(b.reg(ezreg::IN07IRQ), 0);

    b.command(1);
    ASSERT_TRUE(b.until(1, 1));
    EXPECT_EQ(b.box(2) & ezreg::EPCS_BUSY, ezreg::EPCS_BUSY) << "IN2CS after writing IN2BC";
    b.step(50);
    EXPECT_EQ(b.box(1), 1) << "the fixture saw the buffer taken before the host asked";

    const InResult r = b.usb.in(2);
    EXPECT_EQ(r.handshake, Handshake::Ack);
    EXPECT_EQ(r.data, (Bytes{0x50, 0x53, 0x56, 0x59, 0x5C}));
    EXPECT_EQ(b.usb.in(2).handshake, Handshake::Nak) << "one packet per byte count";
    ASSERT_TRUE(b.until(1, 2));
    EXPECT_EQ(b.box(3) & ezreg::EPCS_BUSY, 0) << "IN2CS after the host took the packet";
    EXPECT_EQ(b.box(4), 0x04) << "IN07IRQ";
}

TEST(UsbEngine, OutEndpointAcksOnlyWhileArmedAndHandsTheFirmwareTheBytes)
{
    LOAD_FIXTURE("outarm", image);
    Board b(image);
    const Bytes sent{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76};
    b.step(2000);
    EXPECT_EQ(b.usb.out(2, sent), Handshake::Nak);

    b.command(1);
    ASSERT_TRUE(b.until(1, 1));
    EXPECT_EQ(b.box(2) & ezreg::EPCS_BUSY, ezreg::EPCS_BUSY) << "OUT2CS after writing OUT2BC";
    EXPECT_EQ(b.usb.out(2, sent), Handshake::Ack);
    EXPECT_EQ(b.usb.out(2, Bytes{0x99}), Handshake::Nak) << "not armed again yet";
    ASSERT_TRUE(b.until(1, 2));
    EXPECT_EQ(b.box(3), sent.size()) << "OUT2BC";
    EXPECT_EQ(b.box(4), 0x04) << "OUT07IRQ";
    EXPECT_EQ(b.box(5) & ezreg::EPCS_BUSY, 0) << "OUT2CS";
    EXPECT_EQ(b.boxBytes(16, sent.size()), sent);
    const InResult echo = b.usb.in(2);
    EXPECT_EQ(echo.handshake, Handshake::Ack);
    EXPECT_EQ(echo.data, sent);
}

// ---- Control transfers the firmware answers ----------------------------------

namespace {

// The fixture setup.c's descriptors.
const Bytes DEVICE{18,   1,    0x10, 0x01, 0xFF, 0xFF, 0xFF, 64, 0x34,
                   0x12, 0x78, 0x56, 1,    0,    0,    0,    0,  1};
const Bytes CONFIG{9,    2,    67,   0, 1, 1, 0,    0x80, 50, 9, 4, 0, 0, 7,
                   0xFF, 0xFF, 0xFF, 0, 7, 5, 0x81, 2,    64, 0, 0, 7, 5, 0x01,
                   2,    64,   0,    0, 7, 5, 0x82, 2,    64, 0, 0, 7, 5, 0x02,
                   2,    64,   0,    0, 7, 5, 0x83, 2,    64, 0, 0, 7, 5, 0x03,
                   2,    64,   0,    0, 7, 5, 0x84, 3,    8,  0, 10};
const Bytes STRING1{6, 3, 'o', 0, 'k', 0};

Bytes part(const Bytes& bytes, size_t from, size_t to)
{
    return Bytes(bytes.begin() + long(from), bytes.begin() + long(to));
}

struct DescriptorRow {
    const char* name;
    Setup setup;
    std::vector<Bytes> packets;
};

void PrintTo(const DescriptorRow& row, std::ostream* os)
{
    *os << row.name;
}

} // namespace

class Descriptors : public testing::TestWithParam<DescriptorRow> {};

// The SETUP reaches SETUPDAT with SUDAV and SUTOK; the data stage NAKs until
// the firmware arms it; the status stage NAKs until it writes HSNAK.
TEST_P(Descriptors, ReachTheHostAsTheFirmwareArmsThem)
{
    LOAD_FIXTURE("setup", image);
    const DescriptorRow& row = GetParam();
    Board b(image);
    b.step(2000);
    ASSERT_TRUE(b.usb.renumerated());

    ASSERT_EQ(b.usb.setup(row.setup), Handshake::Ack);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(b.reg(uint16_t(ezreg::SETUPDAT + i)), row.setup[size_t(i)]) << "SETUPDAT " << i;
    EXPECT_EQ(b.reg(ezreg::USBIRQ) & 0x05, ezreg::USBIRQ_SUDAV | ezreg::USBIRQ_SUTOK);
    EXPECT_EQ(b.usb.in(0).handshake, Handshake::Nak) << "before the firmware answered";

    ASSERT_TRUE(b.until(8, 1));
    EXPECT_EQ(b.box(9) & 0x05, ezreg::USBIRQ_SUDAV | ezreg::USBIRQ_SUTOK) << "USBIRQ as seen";
    EXPECT_EQ(b.box(10) & ezreg::EP0CS_HSNAK, ezreg::EP0CS_HSNAK) << "EP0CS as seen";
    EXPECT_EQ(b.boxBytes(16, 8), Bytes(row.setup.begin(), row.setup.end()));
    for (size_t i = 0; i < row.packets.size(); ++i) {
        const InResult r = b.usb.in(0);
        EXPECT_EQ(r.handshake, Handshake::Ack) << "packet " << i;
        EXPECT_EQ(r.data, row.packets[i]) << "packet " << i;
    }
    EXPECT_EQ(b.usb.out(0, {}), Handshake::Nak) << "status stage before HSNAK";
    b.command(1);
    ASSERT_TRUE(b.runUntil([&] { return !(b.reg(ezreg::EP0CS) & ezreg::EP0CS_HSNAK); }));
    EXPECT_EQ(b.usb.out(0, {}), Handshake::Ack) << "status stage after HSNAK";
}

INSTANTIATE_TEST_SUITE_P(
    UsbEngine, Descriptors,
    testing::Values(DescriptorRow{"DeviceThroughIn0Buf", request(0x80, 6, 0x0100, 0, 64), {DEVICE}},
                    DescriptorRow{"DeviceThroughIn0BufCut",
                                  request(0x80, 6, 0x0100, 0, 8),
                                  {part(DEVICE, 0, 8)}},
                    DescriptorRow{"ConfigThroughSudptrCutToWLength",
                                  request(0x80, 6, 0x0200, 0, 9),
                                  {part(CONFIG, 0, 9)}},
                    DescriptorRow{"ConfigThroughSudptrWholeWTotalLength",
                                  request(0x80, 6, 0x0200, 0, 0xFF),
                                  {part(CONFIG, 0, 64), part(CONFIG, 64, 67)}},
                    DescriptorRow{"ConfigThroughSudptrWLengthOnAPacketBoundary",
                                  request(0x80, 6, 0x0200, 0, 64),
                                  {part(CONFIG, 0, 64)}},
                    DescriptorRow{"StringThroughSudptrItsOwnLength",
                                  request(0x80, 6, 0x0301, 0x0409, 0xFF),
                                  {STRING1}}),
    [](const testing::TestParamInfo<DescriptorRow>& info) { return std::string(info.param.name); });

TEST(UsbEngine, OutDataStageWaitsForOut0BcAndTheStatusStageForHsnak)
{
    LOAD_FIXTURE("setup", image);
    Board b(image);
    b.step(2000);
    const Bytes data{0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(b.usb.setup(request(0x40, 0x51, 0, 0, 4)), Handshake::Ack);
    EXPECT_EQ(b.usb.out(0, data), Handshake::Nak) << "before OUT0BC";
    ASSERT_TRUE(b.runUntil([&] { return b.reg(ezreg::EP0CS) & ezreg::EP0CS_OUT0BSY; }));
    EXPECT_EQ(b.usb.out(0, data), Handshake::Ack);
    ASSERT_TRUE(b.until(8, 1));
    EXPECT_EQ(b.box(11), data.size()) << "OUT0BC";
    EXPECT_EQ(b.boxBytes(24, data.size()), data);
    EXPECT_EQ(b.usb.in(0).handshake, Handshake::Nak) << "status stage before HSNAK";
    b.command(1);
    ASSERT_TRUE(b.runUntil([&] { return !(b.reg(ezreg::EP0CS) & ezreg::EP0CS_HSNAK); }));
    const InResult status = b.usb.in(0);
    EXPECT_EQ(status.handshake, Handshake::Ack);
    EXPECT_TRUE(status.data.empty());
}

TEST(UsbEngine, In0BufCarriesADataStageOfTwoPackets)
{
    LOAD_FIXTURE("setup", image);
    Board b(image);
    b.step(2000);
    ASSERT_EQ(b.usb.setup(request(0xC0, 0x52, 0, 0, 100)), Handshake::Ack);
    Bytes counting(100);
    for (size_t i = 0; i < counting.size(); ++i)
        counting[i] = uint8_t(i);
    for (size_t first : {0, 64}) {
        ASSERT_TRUE(b.runUntil([&] { return b.reg(ezreg::EP0CS) & ezreg::EP0CS_IN0BSY; }));
        const InResult r = b.usb.in(0);
        EXPECT_EQ(r.handshake, Handshake::Ack);
        EXPECT_EQ(r.data, part(counting, first, std::min<size_t>(first + 64, 100)));
        EXPECT_EQ(b.usb.in(0).handshake, Handshake::Nak) << "until IN0BC is written again";
    }
    ASSERT_TRUE(b.until(8, 1));
    EXPECT_EQ(b.box(12) & 0x01, 0x01) << "IN07IRQ after the first packet";
    EXPECT_EQ(b.box(13) & 0x01, 0x01) << "IN07IRQ after the second packet";
    EXPECT_EQ(b.usb.out(0, {}), Handshake::Nak) << "status stage before HSNAK";
    b.command(1);
    ASSERT_TRUE(b.runUntil([&] { return !(b.reg(ezreg::EP0CS) & ezreg::EP0CS_HSNAK); }));
    EXPECT_EQ(b.usb.out(0, {}), Handshake::Ack);
}

// HSNAK only clears when written 1: the firmware's stall, written without
// it, leaves the status stage held.
TEST(UsbEngine, WritingEp0csWithoutHsnakKeepsIt)
{
    LOAD_FIXTURE("setup", image);
    Board b(image);
    b.step(2000);
    ASSERT_EQ(b.usb.setup(request(0xC0, 0x7F, 0, 0, 2)), Handshake::Ack);
    ASSERT_TRUE(b.until(8, 1));
    EXPECT_EQ(b.reg(ezreg::EP0CS) & (ezreg::EP0CS_STALL | ezreg::EP0CS_HSNAK),
              ezreg::EP0CS_STALL | ezreg::EP0CS_HSNAK);
    EXPECT_EQ(b.usb.in(0).handshake, Handshake::Stall);
    b.command(1);
    ASSERT_TRUE(b.runUntil([&] { return !(b.reg(ezreg::EP0CS) & ezreg::EP0CS_HSNAK); }));
    EXPECT_EQ(b.reg(ezreg::EP0CS) & ezreg::EP0CS_STALL, 0) << "EP0CS = HSNAK writes the stall 0";
}

// ---- Stalls --------------------------------------------------------------------

TEST(UsbEngine, Ep0StallHoldsEveryStageUntilTheNextSetup)
{
    LOAD_FIXTURE("stall", image);
    Board b(image);
    ASSERT_TRUE(b.until(1, 1));
    ASSERT_EQ(b.usb.setup(request(0xC0, 0x33, 0, 0, 2)), Handshake::Ack);
    ASSERT_TRUE(b.until(8, 1));
    EXPECT_EQ(b.reg(ezreg::EP0CS) & ezreg::EP0CS_STALL, ezreg::EP0CS_STALL);
    EXPECT_EQ(b.usb.in(0).handshake, Handshake::Stall);
    EXPECT_EQ(b.usb.in(0).handshake, Handshake::Stall) << "a stall is not used up";
    EXPECT_EQ(b.usb.out(0, {}), Handshake::Stall);

    ASSERT_EQ(b.usb.setup(request(0xC0, 0x34, 0, 0, 2)), Handshake::Ack);
    EXPECT_EQ(b.reg(ezreg::EP0CS) & ezreg::EP0CS_STALL, 0) << "the SETUP clears the stall";
    ASSERT_TRUE(b.until(8, 2));
    const InResult r = b.usb.in(0);
    EXPECT_EQ(r.handshake, Handshake::Ack);
    EXPECT_EQ(r.data, (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(b.usb.out(0, {}), Handshake::Ack);

    // A stalled OUT data stage.
    ASSERT_EQ(b.usb.setup(request(0x40, 0x36, 0, 0, 2)), Handshake::Ack);
    ASSERT_TRUE(b.until(8, 3));
    EXPECT_EQ(b.usb.out(0, Bytes{1, 2}), Handshake::Stall);
    EXPECT_EQ(b.usb.in(0).handshake, Handshake::Stall);
}

// The firmware-load request is the chip's own: a stall the firmware left on
// EP0 must not keep the host from the RAM.
TEST(UsbEngine, FirmwareLoadRequestAfterAFirmwareStall)
{
    LOAD_FIXTURE("stall", image);
    Board b(image);
    ASSERT_TRUE(b.until(1, 1));
    ASSERT_EQ(b.usb.setup(request(0xC0, 0x33, 0, 0, 2)), Handshake::Ack);
    ASSERT_TRUE(b.until(8, 1));
    ASSERT_EQ(b.usb.in(0).handshake, Handshake::Stall);

    ASSERT_EQ(b.usb.setup(request(0xC0, FIRMWARE_LOAD_REQUEST, BOX + 1, 0, 4)), Handshake::Ack);
    const InResult r = b.usb.in(0);
    EXPECT_EQ(r.handshake, Handshake::Ack);
    EXPECT_EQ(r.data, b.boxBytes(1, 4));
    EXPECT_EQ(b.usb.out(0, {}), Handshake::Ack);
}

TEST(UsbEngine, EndpointStallBitsStallArmedEndpointsUntilCleared)
{
    LOAD_FIXTURE("stall", image);
    Board b(image);
    ASSERT_TRUE(b.until(1, 1));
    EXPECT_EQ(b.box(2), ezreg::EPCS_STALL | ezreg::EPCS_BUSY) << "IN2CS";
    EXPECT_EQ(b.box(3), ezreg::EPCS_STALL | ezreg::EPCS_BUSY) << "OUT2CS";
    EXPECT_EQ(b.usb.in(2).handshake, Handshake::Stall);
    EXPECT_EQ(b.usb.out(2, Bytes{5}), Handshake::Stall);
    EXPECT_EQ(b.reg(ezreg::IN07IRQ), 0) << "a stall moves no data";

    ASSERT_EQ(b.usb.setup(request(0x40, 0x35, 0, 0, 0)), Handshake::Ack);
    ASSERT_TRUE(b.until(8, 1));
    EXPECT_EQ(b.box(4), ezreg::EPCS_BUSY) << "IN2CS, still armed";
    EXPECT_EQ(b.box(5), ezreg::EPCS_BUSY) << "OUT2CS, still armed";
    const InResult r = b.usb.in(2);
    EXPECT_EQ(r.handshake, Handshake::Ack);
    EXPECT_EQ(r.data, Bytes{0x77});
    EXPECT_EQ(b.usb.out(2, Bytes{5}), Handshake::Ack);
}

// ---- Renumeration ----------------------------------------------------------------

TEST(UsbEngine, ChipAnswersUntilTheFirmwareRenumerates)
{
    LOAD_FIXTURE("renum", image);
    Board b(image);
    b.step(2000);
    ASSERT_TRUE(b.usb.attached());
    ASSERT_FALSE(b.usb.renumerated());

    // The chip's own device, no firmware involved.
    ASSERT_EQ(b.usb.setup(request(0x80, 6, 0x0100, 0, 64)), Handshake::Ack);
    InResult r = b.usb.in(0);
    EXPECT_EQ(r.handshake, Handshake::Ack);
    ASSERT_EQ(r.data.size(), 18u);
    EXPECT_EQ(r.data[1], 1);
    EXPECT_EQ(r.data[8] | r.data[9] << 8, DEFAULT_VENDOR_ID);
    EXPECT_EQ(r.data[10] | r.data[11] << 8, DEFAULT_PRODUCT_ID);
    EXPECT_EQ(b.usb.out(0, {}), Handshake::Ack);
    EXPECT_EQ(b.reg(ezreg::USBIRQ), 0) << "no SUDAV for the firmware";

    // A request the chip does not know stalls, and only that one.
    ASSERT_EQ(b.usb.setup(request(0x82, 12, 0, 0x81, 2)), Handshake::Ack);
    EXPECT_EQ(b.usb.in(0).handshake, Handshake::Stall);
    ASSERT_EQ(b.usb.setup(request(0x80, 6, 0x0200, 0, 0xFF)), Handshake::Ack);
    r = b.usb.in(0);
    EXPECT_EQ(r.handshake, Handshake::Ack) << "the stall outlived its SETUP";
    ASSERT_GE(r.data.size(), 4u);
    EXPECT_EQ(r.data.size(), size_t(r.data[2] | r.data[3] << 8)) << "wTotalLength";
    EXPECT_EQ(b.usb.out(0, {}), Handshake::Ack);

    const uint64_t changes = b.usb.attachChanges();
    b.command(1);
    ASSERT_TRUE(b.runUntil([&] { return !b.usb.attached(); }));
    EXPECT_EQ(b.usb.attachChanges(), changes + 1);
    EXPECT_EQ(b.usb.setup(request(0x80, 6, 0x0100, 0, 64)), Handshake::None);
    EXPECT_EQ(b.usb.in(2).handshake, Handshake::None);
    ASSERT_TRUE(b.runUntil([&] { return b.usb.attached(); }));
    EXPECT_EQ(b.usb.attachChanges(), changes + 2);
    EXPECT_TRUE(b.usb.renumerated());

    // Now the firmware's device.
    b.usb.busReset();
    ASSERT_EQ(b.usb.setup(request(0x80, 6, 0x0100, 0, 64)), Handshake::Ack);
    ASSERT_TRUE(b.until(8, 1));
    r = b.usb.in(0);
    EXPECT_EQ(r.handshake, Handshake::Ack);
    EXPECT_EQ(r.data, DEVICE);
    EXPECT_EQ(b.usb.out(0, {}), Handshake::Ack);

    // SET_ADDRESS and the firmware-load request stay the chip's.
    ASSERT_EQ(b.usb.setup(request(0x00, 5, 9, 0, 0)), Handshake::Ack);
    EXPECT_EQ(b.reg(ezreg::USBIRQ) & ezreg::USBIRQ_SUDAV, 0);
    const InResult status = b.usb.in(0);
    EXPECT_EQ(status.handshake, Handshake::Ack);
    EXPECT_EQ(b.usb.address(), 9);
    ASSERT_EQ(b.usb.setup(request(0x40, FIRMWARE_LOAD_REQUEST, 0x1E00, 0, 3)), Handshake::Ack);
    EXPECT_EQ(b.usb.out(0, Bytes{7, 8, 9}), Handshake::Ack);
    EXPECT_EQ(b.usb.in(0).handshake, Handshake::Ack);
    EXPECT_EQ(b.core.memory()[0x1E00], 7);
    EXPECT_EQ(b.core.memory()[0x1E02], 9);
    ASSERT_EQ(b.usb.setup(request(0xC0, FIRMWARE_LOAD_REQUEST, BOX + 16, 0, 1)), Handshake::Ack);
    r = b.usb.in(0);
    EXPECT_EQ(r.handshake, Handshake::Ack);
    EXPECT_EQ(r.data, Bytes{6}) << "the firmware's log";
    EXPECT_EQ(b.usb.out(0, {}), Handshake::Ack);
    b.step(2000);
    EXPECT_EQ(b.box(8), 1) << "requests the firmware saw";

    // Any other standard request is the firmware's now: it stalls it.
    ASSERT_EQ(b.usb.setup(request(0x80, 0, 0, 0, 2)), Handshake::Ack);
    ASSERT_TRUE(b.until(8, 2));
    EXPECT_EQ(b.box(17), 0) << "GET_STATUS reached the firmware";
    EXPECT_EQ(b.usb.in(0).handshake, Handshake::Stall);

    // A bus reset forgets the address, not the renumeration.
    b.usb.busReset();
    EXPECT_EQ(b.usb.address(), 0);
    EXPECT_TRUE(b.usb.renumerated());
    ASSERT_EQ(b.usb.setup(request(0x80, 6, 0x0100, 0, 64)), Handshake::Ack);
    ASSERT_TRUE(b.until(8, 3));
    EXPECT_EQ(b.usb.in(0).data, DEVICE);
}

// ---- Interrupts ------------------------------------------------------------------

namespace {

enum class Host { Setup, In2, Out1, Out2, Sof, BusReset };

struct VectorRow {
    const char* name;
    std::vector<Host> events; // all before the 8051 runs again
    Bytes handlers;           // the IVEC values of the handlers, in the order they ran
};

void PrintTo(const VectorRow& row, std::ostream* os)
{
    *os << row.name;
}

} // namespace

class Autovector : public testing::TestWithParam<VectorRow> {};

// Each handler logs its own table slot, so a wrong IVEC or a lost request
// shows in the log; pending sources are served in IVEC's order.
TEST_P(Autovector, RunsTheHandlerOfEachSourceInPriorityOrder)
{
    LOAD_FIXTURE("autovector", image);
    const VectorRow& row = GetParam();
    Board b(image);
    ASSERT_TRUE(b.until(1, 1));
    for (Host h : row.events) {
        switch (h) {
        case Host::Setup:
            ASSERT_EQ(b.usb.setup(request(0x40, 0x60, 0, 0, 0)), Handshake::Ack);
            break;
        case Host::In2:
            ASSERT_EQ(b.usb.in(2).handshake, Handshake::Ack);
            break;
        case Host::Out1:
            ASSERT_EQ(b.usb.out(1, Bytes{1}), Handshake::Ack);
            break;
        case Host::Out2:
            ASSERT_EQ(b.usb.out(2, Bytes{2}), Handshake::Ack);
            break;
        case Host::Sof:
            b.usb.startOfFrame();
            break;
        case Host::BusReset:
            b.usb.busReset();
            break;
        }
    }
    EXPECT_EQ(b.reg(ezreg::IVEC), row.handlers.front()) << "IVEC with all pending";
    ASSERT_TRUE(b.until(8, uint8_t(row.handlers.size())));
    b.step(500);
    EXPECT_EQ(b.boxBytes(16, b.box(8)), row.handlers);
    EXPECT_EQ(b.reg(ezreg::USBIRQ) & (ezreg::USBIRQ_SUDAV | ezreg::USBIRQ_SOF | ezreg::USBIRQ_URES),
              0);
    EXPECT_EQ(b.reg(ezreg::IN07IRQ), 0);
    EXPECT_EQ(b.reg(ezreg::OUT07IRQ), 0);
    EXPECT_EQ(b.core.sfrByte(sfr::EXIF) & 0x10, 0);
}

INSTANTIATE_TEST_SUITE_P(
    UsbEngine, Autovector,
    testing::Values(
        VectorRow{"Sudav", {Host::Setup}, {ivec::SUDAV}},
        VectorRow{"Ep2In", {Host::In2}, {ivec::in(2)}},
        VectorRow{"Ep1Out", {Host::Out1}, {ivec::out(1)}},
        VectorRow{"Ep2Out", {Host::Out2}, {ivec::out(2)}},
        VectorRow{"Ep1OutBeforeEp2In", {Host::In2, Host::Out1}, {ivec::out(1), ivec::in(2)}},
        VectorRow{"Ep2InBeforeEp2Out", {Host::Out2, Host::In2}, {ivec::in(2), ivec::out(2)}},
        VectorRow{"Sof", {Host::Sof}, {ivec::SOF}},
        VectorRow{"SofBeforeBusReset", {Host::BusReset, Host::Sof}, {ivec::SOF, ivec::USBRESET}},
        VectorRow{
            "BusResetBeforeEp2In", {Host::In2, Host::BusReset}, {ivec::USBRESET, ivec::in(2)}},
        VectorRow{"SudavFirst",
                  {Host::Out2, Host::In2, Host::Out1, Host::Setup},
                  {ivec::SUDAV, ivec::out(1), ivec::in(2), ivec::out(2)}}),
    [](const testing::TestParamInfo<VectorRow>& info) { return std::string(info.param.name); });

// ---- Data toggles, ports, I2C, CPUCS ---------------------------------------------

TEST(UsbEngine, TogctlReadsSetsAndResetsTheSelectedToggle)
{
    LOAD_FIXTURE("toggle", image);
    Board b(image);
    ASSERT_TRUE(b.until(1, 1));
    ASSERT_EQ(b.usb.in(2).handshake, Handshake::Ack);
    ASSERT_EQ(b.usb.out(2, Bytes{3}), Handshake::Ack);
    b.command(1);
    ASSERT_TRUE(b.until(1, 2));
    EXPECT_EQ(b.box(16), 1) << "EP2 IN after one packet";
    EXPECT_EQ(b.box(17), 1) << "EP2 OUT after one packet";
    EXPECT_EQ(b.box(18), 0) << "EP1 IN untouched";
    EXPECT_EQ(b.box(19), 0) << "EP2 IN after R";
    EXPECT_EQ(b.box(20), 0) << "EP2 OUT after R";
    EXPECT_EQ(b.box(21), 1) << "EP1 IN after S";

    ASSERT_EQ(b.usb.in(2).handshake, Handshake::Ack);
    b.command(2);
    ASSERT_TRUE(b.until(1, 3));
    EXPECT_EQ(b.box(22), 1) << "EP2 IN after a packet from reset";
    b.usb.busReset();
    EXPECT_EQ(b.reg(ezreg::USBIRQ) & ezreg::USBIRQ_URES, ezreg::USBIRQ_URES);
    b.command(3);
    ASSERT_TRUE(b.until(1, 4));
    EXPECT_EQ(b.box(23), 0) << "EP2 IN after a bus reset";
    EXPECT_EQ(b.box(24), 0) << "EP1 IN after a bus reset";
}

TEST(UsbEngine, PortPinsCarryTheLatchAndWhatDrivesThemAndPortCRoutesInt0)
{
    LOAD_FIXTURE("ports", image);
    Board b(image);
    int pinCalls = 0;
    b.usb.onPins = [&](int port) { pinCalls += port == 0; };
    b.step(2000);
    EXPECT_EQ(b.box(2), 0xF5) << "PINSA: outputs 0101, inputs pulled up";
    const PortPins a = b.usb.pins(0);
    EXPECT_EQ(a.out, 0x05);
    EXPECT_EQ(a.enable, 0x0F);
    EXPECT_EQ(a.levels, 0xF5);

    // Pulled low from outside: an input (bit 4) and an output driving 1 (bit 0).
    b.usb.drive(0, 0xEE);
    EXPECT_GT(pinCalls, 0);
    b.step(200);
    EXPECT_EQ(b.box(2), 0xE4) << "PINSA";
    EXPECT_EQ(b.usb.pins(0).levels, 0xE4);

    // PC2 toggles while it is a port pin: INT0 sees nothing.
    b.usb.drive(2, 0xFB);
    b.step(100);
    b.usb.drive(2, 0xFF);
    b.step(100);
    EXPECT_EQ(b.box(3), 0) << "INT0 while PORTCCFG routes PC2 nowhere";

    b.command(1);
    ASSERT_TRUE(b.until(1, 1));
    b.step(100);
    EXPECT_EQ(b.box(3), 0) << "routing a high pin is no edge";
    for (int pulse = 1; pulse <= 2; ++pulse) {
        b.usb.drive(2, 0xFB);
        b.step(100);
        b.usb.drive(2, 0xFF);
        b.step(100);
        EXPECT_EQ(b.box(3), pulse) << "INT0 interrupts";
    }
}

TEST(UsbEngine, I2cAddressByteWithNobodyOnTheBusEndsDoneWithoutAck)
{
    LOAD_FIXTURE("i2c", image);
    Board b(image);
    ASSERT_TRUE(b.until(1, 1));
    EXPECT_EQ(b.box(2) & ezreg::I2CS_DONE, 0) << "I2CS right after writing I2DAT";
    const uint64_t written = b.core.cycles();
    ASSERT_TRUE(b.runUntil([&] { return b.reg(ezreg::I2CS) & ezreg::I2CS_DONE; }));
    EXPECT_GE(b.core.cycles() - written + 20, UsbEngine::I2C_BYTE_CYCLES) << "a byte's 9 bit times";
    ASSERT_TRUE(b.until(1, 2));
    EXPECT_EQ(b.box(3) & (ezreg::I2CS_DONE | ezreg::I2CS_ACK), ezreg::I2CS_DONE) << "I2CS";
    EXPECT_EQ(b.box(6) & 0x20, 0x20) << "EXIF: INT3 requested";
    b.step(200);
    EXPECT_EQ(b.box(5), 1) << "INT3 handler runs";
    EXPECT_EQ(b.box(4) & (ezreg::I2CS_DONE | ezreg::I2CS_ACK), ezreg::I2CS_DONE);
}

// The host holds the 8051, loads the fixture through the firmware-load
// request, reads it back and lets it run; the firmware cannot hold itself.
TEST(UsbEngine, FirmwareLoadRequestLoadsTheRamAndDrivesCpucs)
{
    LOAD_FIXTURE("cpucs", image);
    Board b(Bytes{});
    std::vector<uint8_t> cpucsWrites;
    b.usb.onCpucs = [&](uint8_t value) {
        cpucsWrites.push_back(value);
        if (!(value & ezreg::CPUCS_8051RES))
            b.io.reset();
    };
    auto write = [&](uint16_t address, const Bytes& data) {
        ASSERT_EQ(
            b.usb.setup(request(0x40, FIRMWARE_LOAD_REQUEST, address, 0, uint16_t(data.size()))),
            Handshake::Ack);
        for (size_t at = 0; at < data.size(); at += MAX_PACKET)
            ASSERT_EQ(b.usb.out(0, std::span(data).subspan(
                                       at, std::min<size_t>(MAX_PACKET, data.size() - at))),
                      Handshake::Ack);
        ASSERT_EQ(b.usb.in(0).handshake, Handshake::Ack);
    };
    write(ezreg::CPUCS, {0x01});
    EXPECT_TRUE(b.usb.heldInReset());
    const Bytes code = part(image, 0, 0x1B40);
    write(0, code);
    EXPECT_EQ(part(Bytes(b.core.memory().begin(), b.core.memory().end()), 0, 0x1B40), code);

    ASSERT_EQ(b.usb.setup(request(0xC0, FIRMWARE_LOAD_REQUEST, 0, 0, 150)), Handshake::Ack);
    Bytes back;
    for (int packet = 0; packet < 3; ++packet) {
        const InResult r = b.usb.in(0);
        ASSERT_EQ(r.handshake, Handshake::Ack);
        EXPECT_EQ(r.data.size(), packet < 2 ? 64u : 22u);
        back.insert(back.end(), r.data.begin(), r.data.end());
    }
    EXPECT_EQ(back, part(code, 0, 150));
    EXPECT_EQ(b.usb.out(0, {}), Handshake::Ack);

    write(ezreg::CPUCS, {0x00});
    EXPECT_FALSE(b.usb.heldInReset());
    ASSERT_EQ(cpucsWrites, (Bytes{0x01, 0x00}));
    b.step(3000);
    EXPECT_GT(b.box(1), 0) << "the fixture runs";
    EXPECT_EQ(b.box(2), 0) << "CPUCS as the fixture reads it after writing 1";
    EXPECT_FALSE(b.usb.heldInReset());
    EXPECT_EQ(cpucsWrites.size(), 2u) << "the 8051's own write reaches nobody";
}

// A power-on reset puts the chip back on the bus; a host that counts
// attach changes must see it come back even if it never saw it go.
TEST(UsbEngine, ResetWhileDetachedCountsTheReconnection)
{
    LOAD_FIXTURE("renum", image);
    Board b(image);
    const uint64_t changes = b.usb.attachChanges();
    EXPECT_EQ(changes, 0u) << "coming up on the bus is no change";
    b.command(1);
    ASSERT_TRUE(b.runUntil([&] { return !b.usb.attached(); }));
    b.usb.reset();
    EXPECT_TRUE(b.usb.attached());
    EXPECT_FALSE(b.usb.renumerated());
    EXPECT_EQ(b.usb.attachChanges(), changes + 2);
    b.usb.reset();
    EXPECT_EQ(b.usb.attachChanges(), changes + 2) << "a reset while attached changes nothing";
}
