// The player board: its image (boardfw/player.c) on the emulated chip, with
// the PS/2 keyboard and the display on its pins and the USB host on the
// other side. Enumeration, keys on pipe 0 (faults, a full ring and the
// keyboard's own overflow), display messages on pipe 2, the LEDs, stalls,
// and a bus reset. Skipped where SDCC did not build the image.
#include "board.h"
#include "hd44780.h"
#include "image.h"
#include "ps2keyboard.h"

#include "chipfaultwatch.h"
#include "imagefile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using boarddev::Hd44780Display;
using boarddev::Ps2Keyboard;
using core8051::Board;
using core8051::Chip;
using core8051::UsbHost;
using Status = UsbHost::Status;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t PIPE0_IN = 0x82, PIPE1_OUT = 0x02, PIPE2_OUT = 0x04;
constexpr uint8_t LED_REQUEST = 0xB1;
constexpr uint8_t CLOCK = 0x04; // PC2
constexpr unsigned ENUMERATION_FRAMES = 1500;

Bytes playerImage()
{
    return coretest::hexImageFile(PLAYER_IMAGE ".hex");
}

struct Result {
    bool ended = false;
    Status status = Status::Done;
    Bytes data;
};
using ResultPtr = std::shared_ptr<Result>;

std::string trimmed(std::string s)
{
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

class PlayerBoard : public testing::Test {
protected:
    Board board;
    testsupport::ChipFaultWatch faults{board.chip()};
    std::optional<Ps2Keyboard> keyboardAt;
    Hd44780Display display;
    Bytes dropped;

    void SetUp() override
    {
        const Bytes image = playerImage();
        if (image.empty())
            GTEST_SKIP() << "expbord-player was not built (no SDCC)";
        keyboardAt.emplace(clockHz());
        keyboard().onDropped = [this](uint8_t b) { dropped.push_back(b); };
        board.add(keyboard());
        board.add(display);
        board.chip().core().load(0, image);
        board.chip().setCpucs(0);
    }

    virtual unsigned clockHz() const { return 12'500; }
    Ps2Keyboard& keyboard() { return *keyboardAt; }
    UsbHost& host() { return board.host(); }
    bool configured() { return host().state() == UsbHost::State::Configured; }
    uint64_t now() { return board.chip().now(); }
    void frames(unsigned n) { board.runUntil((board.frame() + n) * Chip::CYCLES_PER_FRAME); }
    template <typename Pred> bool runUntil(Pred done, unsigned limit)
    {
        for (unsigned i = 0; i < limit && !done(); ++i)
            frames(1);
        return done();
    }
    void enumerate()
    {
        ASSERT_TRUE(runUntil([&] { return configured(); }, ENUMERATION_FRAMES));
    }

    UsbHost::Done recorder(const ResultPtr& r)
    {
        return [r](Status s, Bytes data) {
            r->ended = true;
            r->status = s;
            r->data = std::move(data);
        };
    }
    Result finish(const ResultPtr& r, unsigned limit = 300)
    {
        runUntil([&] { return r->ended; }, limit);
        return *r;
    }
    Result control(std::array<uint8_t, 8> setup)
    {
        auto r = std::make_shared<Result>();
        host().control(setup, {}, 200, recorder(r));
        return finish(r);
    }
    Result bulkOut(uint8_t ep, Bytes data)
    {
        auto r = std::make_shared<Result>();
        host().bulkOut(ep, std::move(data), 200, recorder(r));
        return finish(r);
    }
    // A display message, and time for the firmware to write it out.
    void show(const std::string& message)
    {
        EXPECT_EQ(bulkOut(PIPE2_OUT, Bytes(message.begin(), message.end())).status, Status::Done);
        frames(15);
    }
    std::vector<std::string> lines()
    {
        return {trimmed(display.line(0)), trimmed(display.line(1)), trimmed(display.line(2)),
                trimmed(display.line(3))};
    }

    // Reads pipe 0 until count bytes came or limit frames passed.
    Bytes readKeys(size_t count, unsigned limit = 500)
    {
        Bytes got;
        ResultPtr pending;
        for (unsigned i = 0; i < limit && got.size() < count; ++i) {
            if (!pending) {
                pending = std::make_shared<Result>();
                host().bulkIn(PIPE0_IN, 64, 0, recorder(pending));
            }
            frames(1);
            if (pending->ended) {
                EXPECT_EQ(pending->status, Status::Done);
                EXPECT_LE(pending->data.size(), 64u);
                got.insert(got.end(), pending->data.begin(), pending->data.end());
                pending.reset();
            }
        }
        if (pending && !pending->ended)
            host().cancelEndpoint(PIPE0_IN);
        return got;
    }
    Bytes typeAndRead(const Bytes& keys)
    {
        keyboard().type(keys, now());
        return readKeys(keys.size());
    }
};

TEST_F(PlayerBoard, EnumeratesAsThePlayerBoardWithItsThreePipes)
{
    enumerate();
    EXPECT_EQ(host().vendorId(), 0x0547);
    EXPECT_EQ(host().productId(), 0x7E50);
    ASSERT_EQ(host().pipes().size(), 3u);
    const uint8_t order[] = {PIPE0_IN, PIPE1_OUT, PIPE2_OUT};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(host().pipes()[i].address, order[i]);
        EXPECT_EQ(host().pipes()[i].attributes, 2);
        EXPECT_EQ(host().pipes()[i].maxPacket, 64);
    }
    // The product string names the board.
    const Result product = control({0x80, 6, 2, 3, 0x09, 0x04, 255, 0});
    ASSERT_EQ(product.status, Status::Done);
    std::string name;
    for (size_t i = 2; i + 1 < product.data.size(); i += 2)
        name += char(product.data[i]);
    EXPECT_EQ(name, "expbord player board");
}

// At the keyboards' slowest, a common and the fastest clock.
class PlayerBoardAtRate : public PlayerBoard, public testing::WithParamInterface<unsigned> {
protected:
    unsigned clockHz() const override { return GetParam(); }
};

TEST_P(PlayerBoardAtRate, KeysArriveOnPipeZeroAsTheKeyboardSentThem)
{
    enumerate();
    const std::vector<Bytes> cases = {
        {0x1C},                                                       // a
        {0x1C, 0xF0, 0x1C},                                           // a pressed and let go
        {0xE0, 0x75, 0xE0, 0xF0, 0x75},                               // up arrow
        {0xE0, 0x12, 0xE0, 0x7C, 0xE0, 0xF0, 0x7C, 0xE0, 0xF0, 0x12}, // print screen
        {0x00, 0xFF, 0x80, 0x01, 0xAA},                               // every bit both ways
    };
    for (const Bytes& keys : cases) {
        SCOPED_TRACE(testing::PrintToString(keys));
        EXPECT_EQ(typeAndRead(keys), keys);
    }
}

TEST_P(PlayerBoardAtRate, ABurstOfKeysTypedBeforeTheHostReadsComesInOrder)
{
    // Typed as the firmware starts and while the board is still coming on
    // the bus: the keyboard waits.
    Bytes burst;
    for (int i = 0; i < 16; ++i)
        burst.push_back(uint8_t(0x15 + i));
    keyboard().type(burst, now());
    enumerate();
    frames(30);
    EXPECT_EQ(readKeys(burst.size()), burst);
    // More than a packet's worth before the host reads: blocks of at most 64.
    Bytes more;
    for (int round = 0; round < 5; ++round) {
        Bytes keys;
        for (int i = 0; i < 16; ++i)
            keys.push_back(uint8_t(round * 16 + i));
        keyboard().type(keys, now());
        more.insert(more.end(), keys.begin(), keys.end());
        ASSERT_TRUE(runUntil([&] { return keyboard().buffered() == 0; }, 100));
    }
    EXPECT_EQ(readKeys(more.size()), more);
    EXPECT_TRUE(dropped.empty());
}

TEST_P(PlayerBoardAtRate, KeysArriveWhileTheHostKeepsTheControlPipeBusy)
{
    enumerate();
    // Requests answered in the USB interrupt, one after the other, while
    // frames come in.
    std::vector<ResultPtr> requests;
    for (int i = 0; i < 40; ++i) {
        auto r = std::make_shared<Result>();
        host().control({0x80, 6, 2, 3, 0x09, 0x04, 255, 0}, {}, 500, recorder(r));
        requests.push_back(r);
    }
    Bytes keys;
    for (int i = 0; i < 16; ++i)
        keys.push_back(uint8_t(0xA0 + i));
    EXPECT_EQ(typeAndRead(keys), keys);
    for (const ResultPtr& r : requests)
        EXPECT_EQ(finish(r).status, Status::Done);
}

INSTANTIATE_TEST_SUITE_P(Clock, PlayerBoardAtRate, testing::Values(10'000u, 12'500u, 16'700u));

// A frame that comes bad (parity, or cut short: no edge for 2 ms) is asked
// for again with Resend (FEh), the clock held low 100 us and more first, and
// the keyboard sends it again: nothing is lost, nothing comes twice.
TEST_F(PlayerBoard, ABadFrameIsAskedForAgainAndArrives)
{
    enumerate();
    struct Case {
        const char* name;
        std::function<void(Ps2Keyboard&)> fault;
    };
    const Case cases[] = {
        {"parity", [](Ps2Keyboard& k) { k.injectParityError(); }},
        {"cut after the start bit",
         [](Ps2Keyboard& k) { k.cutNextFrame(1, 3 * Chip::CYCLES_PER_FRAME); }},
        {"cut after six bits",
         [](Ps2Keyboard& k) { k.cutNextFrame(6, 3 * Chip::CYCLES_PER_FRAME); }},
        {"cut before the stop bit",
         [](Ps2Keyboard& k) { k.cutNextFrame(10, 3 * Chip::CYCLES_PER_FRAME); }},
    };
    size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault(keyboard());
        keyboard().type(Bytes{0x1C, 0x32, 0x21}, now());
        EXPECT_EQ(readKeys(3, 100), (Bytes{0x1C, 0x32, 0x21}));
        EXPECT_EQ(keyboard().received().size(), ++requests);
    }
    EXPECT_EQ(keyboard().received(), Bytes(requests, Ps2Keyboard::RESEND));
    EXPECT_EQ(keyboard().shortRequests(), 0u);
}

TEST_F(PlayerBoard, AFullRingInhibitsTheKeyboardAndOnlyWhatItCannotKeepIsLost)
{
    enumerate();
    // Keys come faster than the host reads (it does not read at all) until
    // the board holds the clock low.
    Bytes typed;
    auto typeSome = [&](int n) {
        Bytes keys;
        for (int i = 0; i < n; ++i)
            keys.push_back(uint8_t(typed.size() + size_t(i)));
        keyboard().type(keys, now());
        typed.insert(typed.end(), keys.begin(), keys.end());
    };
    unsigned heldLow = 0;
    for (unsigned i = 0; i < 3000 && heldLow < 5; ++i) {
        if (keyboard().buffered() < 4)
            typeSome(8);
        frames(1);
        heldLow = (board.pins(2).levels & CLOCK) ? 0 : heldLow + 1;
    }
    ASSERT_EQ(heldLow, 5u) << "the keyboard was never inhibited";
    EXPECT_GE(typed.size() - keyboard().buffered(), 1024u);
    EXPECT_TRUE(dropped.empty());

    // More keys: the keyboard's buffer fills and the rest is dropped.
    const size_t space = Ps2Keyboard::BUFFER_SIZE - keyboard().buffered();
    typeSome(int(space) + 5);
    frames(10);
    EXPECT_EQ(keyboard().buffered(), Ps2Keyboard::BUFFER_SIZE);
    EXPECT_EQ(dropped, Bytes(typed.end() - 5, typed.end()));

    // Everything else arrives, in order, once the host reads.
    const Bytes expected(typed.begin(), typed.end() - 5);
    EXPECT_EQ(readKeys(expected.size(), 3000), expected);
    EXPECT_EQ(keyboard().buffered(), 0u);
    EXPECT_TRUE(board.pins(2).levels & CLOCK);
}

TEST_F(PlayerBoard, DisplayMessagesReplaceTheirFieldsLines)
{
    enumerate();
    const std::string typed63 = "The quick brown fox jumps over the lazy dog and runs far, away!";
    ASSERT_EQ(typed63.size(), 63u);
    // Its second packet starts like a typed-text message.
    const std::string longName = std::string(63, 'N') + "2 and the rest of a long name";
    struct Case {
        std::string message;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"0Hotel California", {"Hotel California", "", "", ""}},
        {"1 03:25", {"Hotel California", " 03:25", "", ""}},
        {"2abc", {"Hotel California", " 03:25", "abc", ""}},
        // A shorter text blanks the rest of its field.
        {"0Help", {"Help", " 03:25", "abc", ""}},
        {"1", {"Help", "", "abc", ""}},
        // Typed text runs on from line 3 to line 4: 40 + 23 characters.
        {"2" + typed63, {"Help", "", trimmed(typed63.substr(0, 40)), typed63.substr(40)}},
        {"2x", {"Help", "", "x", ""}},
        // A track name of two packets: its first 40 characters show.
        {"0" + longName, {longName.substr(0, 40), "", "x", ""}},
        {"1 00:01", {longName.substr(0, 40), " 00:01", "x", ""}},
        // A message naming no field changes nothing.
        {"7nothing", {longName.substr(0, 40), " 00:01", "x", ""}},
        // Bytes as they are.
        {"0~}|{ 0123 !\"#", {"~}|{ 0123 !\"#", " 00:01", "x", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        show(c.message);
        EXPECT_EQ(lines(), c.lines);
    }
    EXPECT_EQ(display.lostWrites(), 0u);
}

TEST_F(PlayerBoard, TheLedsFollowVendorRequestB1)
{
    enumerate();
    EXPECT_EQ(board.pins(0).levels, 0x00); // all off at start
    for (int pattern : {0x01, 0x80, 0xA5, 0x5A, 0xFF, 0x00, 0x3C}) {
        SCOPED_TRACE(pattern);
        const Result r = control({0x40, LED_REQUEST, uint8_t(pattern), 0x12, 0, 0, 0, 0});
        EXPECT_EQ(r.status, Status::Done);
        EXPECT_EQ(board.pins(0).levels, pattern);
    }
}

TEST_F(PlayerBoard, UnknownVendorRequestsAndPipeOneStall)
{
    enumerate();
    EXPECT_EQ(control({0x40, 0xB2, 1, 0, 0, 0, 0, 0}).status, Status::Stalled);
    EXPECT_EQ(control({0xC0, LED_REQUEST, 1, 0, 0, 0, 1, 0}).status, Status::Stalled);
    EXPECT_EQ(board.pins(0).levels, 0x00);
    EXPECT_EQ(bulkOut(PIPE1_OUT, {1, 2, 3}).status, Status::Stalled);
    // The board goes on working.
    EXPECT_EQ(control({0x40, LED_REQUEST, 0x42, 0, 0, 0, 0, 0}).status, Status::Done);
    EXPECT_EQ(board.pins(0).levels, 0x42);
    EXPECT_EQ(typeAndRead({0x29}), Bytes{0x29});
}

// Clearing the halt of pipe 1 (a host does after a stall) or setting the
// interface again restarts the endpoints; the unused one is halted again at
// once, so a write still fails instead of waiting on NAKs until its time-out.
TEST_F(PlayerBoard, PipeOneStaysHaltedThroughClearFeatureAndSetInterface)
{
    enumerate();
    const std::array<uint8_t, 8> clearHalt{0x02, 1, 0, 0, PIPE1_OUT, 0, 0, 0};
    const std::array<uint8_t, 8> setInterface{0x01, 11, 0, 0, 0, 0, 0, 0};
    const std::array<uint8_t, 8> endpointStatus{0x82, 0, 0, 0, PIPE1_OUT, 0, 2, 0};
    for (const auto& setup : {clearHalt, setInterface}) {
        SCOPED_TRACE(int(setup[1]));
        ASSERT_EQ(control(setup).status, Status::Done);
        const Result status = control(endpointStatus);
        ASSERT_EQ(status.status, Status::Done);
        EXPECT_EQ(status.data, (Bytes{1, 0})) << "halted";
        EXPECT_EQ(bulkOut(PIPE1_OUT, {1, 2, 3}).status, Status::Stalled);
    }
    // The display pipe goes on working after both.
    show("2OK");
    EXPECT_EQ(lines()[2], "OK");
}

// Keys the firmware has armed on pipe 0 but the host has not read are still
// there after a bus reset, and come before those typed after it.
TEST_F(PlayerBoard, KeysArmedWhenTheBusIsResetAreNotLost)
{
    enumerate();
    keyboard().type(Bytes{0x1C, 0xF0, 0x1C}, now());
    frames(40); // typed and armed, nobody reading
    host().resetDevice();
    enumerate();
    keyboard().type(Bytes{0x32}, now());
    EXPECT_EQ(readKeys(4), (Bytes{0x1C, 0xF0, 0x1C, 0x32}));
}

TEST_F(PlayerBoard, ABusResetAndASecondEnumerationLeaveItWorking)
{
    enumerate();
    // A track name of one full packet: more of it might have followed.
    show("0" + std::string(63, 'b'));
    host().resetDevice();
    frames(1);
    ASSERT_FALSE(configured());
    enumerate();
    EXPECT_EQ(host().productId(), 0x7E50);
    EXPECT_EQ(typeAndRead({0xE0, 0x6B}), (Bytes{0xE0, 0x6B}));
    // The first message after the reset is one of its own.
    show("0after");
    EXPECT_EQ(trimmed(display.line(0)), "after");
    EXPECT_EQ(control({0x40, LED_REQUEST, 0x81, 0, 0, 0, 0, 0}).status, Status::Done);
    EXPECT_EQ(board.pins(0).levels, 0x81);
}

} // namespace
