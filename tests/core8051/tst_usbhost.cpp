// The emulated chip on the emulated bus, running the loopback image
// (boardfw/test/usbloop.c) with the boards' USB framework: loaded directly
// and through the chip's own firmware-load request, it leaves the bus and
// enumerates with its own IDs and pipes; the pipes, the standard and vendor
// requests, halts, time-outs, cancels and bus resets as a host sees them;
// and skipping waiting loops changes nothing a host or the memory shows.
// Skipped where SDCC did not build the image.
#include "chip.h"
#include "image.h"
#include "usbhost.h"

#include "chipfaultwatch.h"
#include "imagefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using core8051::Chip;
using core8051::UsbHost;
using Status = UsbHost::Status;
using State = UsbHost::State;
using Bytes = std::vector<uint8_t>;
namespace ezreg = core8051::ezreg;

namespace core8051 {
// For gtest's messages; found by argument-dependent lookup.
void PrintTo(UsbHost::Status s, std::ostream* os);
} // namespace core8051

namespace {

constexpr uint16_t LOOP_VENDOR = 0x0547, LOOP_PRODUCT = 0x7E57;
constexpr uint8_t PIPE0_IN = 0x82, PIPE1_OUT = 0x02, PIPE2_OUT = 0x04;
constexpr uint8_t LED_REQUEST = 0xB1, LED_READ = 0xB2, KEPT_READ = 0xB3;
// The image's first enumeration: off the bus, the host's debounce, the
// requests. Generous; it takes about 620.
constexpr unsigned ENUMERATION_FRAMES = 1500;

Bytes hexImage()
{
    return coretest::hexImageFile(USBLOOP_IMAGE ".hex");
}

Bytes bixImage()
{
    return coretest::readImageFile(USBLOOP_IMAGE ".bix");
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

const char* name(Status s)
{
    switch (s) {
    case Status::Done:
        return "Done";
    case Status::Stalled:
        return "Stalled";
    case Status::NoResponse:
        return "NoResponse";
    case Status::TimedOut:
        return "TimedOut";
    case Status::Cancelled:
        return "Cancelled";
    case Status::Gone:
        return "Gone";
    }
    return "?";
}

} // namespace

void core8051::PrintTo(UsbHost::Status s, std::ostream* os)
{
    *os << name(s);
}

namespace {

struct Transfer {
    int id = 0;
    bool ended = false;
    Status status = Status::Done;
    Bytes data;
    uint64_t frame = 0; // when it ended
};
using TransferPtr = std::shared_ptr<Transfer>;

Bytes sequence(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(first + i);
    return b;
}

// A chip and a host on one clock, driven a frame at a time as the host
// controller does, with what a test wants to look back on.
class Bench {
public:
    Chip chip;
    testsupport::ChipFaultWatch faults{chip};
    UsbHost host{chip.usb()};
    uint64_t frame = 0;
    std::vector<State> states;        // each change, in order
    std::vector<bool> attachedFrames; // attached() after each frame
    std::vector<std::string> log;     // each ended transfer

    Bench()
    {
        host.onState = [this] { states.push_back(host.state()); };
    }

    void step()
    {
        chip.runUntil((frame + 1) * Chip::CYCLES_PER_FRAME);
        ++frame;
        host.frame(frame);
        attachedFrames.push_back(chip.usb().attached());
    }
    void run(unsigned frames)
    {
        for (unsigned i = 0; i < frames; ++i)
            step();
    }
    template <typename Pred> bool runUntil(Pred done, unsigned limit)
    {
        for (unsigned i = 0; i < limit && !done(); ++i)
            step();
        return done();
    }
    bool configured() const { return host.state() == State::Configured; }

    // The image loaded while CPUCS holds the 8051, then released.
    void start(const Bytes& memory)
    {
        chip.core().load(0, memory);
        chip.setCpucs(0);
    }

    UsbHost::Done recorder(const TransferPtr& t)
    {
        return [this, t](Status s, Bytes data) {
            t->ended = true;
            t->status = s;
            t->data = std::move(data);
            t->frame = frame;
            log.push_back(std::to_string(t->id) + " @" + std::to_string(frame) + " " + name(s) +
                          " [" + hex(t->data) + "]");
        };
    }
    TransferPtr control(std::array<uint8_t, 8> setup, Bytes data = {}, unsigned timeout = 200)
    {
        auto t = std::make_shared<Transfer>();
        t->id = host.control(setup, std::move(data), timeout, recorder(t));
        return t;
    }
    TransferPtr bulkIn(uint8_t ep, size_t length, unsigned timeout = 200)
    {
        auto t = std::make_shared<Transfer>();
        t->id = host.bulkIn(ep, length, timeout, recorder(t));
        return t;
    }
    TransferPtr bulkOut(uint8_t ep, Bytes data, unsigned timeout = 200)
    {
        auto t = std::make_shared<Transfer>();
        t->id = host.bulkOut(ep, std::move(data), timeout, recorder(t));
        return t;
    }
    TransferPtr vendorOut(uint8_t request, uint16_t value)
    {
        return control({0x40, request, uint8_t(value), uint8_t(value >> 8), 0, 0, 0, 0});
    }
    TransferPtr vendorIn(uint8_t request, uint16_t length)
    {
        return control({0xC0, request, 0, 0, 0, 0, uint8_t(length), uint8_t(length >> 8)});
    }
    // Runs until the transfer ended; a copy of it for checking.
    Transfer finish(const TransferPtr& t, unsigned limit = 300)
    {
        runUntil([&] { return t->ended; }, limit);
        return *t;
    }
};

// Every test needs the image; the first enumeration is part of most.
class UsbLoop : public testing::Test {
protected:
    void SetUp() override
    {
        image = hexImage();
        if (image.empty())
            GTEST_SKIP() << "usbloop was not built (no SDCC)";
    }
    // Loaded directly and enumerated.
    void enumerate()
    {
        bench.start(image);
        ASSERT_TRUE(bench.runUntil([&] { return bench.configured(); }, ENUMERATION_FRAMES));
    }
    // One packet out on pipe 1 and back on pipe 0.
    void expectLoopback(const Bytes& block)
    {
        Transfer out = bench.finish(bench.bulkOut(PIPE1_OUT, block));
        EXPECT_EQ(out.status, Status::Done);
        Transfer in = bench.finish(bench.bulkIn(PIPE0_IN, 64));
        EXPECT_EQ(in.status, Status::Done);
        EXPECT_EQ(hex(in.data), hex(block));
    }

    Bytes image;
    Bench bench;
};

void expectLoopPipes(const UsbHost& host)
{
    EXPECT_EQ(host.vendorId(), LOOP_VENDOR);
    EXPECT_EQ(host.productId(), LOOP_PRODUCT);
    ASSERT_EQ(host.pipes().size(), 3u);
    const uint8_t order[] = {PIPE0_IN, PIPE1_OUT, PIPE2_OUT};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(host.pipes()[i].address, order[i]);
        EXPECT_EQ(host.pipes()[i].attributes, 2); // bulk
        EXPECT_EQ(host.pipes()[i].maxPacket, 64);
    }
}

// The longest run of frames off the bus.
size_t longestOffBus(const std::vector<bool>& attached)
{
    size_t longest = 0, run = 0;
    for (bool on : attached) {
        run = on ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

// ---- Coming on the bus -------------------------------------------------------

TEST_F(UsbLoop, LoadedDirectlyLeavesTheBusAndEnumeratesAsItself)
{
    enumerate();
    // Off the bus and back: two changes a host can count even unpolled.
    EXPECT_EQ(bench.chip.usb().attachChanges(), 2u);
    EXPECT_TRUE(bench.chip.usb().renumerated());
    // Long enough for a host polling its ports every 250 ms to see it go.
    const size_t off = longestOffBus(bench.attachedFrames);
    EXPECT_GE(off, 250u);
    EXPECT_LE(off, 1000u);
    EXPECT_EQ(bench.states, (std::vector<State>{State::Enumerating, State::Configured}));
    expectLoopPipes(bench.host);
    expectLoopback({1, 2, 3});
}

TEST_F(UsbLoop, LoadedThroughTheChipsFirmwareRequestAsALoaderDoes)
{
    const Bytes bix = bixImage();
    ASSERT_FALSE(bix.empty());
    ASSERT_LE(bix.size(), 6976u);

    // Power-on: the chip's own core answers as the default device.
    ASSERT_TRUE(bench.runUntil([&] { return bench.configured(); }, 300));
    EXPECT_EQ(bench.host.vendorId(), core8051::DEFAULT_VENDOR_ID);
    EXPECT_EQ(bench.host.productId(), core8051::DEFAULT_PRODUCT_ID);
    EXPECT_TRUE(bench.host.pipes().empty());
    const uint64_t changesBefore = bench.chip.usb().attachChanges();

    auto load = [&](uint16_t address, Bytes data) {
        const uint16_t n = uint16_t(data.size());
        return bench.control({0x40, core8051::FIRMWARE_LOAD_REQUEST, uint8_t(address),
                              uint8_t(address >> 8), 0, 0, uint8_t(n), uint8_t(n >> 8)},
                             std::move(data));
    };
    std::vector<TransferPtr> requests;
    requests.push_back(load(ezreg::CPUCS, {1}));
    // Pieces that do not fall on packet boundaries.
    for (size_t at = 0; at < bix.size(); at += 1000) {
        const size_t n = std::min<size_t>(1000, bix.size() - at);
        requests.push_back(
            load(uint16_t(at), Bytes(bix.begin() + long(at), bix.begin() + long(at + n))));
    }
    requests.push_back(load(ezreg::CPUCS, {0}));
    for (auto& t : requests) {
        EXPECT_EQ(bench.finish(t).status, Status::Done) << t->id;
    }
    EXPECT_TRUE(std::equal(bix.begin(), bix.end(), bench.chip.core().memory().begin()));

    ASSERT_TRUE(
        bench.runUntil([&] { return bench.configured() && bench.host.productId() == LOOP_PRODUCT; },
                       ENUMERATION_FRAMES));
    EXPECT_EQ(bench.chip.usb().attachChanges(), changesBefore + 2);
    EXPECT_GE(longestOffBus(bench.attachedFrames), 250u);
    EXPECT_EQ(bench.states,
              (std::vector<State>{State::Enumerating, State::Configured, State::Detached,
                                  State::Enumerating, State::Configured}));
    expectLoopPipes(bench.host);
    expectLoopback({0xA5, 0x5A});
}

// A board's first request may come before the host has looked at the bus at
// all: it waits for the enumeration like any other, needing no image.
TEST(UsbHostAttach, ATransferQueuedBeforeTheFirstFrameWaitsForTheDevice)
{
    Bench bench;
    auto held = bench.control({0x40, core8051::FIRMWARE_LOAD_REQUEST, uint8_t(ezreg::CPUCS),
                               uint8_t(ezreg::CPUCS >> 8), 0, 0, 1, 0},
                              {1}, 1000);
    const Transfer t = bench.finish(held, 1000);
    ASSERT_TRUE(t.ended);
    EXPECT_EQ(t.status, Status::Done);
    EXPECT_TRUE(bench.configured());
    EXPECT_GE(t.frame, UsbHost::DEBOUNCE_FRAMES) << "not before the device was enumerated";
}

// A paced board sleeps until nextWork(): a transfer just queued is work for
// the very next frame, one the device only NAKs is not.
TEST_F(UsbLoop, ANewTransferIsWorkForTheNextFrame)
{
    enumerate();
    bench.run(5);
    ASSERT_TRUE(bench.host.idle());

    auto read = bench.bulkIn(PIPE0_IN, 64, 0);
    EXPECT_EQ(bench.host.nextWork(), bench.frame + 1);
    bench.run(3);
    ASSERT_FALSE(read->ended);
    EXPECT_EQ(bench.host.nextWork(), std::nullopt) << "only NAKs: it waits for the device";

    auto write = bench.bulkOut(PIPE1_OUT, {7, 8}, 0);
    EXPECT_EQ(bench.host.nextWork(), bench.frame + 1);
    EXPECT_EQ(bench.finish(write).status, Status::Done);
    EXPECT_EQ(hex(bench.finish(read).data), "07 08");
}

// ---- Pipes ---------------------------------------------------------------------

struct LoopRow {
    const char* name;
    Bytes block;
    size_t readLength;
};

TEST_F(UsbLoop, BlocksOnPipe1ComeBackOnPipe0)
{
    enumerate();
    const LoopRow rows[] = {
        {"one byte", {0x42}, 64},
        {"an empty packet", {}, 64},
        {"a full packet, read exactly", sequence(64, 0x10), 64},
        // Two packets out, each given back in turn; the short second ends the read.
        {"two packets", sequence(100, 0x80), 200},
    };
    for (const LoopRow& row : rows) {
        SCOPED_TRACE(row.name);
        Transfer out = bench.finish(bench.bulkOut(PIPE1_OUT, row.block));
        EXPECT_EQ(out.status, Status::Done);
        Transfer in = bench.finish(bench.bulkIn(PIPE0_IN, row.readLength));
        EXPECT_EQ(in.status, Status::Done);
        EXPECT_EQ(hex(in.data), hex(row.block));
    }
}

// Pipe 0 holds one packet; of those that come meanwhile only the newest waits.
TEST_F(UsbLoop, PacketsThatComeWhilePipe0IsFullKeepOnlyTheNewest)
{
    enumerate();
    for (uint8_t b : {0xA1, 0xB2, 0xC3})
        EXPECT_EQ(bench.finish(bench.bulkOut(PIPE1_OUT, {b})).status, Status::Done);
    bench.run(2);
    Transfer first = bench.finish(bench.bulkIn(PIPE0_IN, 64));
    Transfer second = bench.finish(bench.bulkIn(PIPE0_IN, 64));
    Transfer third = bench.finish(bench.bulkIn(PIPE0_IN, 64, 20));
    EXPECT_EQ(hex(first.data), "A1");
    EXPECT_EQ(hex(second.data), "C3");
    EXPECT_EQ(third.status, Status::TimedOut);
}

TEST_F(UsbLoop, AReadWithNothingArmedWaitsUntilItsDeadline)
{
    enumerate();
    // A block is given back once: the read after it has nothing.
    expectLoopback({7});
    auto waiting = bench.bulkIn(PIPE0_IN, 64, 50);
    const uint64_t queued = bench.frame;
    bench.run(49);
    EXPECT_FALSE(waiting->ended);
    bench.run(1);
    ASSERT_TRUE(waiting->ended);
    EXPECT_EQ(waiting->status, Status::TimedOut);
    EXPECT_EQ(waiting->frame, queued + 50);
    // The endpoint was never armed; the next block goes through.
    expectLoopback({8, 9});
}

TEST_F(UsbLoop, CancellingThePipeEndsAWaitingRead)
{
    enumerate();
    auto waiting = bench.bulkIn(PIPE0_IN, 64, 0);
    bench.run(300);
    EXPECT_FALSE(waiting->ended);
    bench.host.cancelEndpoint(PIPE0_IN);
    ASSERT_TRUE(waiting->ended);
    EXPECT_EQ(waiting->status, Status::Cancelled);
    EXPECT_TRUE(waiting->data.empty());
    expectLoopback({1});
}

TEST_F(UsbLoop, Pipe2KeepsItsFirst64BytesForTheVendorRead)
{
    enumerate();
    Transfer none = bench.finish(bench.vendorIn(KEPT_READ, 255));
    EXPECT_EQ(none.status, Status::Done);
    EXPECT_TRUE(none.data.empty());
    EXPECT_EQ(bench.finish(bench.bulkOut(PIPE2_OUT, {'a', 'b', 'c'})).status, Status::Done);
    EXPECT_EQ(bench.finish(bench.bulkOut(PIPE2_OUT, {'d', 'e', 'f', 'g'})).status, Status::Done);
    Transfer some = bench.finish(bench.vendorIn(KEPT_READ, 255));
    EXPECT_EQ(some.status, Status::Done);
    EXPECT_EQ(std::string(some.data.begin(), some.data.end()), "abcdefg");

    // 7 + 70 bytes: the ones past 64 are dropped, and the pipe keeps taking.
    const Bytes more = sequence(70, 0x30);
    EXPECT_EQ(bench.finish(bench.bulkOut(PIPE2_OUT, more)).status, Status::Done);
    Bytes first64 = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    first64.insert(first64.end(), more.begin(), more.begin() + 57);

    struct {
        uint16_t length;
        size_t expected;
    } reads[] = {
        {10, 10},
        {64, 64},
        // A full packet shorter than asked for: an empty one must end it.
        {255, 64},
    };
    for (auto [length, expected] : reads) {
        SCOPED_TRACE(length);
        Transfer read = bench.finish(bench.vendorIn(KEPT_READ, length));
        EXPECT_EQ(read.status, Status::Done);
        EXPECT_EQ(hex(read.data), hex(Bytes(first64.begin(), first64.begin() + long(expected))));
    }
}

TEST_F(UsbLoop, EndpointsOutsideTheConfigurationDoNotAnswer)
{
    enumerate();
    // EP1 is valid on the chip until firmware says otherwise.
    EXPECT_EQ(bench.finish(bench.bulkIn(0x81, 64)).status, Status::NoResponse);
    EXPECT_EQ(bench.finish(bench.bulkOut(0x01, {1})).status, Status::NoResponse);
    EXPECT_EQ(bench.finish(bench.bulkIn(0x84, 64)).status, Status::NoResponse);
}

// ---- Requests ------------------------------------------------------------------

TEST_F(UsbLoop, TheLedRequestRoundTrips)
{
    enumerate();
    const std::pair<uint16_t, uint8_t> rows[] = {
        {0x00A5, 0xA5}, {0x0000, 0x00}, {0x12FF, 0xFF}, {0x0001, 0x01}};
    for (auto [value, leds] : rows) {
        SCOPED_TRACE(value);
        EXPECT_EQ(bench.finish(bench.vendorOut(LED_REQUEST, value)).status, Status::Done);
        Transfer read = bench.finish(bench.vendorIn(LED_READ, 1));
        EXPECT_EQ(read.status, Status::Done);
        EXPECT_EQ(hex(read.data), hex({leds}));
    }
}

// The control endpoint is one pipe: a request queued behind another waits
// for it instead of sending its SETUP into the middle of it.
TEST_F(UsbLoop, RequestsQueuedTogetherRunOneAfterTheOther)
{
    enumerate();
    auto set = bench.vendorOut(LED_REQUEST, 0x11);
    auto read = bench.vendorIn(LED_READ, 1);
    auto descriptor = bench.control({0x80, 6, 0, 1, 0, 0, 18, 0});
    bench.finish(descriptor);
    ASSERT_TRUE(set->ended && read->ended && descriptor->ended);
    EXPECT_EQ(set->status, Status::Done);
    EXPECT_EQ(read->status, Status::Done);
    EXPECT_EQ(hex(read->data), "11");
    EXPECT_EQ(descriptor->status, Status::Done);
    EXPECT_EQ(descriptor->data.size(), 18u);
    EXPECT_LT(set->frame, read->frame);
    EXPECT_LT(read->frame, descriptor->frame);
}

struct RequestRow {
    const char* name;
    std::array<uint8_t, 8> setup;
    Status status;
    Bytes reply; // empty unless Done
    Bytes data = {};
};

void PrintTo(const RequestRow& row, std::ostream* os)
{
    *os << row.name;
}

Bytes utf16(const std::string& s)
{
    Bytes b = {uint8_t(2 + 2 * s.size()), 3};
    for (char c : s) {
        b.push_back(uint8_t(c));
        b.push_back(0);
    }
    return b;
}

const Bytes DEVICE_DESCRIPTOR = {18,   1,    0x10, 0x01, 0xFF, 0xFF, 0xFF, 64, 0x47,
                                 0x05, 0x57, 0x7E, 0x00, 0x01, 1,    2,    0,  1};
const Bytes CONFIGURATION_HEAD = {9, 2, 39, 0, 1, 1, 0, 0x80, 50};

const RequestRow REQUESTS[] = {
    {"device descriptor", {0x80, 6, 0, 1, 0, 0, 18, 0}, Status::Done, DEVICE_DESCRIPTOR},
    {"device descriptor, first 8 bytes",
     {0x80, 6, 0, 1, 0, 0, 8, 0},
     Status::Done,
     Bytes(DEVICE_DESCRIPTOR.begin(), DEVICE_DESCRIPTOR.begin() + 8)},
    {"configuration head", {0x80, 6, 0, 2, 0, 0, 9, 0}, Status::Done, CONFIGURATION_HEAD},
    {"configuration whole, asked for more",
     {0x80, 6, 0, 2, 0, 0, 255, 0},
     Status::Done,
     [] {
         Bytes b = CONFIGURATION_HEAD;
         const Bytes rest = {9, 4, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0, 7, 5, 0x82, 2,  64, 0,
                             0, 7, 5, 2, 2, 64,   0,    0,    7, 5, 4, 2,    64, 0,  0};
         b.insert(b.end(), rest.begin(), rest.end());
         return b;
     }()},
    {"configuration 1 does not exist", {0x80, 6, 1, 2, 0, 0, 9, 0}, Status::Stalled, {}},
    {"languages", {0x80, 6, 0, 3, 0, 0, 255, 0}, Status::Done, {4, 3, 0x09, 0x04}},
    {"manufacturer", {0x80, 6, 1, 3, 0x09, 0x04, 255, 0}, Status::Done, utf16("expbord")},
    {"product", {0x80, 6, 2, 3, 0x09, 0x04, 255, 0}, Status::Done, utf16("usbloop")},
    {"string past the last", {0x80, 6, 3, 3, 0x09, 0x04, 255, 0}, Status::Stalled, {}},
    {"device qualifier: full speed only", {0x80, 6, 0, 6, 0, 0, 10, 0}, Status::Stalled, {}},
    {"descriptor asked of the interface", {0x81, 6, 0, 1, 0, 0, 18, 0}, Status::Stalled, {}},
    {"configuration", {0x80, 8, 0, 0, 0, 0, 1, 0}, Status::Done, {1}},
    {"status of the device", {0x80, 0, 0, 0, 0, 0, 2, 0}, Status::Done, {0, 0}},
    {"status of interface 0", {0x81, 0, 0, 0, 0, 0, 2, 0}, Status::Done, {0, 0}},
    {"status of interface 1", {0x81, 0, 0, 0, 1, 0, 2, 0}, Status::Stalled, {}},
    {"status of EP0", {0x82, 0, 0, 0, 0x80, 0, 2, 0}, Status::Done, {0, 0}},
    {"status of EP2 IN", {0x82, 0, 0, 0, 0x82, 0, 2, 0}, Status::Done, {0, 0}},
    {"status of EP4 OUT", {0x82, 0, 0, 0, 0x04, 0, 2, 0}, Status::Done, {0, 0}},
    {"status of EP1 IN, not configured", {0x82, 0, 0, 0, 0x81, 0, 2, 0}, Status::Stalled, {}},
    {"status of EP4 IN, not configured", {0x82, 0, 0, 0, 0x84, 0, 2, 0}, Status::Stalled, {}},
    {"interface 0's setting", {0x81, 10, 0, 0, 0, 0, 1, 0}, Status::Done, {0}},
    {"interface 1's setting", {0x81, 10, 0, 0, 1, 0, 1, 0}, Status::Stalled, {}},
    {"setting 0 of interface 0", {0x01, 11, 0, 0, 0, 0, 0, 0}, Status::Done, {}},
    {"setting 1 of interface 0", {0x01, 11, 1, 0, 0, 0, 0, 0}, Status::Stalled, {}},
    {"configuration 2", {0x00, 9, 2, 0, 0, 0, 0, 0}, Status::Stalled, {}},
    {"configuration 1 again", {0x00, 9, 1, 0, 0, 0, 0, 0}, Status::Done, {}},
    {"remote wake-up", {0x00, 3, 1, 0, 0, 0, 0, 0}, Status::Stalled, {}},
    {"halt of EP0 cleared", {0x02, 1, 0, 0, 0x00, 0, 0, 0}, Status::Done, {}},
    {"halt of EP1 IN, not configured", {0x02, 3, 0, 0, 0x81, 0, 0, 0}, Status::Stalled, {}},
    {"an unknown feature of an endpoint", {0x02, 3, 5, 0, 0x82, 0, 0, 0}, Status::Stalled, {}},
    {"set descriptor", {0x00, 7, 0, 1, 0, 0, 18, 0}, Status::Stalled, {}, Bytes(18, 0)},
    {"synch frame", {0x82, 12, 0, 0, 0x82, 0, 2, 0}, Status::Stalled, {}},
    {"a class request", {0xA1, 1, 0, 0, 0, 0, 1, 0}, Status::Stalled, {}},
    {"an unknown vendor request in", {0xC0, 0xB9, 0, 0, 0, 0, 1, 0}, Status::Stalled, {}},
    {"an unknown vendor request out", {0x40, 0xB9, 0, 0, 0, 0, 0, 0}, Status::Stalled, {}},
    {"the LED request as a read", {0xC0, LED_REQUEST, 0, 0, 0, 0, 1, 0}, Status::Stalled, {}},
    {"the LED read as a write", {0x40, LED_READ, 0, 0, 0, 0, 0, 0}, Status::Stalled, {}},
    {"the LED request with data",
     {0x40, LED_REQUEST, 5, 0, 0, 0, 1, 0},
     Status::Stalled,
     {},
     Bytes{5}},
};

class Requests : public UsbLoop, public testing::WithParamInterface<RequestRow> {};

// Each on a freshly enumerated device, then a request that must still work:
// a stall ends with the next SETUP.
TEST_P(Requests, AnswerOrStall)
{
    const RequestRow& row = GetParam();
    enumerate();
    Transfer t = bench.finish(bench.control(row.setup, row.data));
    EXPECT_EQ(t.status, row.status);
    EXPECT_EQ(hex(t.data), hex(row.reply));
    Transfer after = bench.finish(bench.control({0x80, 8, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(after.status, Status::Done);
    EXPECT_EQ(hex(after.data), "01");
}

INSTANTIATE_TEST_SUITE_P(UsbLoop, Requests, testing::ValuesIn(REQUESTS));

TEST_F(UsbLoop, AHaltedEndpointStallsUntilTheHaltIsCleared)
{
    enumerate();
    auto status = [&](uint8_t ep) {
        return hex(bench.finish(bench.control({0x82, 0, 0, 0, ep, 0, 2, 0})).data);
    };
    auto feature = [&](uint8_t request, uint8_t ep) {
        return bench.finish(bench.control({0x02, request, 0, 0, ep, 0, 0, 0})).status;
    };
    constexpr uint8_t CLEAR = 1, SET = 3;

    EXPECT_EQ(feature(SET, PIPE0_IN), Status::Done);
    EXPECT_EQ(status(PIPE0_IN), "01 00");
    EXPECT_EQ(bench.finish(bench.bulkIn(PIPE0_IN, 64)).status, Status::Stalled);
    // The OUT side of the same number is another endpoint.
    EXPECT_EQ(bench.finish(bench.bulkOut(PIPE1_OUT, {3})).status, Status::Done);
    EXPECT_EQ(feature(CLEAR, PIPE0_IN), Status::Done);
    EXPECT_EQ(status(PIPE0_IN), "00 00");
    Transfer in = bench.finish(bench.bulkIn(PIPE0_IN, 64));
    EXPECT_EQ(in.status, Status::Done);
    EXPECT_EQ(hex(in.data), "03");

    EXPECT_EQ(feature(SET, PIPE2_OUT), Status::Done);
    EXPECT_EQ(bench.finish(bench.bulkOut(PIPE2_OUT, {1})).status, Status::Stalled);
    EXPECT_EQ(feature(CLEAR, PIPE2_OUT), Status::Done);
    EXPECT_EQ(bench.finish(bench.bulkOut(PIPE2_OUT, {1})).status, Status::Done);
}

// ---- Bus resets ----------------------------------------------------------------

TEST_F(UsbLoop, ABusResetAndASecondEnumerationWork)
{
    enumerate();
    EXPECT_EQ(bench.finish(bench.vendorOut(LED_REQUEST, 0x3C)).status, Status::Done);
    auto pending = bench.bulkIn(PIPE0_IN, 64, 0);
    bench.run(5);
    const size_t statesBefore = bench.states.size();

    bench.host.resetDevice();
    EXPECT_TRUE(pending->ended);
    EXPECT_EQ(pending->status, Status::Gone);
    ASSERT_TRUE(bench.runUntil([&] { return bench.configured(); }, 100));
    EXPECT_EQ(std::vector<State>(bench.states.begin() + long(statesBefore), bench.states.end()),
              (std::vector<State>{State::Enumerating, State::Configured}));
    // No new attach: the device stayed on the bus.
    EXPECT_EQ(bench.chip.usb().attachChanges(), 2u);
    expectLoopPipes(bench.host);
    // The reset took the OUT endpoints' buffers back; configured again, the
    // image armed them again.
    expectLoopback({4, 5, 6});
    Transfer leds = bench.finish(bench.vendorIn(LED_READ, 1));
    EXPECT_EQ(hex(leds.data), "3C");
}

// A real host resets the port for at least 10 ms and lets the device recover
// as long again before its first request, so a device serves the reset
// first. Seen from outside: no SETUP finds the reset's request still pending.
TEST_F(UsbLoop, TheDeviceServesTheBusResetBeforeTheFirstRequest)
{
    bench.start(image);
    bool both = false;
    unsigned resets = 0;
    for (unsigned i = 0; i < ENUMERATION_FRAMES && !bench.configured(); ++i) {
        bench.step();
        const uint8_t irq = bench.chip.usb().hostRead(ezreg::USBIRQ);
        resets += (irq & ezreg::USBIRQ_URES) != 0;
        both = both || ((irq & ezreg::USBIRQ_URES) && (irq & ezreg::USBIRQ_SUDAV));
    }
    ASSERT_TRUE(bench.configured());
    EXPECT_GT(resets, 0u);
    EXPECT_FALSE(both);
}

// ---- Skipping waiting loops ----------------------------------------------------

struct ScriptRun {
    std::vector<std::string> log;
    Bytes memory, internalRam, sfrs, registers;
    uint64_t instructions = 0, cycles = 0;
    uint16_t pc = 0;
    uint64_t skippedWhileIdle = 0, idleCycles = 0, skippedTotal = 0;
};

ScriptRun runScript(const Bytes& image, bool skipping)
{
    Bench bench;
    bench.chip.setSkipping(skipping);
    bench.start(image);
    bench.runUntil([&] { return bench.configured(); }, ENUMERATION_FRAMES);
    bench.log.push_back("configured @" + std::to_string(bench.frame));

    bench.bulkOut(PIPE1_OUT, {1, 2, 3});
    bench.bulkIn(PIPE0_IN, 64);
    bench.vendorOut(LED_REQUEST, 0x5A);
    bench.vendorIn(LED_READ, 1);
    bench.bulkOut(PIPE2_OUT, {'h', 'e', 'l', 'l', 'o'});
    bench.run(3);
    bench.vendorIn(KEPT_READ, 64);
    bench.bulkIn(PIPE0_IN, 64, 30);
    bench.vendorIn(0xB9, 1);
    bench.run(60);
    bench.bulkOut(PIPE1_OUT, sequence(100, 0));
    bench.bulkIn(PIPE0_IN, 200);
    bench.run(40);
    bench.bulkIn(PIPE0_IN, 64, 0);
    bench.run(17);
    bench.host.cancelEndpoint(PIPE0_IN);
    bench.host.resetDevice();
    bench.run(40);
    bench.log.push_back(std::string("state ") + (bench.configured() ? "configured" : "not"));

    ScriptRun r;
    const uint64_t skippedBefore = bench.chip.skippedCycles();
    bench.run(1000);
    r.skippedWhileIdle = bench.chip.skippedCycles() - skippedBefore;
    r.idleCycles = 1000 * Chip::CYCLES_PER_FRAME;
    r.skippedTotal = bench.chip.skippedCycles();

    r.log = bench.log;
    auto copy = [](auto span) { return Bytes(span.begin(), span.end()); };
    r.memory = copy(bench.chip.core().memory());
    r.internalRam = copy(bench.chip.core().internalRam());
    r.sfrs = copy(bench.chip.core().sfrBytes());
    r.registers = copy(bench.chip.usb().registers());
    r.instructions = bench.chip.instructions();
    r.cycles = bench.chip.core().cycles();
    r.pc = bench.chip.core().pc();
    return r;
}

TEST_F(UsbLoop, SkippingWaitingLoopsChangesNothingButTheWork)
{
    const ScriptRun stepped = runScript(image, false);
    const ScriptRun skipped = runScript(image, true);

    // The script did what it says: every transfer ended, on a device that
    // came back after the reset.
    ASSERT_EQ(stepped.log.size(), 13u);
    EXPECT_EQ(stepped.log.back(), "state configured");

    EXPECT_EQ(skipped.log, stepped.log);
    EXPECT_TRUE(skipped.memory == stepped.memory);
    EXPECT_TRUE(skipped.internalRam == stepped.internalRam);
    EXPECT_TRUE(skipped.sfrs == stepped.sfrs);
    EXPECT_TRUE(skipped.registers == stepped.registers);
    EXPECT_EQ(skipped.instructions, stepped.instructions);
    EXPECT_EQ(skipped.cycles, stepped.cycles);
    EXPECT_EQ(skipped.pc, stepped.pc);

    EXPECT_EQ(stepped.skippedTotal, 0u);
    EXPECT_GT(skipped.skippedWhileIdle * 10, skipped.idleCycles * 9);
}

} // namespace
