// One table of board-library cases run against three boards: the virtual
// board over its socket and an emulated AN21xx on USB, both answered by the
// same board model, and the virtual board running the boards' own firmware
// on its emulated chip. Each case must give the same results on all three;
// where the firmware board differs, it differs in timing only (FwTestBoard
// says where), or the case cannot happen on it (Case::notOnFirmware).
#include "simboard.h"
#include "unitexpbordlib.h"
#include "usbboard.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// What a case can do to the board from its side and observe there.
class TestBoard {
public:
    virtual ~TestBoard() = default;
    virtual std::string devicePath() = 0;
    virtual std::string dir() = 0;
    virtual void keys(const Bytes& block) = 0;
    virtual void controls(const Bytes& report) = 0;
    // The request op fails once, after `after` requests of it went through.
    virtual void fail(const std::string& op, int after) = 0;
    virtual void unplug() = 0;
    virtual void plug() = 0;
    virtual int pendingReads() = 0;
    // Whether a block of keys given to keys() reaches the host as one block.
    virtual bool wholeKeyBlocks() const { return true; }
    // Key bytes given to keys() so far.
    size_t keyBytesGiven = 0;
    // Whether the board answers the board library yet (a board running
    // firmware first enumerates).
    virtual bool answers(BoardHandle) { return true; }

    struct State {
        int cpucs = 0;
        int leds = 0;
        std::string display0;
        int jogFlags = 0, jogLeds = 0;
        int imageBytes = 0;
        std::string imageSha;
        // What the board holds before any download: a board running firmware
        // holds its boot image.
        int bootImageBytes = 0;
    };
    virtual State state() = 0;
};

class SimTestBoard : public TestBoard {
public:
    explicit SimTestBoard(std::vector<std::string> extraArgs = {}) : sim({0}, std::move(extraArgs))
    {
        setenv("EXPBORD_TRANSPORT", "sim", 1);
    }
    std::string devicePath() override { return sim.devicePath(); }
    std::string dir() override { return sim.dir(); }
    void keys(const Bytes& block) override
    {
        keyBytesGiven += block.size();
        std::vector<std::string> args = {"keys"};
        for (uint8_t b : block)
            args.push_back(hex(b));
        run(args);
    }
    void controls(const Bytes& report) override
    {
        std::vector<std::string> args = {"controls"};
        for (uint8_t b : report)
            args.push_back(hex(b));
        run(args);
    }
    void fail(const std::string& op, int after) override
    {
        run({"fail", op, "--after", std::to_string(after)});
    }
    void unplug() override { run({"unplug"}); }
    void plug() override { run({"plug"}); }
    int pendingReads() override { return sim.state()["pendingReads"].toInt(); }
    State state() override
    {
        QJsonObject s = sim.state();
        State st;
        st.cpucs = s["cpucs"].toInt();
        st.leds = s["leds"].toString().toInt(nullptr, 16);
        st.display0 = s["display"].toArray()[0].toString().toStdString();
        st.jogFlags = s["jogLeds"].toObject()["flags"].toString().toInt(nullptr, 16);
        st.jogLeds = s["jogLeds"].toObject()["leds"].toString().toInt(nullptr, 16);
        st.imageBytes = s["image"].toObject()["bytes"].toInt();
        st.imageSha = s["image"].toObject()["sha256"].toString().toStdString();
        return st;
    }

protected:
    static std::string hex(uint8_t b)
    {
        char text[3];
        std::snprintf(text, sizeof text, "%02X", b);
        return text;
    }
    void run(const std::vector<std::string>& args)
    {
        testsupport::CtlResult r = sim.ctl(args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    testsupport::SimBoard sim;
};

// The virtual board running the player's or the jog board's firmware
// (boardfw/): keys become PS/2 frames on the chip's pins, controls the jog
// unit's key chain, and the state is read back from the parts on the pins.
// Where it differs from the other two, in timing only:
// - after power-on (start, plug) the firmware enumerates before it answers:
//   half a second off the bus and the host's debounce;
// - key bytes go out at the keyboard's pace (about 1 ms each) and reach the
//   host in blocks of the firmware's making, so a block may take several
//   reads;
// - the jog report is armed when the host took the previous one, so a change
//   of the controls shows at the second read after it (one poll later);
// - the report's wheel bytes are counts of the wheel's steps, a millisecond
//   each, carried by one report (the others add them to every report);
// - the display and the LED chain change a few milliseconds of the board's
//   time after the transfer that carried them (the controller's pace);
// - a request the firmware cannot take while held (LEDs) fails after the
//   driver's 1 s time-out instead of at once.
class FwTestBoard : public SimTestBoard {
public:
    enum class Image { Player, Jog };
    explicit FwTestBoard(Image image)
        : SimTestBoard(
              {"--firmware", image == Image::Player ? PLAYER_IMAGE ".hex" : JOG_IMAGE ".hex"}),
          image_(image)
    {}
    ~FwTestBoard() override
    {
        if (own_ != INVALID_HANDLE_VALUE)
            closeBoard(own_);
    }
    static bool built()
    {
        return std::filesystem::exists(PLAYER_IMAGE ".hex") &&
               std::filesystem::exists(JOG_IMAGE ".hex");
    }
    bool wholeKeyBlocks() const override { return false; }
    bool answers(BoardHandle h) override
    {
        if (!bootImageBytes_)
            bootImageBytes_ = SimTestBoard::state().imageBytes;
        return testsupport::waitUntil([&] { return probe(h); }, ENUMERATION_DEADLINE, {},
                                      std::chrono::milliseconds(10));
    }
    void controls(const Bytes& report) override
    {
        ASSERT_TRUE(ownHandle());
        // The firmware arms its next report a little after the host took one.
        // The board runs the time gone by before it takes a change, so after
        // this pause the report armed before the change has no steps of it.
        std::this_thread::sleep_for(SETTLE);
        SimTestBoard::controls(report);
        // The wheel's bytes turn the wheel, a step a millisecond of the
        // board's time, counted by the firmware as each is made.
        ASSERT_TRUE(sim.waitWheelStill()) << "the wheel did not make its steps";
        // Takes the report armed before the change.
        ASSERT_TRUE(probe(own_));
    }
    void plug() override
    {
        SimTestBoard::plug();
        // The device path is served again once the firmware has enumerated.
        ASSERT_TRUE(sim.waitEnumerated()) << "the firmware did not enumerate again after the plug";
        if (own_ != INVALID_HANDLE_VALUE)
            closeBoard(own_);
        own_ = INVALID_HANDLE_VALUE;
        ASSERT_TRUE(ownHandle()) << "the firmware did not enumerate again after the plug";
    }
    State state() override
    {
        // Settled: the same twice, SETTLE apart (a board behind its clock on
        // a slow machine takes longer).
        State st = SimTestBoard::state();
        for (int tries = 0; tries < 60; ++tries) {
            std::this_thread::sleep_for(SETTLE);
            const State again = SimTestBoard::state();
            const bool same = again.leds == st.leds && again.display0 == st.display0 &&
                              again.jogFlags == st.jogFlags && again.jogLeds == st.jogLeds;
            st = again;
            if (same)
                break;
        }
        st.bootImageBytes = bootImageBytes_;
        return st;
    }

private:
    // Re-enumeration and the host's debounce, with room for a slow machine.
    static constexpr auto ENUMERATION_DEADLINE = std::chrono::seconds(10);
    // What the firmware does after a transfer (a display line at the
    // controller's pace) takes a few milliseconds of the board's time.
    static constexpr auto SETTLE = std::chrono::milliseconds(50);

    // A request the image answers without changing what a case checks.
    bool probe(BoardHandle h)
    {
        if (image_ == Image::Player)
            return setBoardLeds(h, 0);
        uint8_t keys[3];
        int8_t shuttle;
        uint8_t l, r, k6, k7;
        return readBoardControls(h, keys, shuttle, l, r, k6, k7);
    }
    bool ownHandle()
    {
        if (own_ == INVALID_HANDLE_VALUE)
            own_ = openBoard(devicePath().c_str());
        return own_ != INVALID_HANDLE_VALUE && answers(own_);
    }

    Image image_;
    BoardHandle own_ = INVALID_HANDLE_VALUE;
    int bootImageBytes_ = 0;
};

class UsbTestBoard : public TestBoard {
public:
    UsbTestBoard()
    {
        setenv("EXPBORD_TRANSPORT", "usb", 1);
        dir_ = std::filesystem::temp_directory_path() / ("expbord-usb-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    ~UsbTestBoard() override { std::filesystem::remove_all(dir_); }
    std::string devicePath() override { return "\\\\.\\ezusb-0"; }
    std::string dir() override { return dir_; }
    void keys(const Bytes& block) override
    {
        keyBytesGiven += block.size();
        board.with([&](auto& m) { return m.queueKeys(block); });
    }
    void controls(const Bytes& report) override
    {
        board.with([&](auto& m) { return m.setControlReport(report); });
    }
    void fail(const std::string& op, int after) override
    {
        auto o = boardsim::faultOpFromName(op);
        ASSERT_TRUE(o) << op;
        board.with([&](auto& m) {
            m.setFault(*o, boardsim::Fault{after, 1});
            return 0;
        });
    }
    void unplug() override { board.unplug(); }
    void plug() override { board.plug(); }
    int pendingReads() override
    {
        return board.with([](auto& m) { return m.pendingReads(); });
    }
    State state() override
    {
        return board.with([](auto& m) {
            State st;
            st.cpucs = m.cpucs();
            st.leds = m.leds();
            st.display0 = m.display()[0];
            st.jogFlags = m.jogFlags();
            st.jogLeds = m.jogLeds();
            st.imageBytes = int(m.imageBytes());
            st.imageSha = m.imageSha256();
            return st;
        });
    }

private:
    testsupport::UsbBoard board;
    std::string dir_;
};

using Image = FwTestBoard::Image;

// "firmware" is the virtual board running image.
std::unique_ptr<TestBoard> makeBoard(const std::string& transport, Image image)
{
    if (transport == "usb")
        return std::make_unique<UsbTestBoard>();
    if (transport == "firmware")
        return std::make_unique<FwTestBoard>(image);
    return std::make_unique<SimTestBoard>();
}

class Transported : public testing::Test {
protected:
    // False when the test cannot go on (skipped, or the board did not open).
    bool start(const std::string& transport, Image image = Image::Player)
    {
        if (transport == "usb" && !testsupport::UsbBoard::available()) {
            [] { GTEST_SKIP() << "needs umockdev's preload library (LD_PRELOAD)"; }();
            return false;
        }
        if (transport == "firmware" && !FwTestBoard::built()) {
            [] { GTEST_SKIP() << "the board images were not built (no SDCC)"; }();
            return false;
        }
        board = makeBoard(transport, image);
        h = openBoard(board->devicePath().c_str());
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the board does not open";
        if (h == INVALID_HANDLE_VALUE)
            return false;
        EXPECT_TRUE(board->answers(h)) << "the board's firmware never answered";
        return !testing::Test::HasFailure();
    }
    void TearDown() override
    {
        if (h != INVALID_HANDLE_VALUE)
            closeBoard(h);
        h = INVALID_HANDLE_VALUE;
        board.reset();
        unsetenv("EXPBORD_TRANSPORT");
    }
    bool pendingReads(int n)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            if (board->pendingReads() == n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::unique_ptr<TestBoard> board;
    BoardHandle h = INVALID_HANDLE_VALUE;
};

// A key read on its own thread, as the player's key reader does it.
struct BackgroundRead {
    std::atomic<bool> done{false};
    bool result = false;
    uint8_t buffer[64] = {};
    uint32_t count = 0;
    std::thread thread;

    explicit BackgroundRead(BoardHandle h)
    {
        thread = std::thread([this, h] {
            result = readBoardKeys(h, buffer, count);
            done = true;
        });
    }
    bool waitDone(int timeoutMs = 3000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done;
    }
    ~BackgroundRead() { thread.join(); }
};

Bytes imageOf(size_t size)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(i * 7 + 3);
    return b;
}

// An image the chip can run: a jump to itself (SJMP $) ahead of the pattern,
// so that a board running firmware breaks no rule of the chip with it.
Bytes programOf(size_t size)
{
    Bytes b = imageOf(size);
    if (size >= 2) {
        b[0] = 0x80;
        b[1] = 0xFE;
    }
    return b;
}

std::string writeImage(const std::string& dir, const Bytes& content)
{
    std::string path = dir + "/image.bix";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    return path;
}

// ---------------------------------------------------------------- the table

struct Outcome {
    bool result = false;
    Bytes data; // what the call returned, where it returns anything
};

struct Case {
    const char* name;
    std::function<void(TestBoard&)> setup;
    std::function<Outcome(BoardHandle, TestBoard&)> call;
    bool result;
    Bytes data;
    std::function<void(const TestBoard::State&)> check;
    // The image a board running firmware needs for the request.
    Image image = Image::Player;
    // Why the case cannot happen on a board running firmware, if it cannot.
    const char* notOnFirmware = nullptr;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

Outcome leds(BoardHandle h, uint8_t pattern)
{
    return {setBoardLeds(h, pattern), {}};
}

Outcome controls(BoardHandle h, TestBoard&)
{
    uint8_t keys[3] = {0xEE, 0xEE, 0xEE};
    int8_t shuttle = 99;
    uint8_t l = 0xEE, r = 0xEE, k6 = 0xEE, k7 = 0xEE;
    bool ok = readBoardControls(h, keys, shuttle, l, r, k6, k7);
    return {ok, {keys[0], keys[1], keys[2], uint8_t(shuttle), l, r, k6, k7}};
}

// Reads one block, or, where the board splits blocks, until every key byte
// given arrived.
Outcome keys(BoardHandle h, TestBoard& b)
{
    Outcome o;
    do {
        uint8_t buffer[64];
        uint32_t count = 0;
        o.result = readBoardKeys(h, buffer, count);
        if (!o.result)
            return {false, {}};
        o.data.insert(o.data.end(), buffer, buffer + count);
    } while (!b.wholeKeyBlocks() && o.data.size() < b.keyBytesGiven);
    return o;
}

Outcome download(BoardHandle h, TestBoard& b, std::optional<size_t> size)
{
    std::string path = b.dir() + "/missing.bix";
    if (size)
        path = writeImage(b.dir(), programOf(*size));
    return {downloadFirmware(h, path.c_str()), {}};
}

auto noSetup = [](TestBoard&) {};
auto noCheck = [](const TestBoard::State&) {};

// bytes 0: nothing was downloaded, the board holds what it held.
auto image = [](int cpucs, int bytes) {
    return [=](const TestBoard::State& s) {
        EXPECT_EQ(s.cpucs, cpucs);
        EXPECT_EQ(s.imageBytes, bytes ? bytes : s.bootImageBytes);
    };
};

const Case cases[] = {
    {"setBoardLeds",
     noSetup,
     [](BoardHandle h, TestBoard&) { return leds(h, 0x5A); },
     true,
     {},
     [](const TestBoard::State& s) { EXPECT_EQ(s.leds, 0x5A); }},
    {"setBoardLedsFails",
     [](TestBoard& b) { b.fail("leds", 0); },
     [](BoardHandle h, TestBoard&) { return leds(h, 0xFF); },
     false,
     {},
     [](const TestBoard::State& s) { EXPECT_EQ(s.leds, 0x00); }},
    {"setBoardLedsWhileHeld",
     [](TestBoard&) {},
     [](BoardHandle h, TestBoard&) {
         setBoardReset(h, 1);
         return leds(h, 0x33);
     },
     false,
     {},
     [](const TestBoard::State& s) { EXPECT_EQ(s.leds, 0x00); }},
    {"writeBoardLeds",
     noSetup,
     [](BoardHandle h, TestBoard&) {
         return Outcome{writeBoardLeds(h, 0x0F, 0xA0), {}};
     },
     true,
     {},
     [](const TestBoard::State& s) {
         EXPECT_EQ(s.jogFlags, 0xA0);
         EXPECT_EQ(s.jogLeds, 0x0F);
     },
     Image::Jog},
    {"writeBoardLedsFails",
     [](TestBoard& b) { b.fail("bulkwrite", 0); },
     [](BoardHandle h, TestBoard&) {
         return Outcome{writeBoardLeds(h, 0x01, 0x80), {}};
     },
     false,
     {},
     [](const TestBoard::State& s) { EXPECT_EQ(s.jogLeds, 0); },
     Image::Jog},
    {"writeBoardText",
     noSetup,
     [](BoardHandle h, TestBoard&) {
         return Outcome{writeBoardText(h, "0Song.mp3"), {}};
     },
     true,
     {},
     [](const TestBoard::State& s) { EXPECT_EQ(s.display0, "Song.mp3"); }},
    {"writeBoardTextEmpty",
     noSetup,
     [](BoardHandle h, TestBoard&) {
         return Outcome{writeBoardText(h, ""), {}};
     },
     true,
     {},
     noCheck},
    {"writeBoardTextFails",
     [](TestBoard& b) { b.fail("text", 0); },
     [](BoardHandle h, TestBoard&) {
         return Outcome{writeBoardText(h, "0x"), {}};
     },
     false,
     {},
     [](const TestBoard::State& s) { EXPECT_EQ(s.display0, ""); }},
    {"readBoardControls",
     [](TestBoard& b) {
         b.controls({0x11, 0x22, 0x33, 0xF5, 4, 5, 6, 7});
     },
     controls,
     true,
     {0x11, 0x22, 0x33, 0xF5, 4, 5, 6, 7},
     noCheck,
     Image::Jog},
    {"readBoardControlsShort",
     [](TestBoard& b) {
         b.controls({1, 2, 3, 4, 5, 6, 7});
     },
     controls,
     false,
     {0xEE, 0xEE, 0xEE, 99, 0xEE, 0xEE, 0xEE, 0xEE},
     noCheck,
     Image::Jog,
     "the jog firmware always sends a whole report"},
    {"readBoardControlsFails",
     [](TestBoard& b) { b.fail("bulkread", 0); },
     controls,
     false,
     {0xEE, 0xEE, 0xEE, 99, 0xEE, 0xEE, 0xEE, 0xEE},
     noCheck,
     Image::Jog},
    {"readBoardKeys",
     [](TestBoard& b) {
         b.keys({0xF0, 0x1C});
     },
     keys,
     true,
     {0xF0, 0x1C},
     noCheck},
    {"readBoardKeysEmptyBlock",
     [](TestBoard& b) { b.keys({}); },
     keys,
     true,
     {},
     noCheck,
     Image::Player,
     "a keyboard sends no empty block"},
    {"readBoardKeysWholeBlock", [](TestBoard& b) { b.keys(imageOf(64)); }, keys, true, imageOf(64),
     noCheck},
    {"readBoardKeysFails",
     [](TestBoard& b) {
         b.keys({0x1C});
         b.fail("read", 0);
     },
     keys,
     false,
     {},
     noCheck},
    {"abortBoardReadIdle",
     noSetup,
     [](BoardHandle h, TestBoard&) {
         return Outcome{abortBoardRead(h), {}};
     },
     true,
     {},
     noCheck},
    {"setBoardResetHold",
     noSetup,
     [](BoardHandle h, TestBoard&) {
         return Outcome{setBoardReset(h, 1), {}};
     },
     true,
     {},
     [](const TestBoard::State& s) { EXPECT_EQ(s.cpucs, 1); }},
    {"downloadFirmware",
     noSetup,
     [](BoardHandle h, TestBoard& b) { return download(h, b, 300); },
     true,
     {},
     [](const TestBoard::State& s) {
         EXPECT_EQ(s.cpucs, 0);
         EXPECT_EQ(s.imageBytes, 300);
     }},
    {"downloadFillsMemory",
     noSetup,
     [](BoardHandle h, TestBoard& b) { return download(h, b, 0x1B40); },
     true,
     {},
     image(0, 0x1B40)},
    {"downloadOutsideMemory",
     noSetup,
     [](BoardHandle h, TestBoard& b) { return download(h, b, 0x1B41); },
     false,
     {},
     image(1, 0)},
    {"downloadMissingFile",
     noSetup,
     [](BoardHandle h, TestBoard& b) { return download(h, b, std::nullopt); },
     false,
     {},
     image(0, 0)},
    {"downloadEmptyFile",
     noSetup,
     [](BoardHandle h, TestBoard& b) { return download(h, b, 0); },
     false,
     {},
     image(0, 0)},
    {"downloadHoldFails",
     [](TestBoard& b) { b.fail("anchor", 0); },
     [](BoardHandle h, TestBoard& b) { return download(h, b, 100); },
     false,
     {},
     image(0, 0)},
    {"downloadTransferFails",
     [](TestBoard& b) { b.fail("anchor", 1); },
     [](BoardHandle h, TestBoard& b) { return download(h, b, 100); },
     false,
     {},
     image(1, 0)},
    {"downloadReleaseFails",
     [](TestBoard& b) { b.fail("anchor", 2); },
     [](BoardHandle h, TestBoard& b) { return download(h, b, 100); },
     false,
     {},
     image(1, 100)},
    {"closeBoard",
     noSetup,
     [](BoardHandle h, TestBoard&) {
         return Outcome{closeBoard(h), {}};
     },
     true,
     {},
     noCheck},
};

// Every case on every board, but for what cannot happen on a board running
// firmware.
std::vector<std::tuple<const char*, Case>> tableRows()
{
    std::vector<std::tuple<const char*, Case>> rows;
    for (const char* transport : {"sim", "usb", "firmware"})
        for (const Case& c : cases)
            if (transport != std::string("firmware") || !c.notOnFirmware)
                rows.emplace_back(transport, c);
    return rows;
}

class Table : public Transported,
              public testing::WithParamInterface<std::tuple<const char*, Case>> {};

TEST_P(Table, SameResultOnEveryTransport)
{
    const auto& [transport, c] = GetParam();
    if (!start(transport, c.image))
        return;
    c.setup(*board);
    Outcome o = c.call(h, *board);
    if (std::string(c.name) == "closeBoard")
        h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.data, c.data);
    c.check(board->state());
}

INSTANTIATE_TEST_SUITE_P(Cases, Table, testing::ValuesIn(tableRows()), [](const auto& info) {
    return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
});

// ---------------------------------------------------------------- handles and reads

class Handles : public Transported, public testing::WithParamInterface<const char*> {};

TEST_P(Handles, AbortOnOneHandleEndsReadOnTheOther)
{
    if (!start(GetParam()))
        return;
    BoardHandle reader = openBoard(board->devicePath().c_str());
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    {
        BackgroundRead read(reader);
        ASSERT_TRUE(pendingReads(1));
        // The window's requests go through while the thread's read waits.
        EXPECT_TRUE(setBoardLeds(h, 0xFF));
        EXPECT_TRUE(writeBoardText(h, "0abc"));
        EXPECT_FALSE(read.done);
        EXPECT_TRUE(abortBoardRead(h));
        ASSERT_TRUE(read.waitDone()) << "the abort must end the read";
        EXPECT_FALSE(read.result);
    }
    EXPECT_TRUE(pendingReads(0)) << "no read is left waiting on the board";
    board->keys({0x29});
    uint8_t buffer[64];
    uint32_t count = 0;
    EXPECT_TRUE(readBoardKeys(reader, buffer, count)) << "the reader's handle stays usable";
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(board->state().display0, "abc");
    closeBoard(reader);
}

TEST_P(Handles, ReadWaitsForKeys)
{
    if (!start(GetParam()))
        return;
    BackgroundRead read(h);
    ASSERT_TRUE(pendingReads(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(read.done);
    board->keys({0xE0, 0x5A});
    ASSERT_TRUE(read.waitDone());
    EXPECT_TRUE(read.result);
    Bytes got(read.buffer, read.buffer + read.count);
    while (!board->wholeKeyBlocks() && got.size() < 2) {
        uint8_t buffer[64];
        uint32_t count = 0;
        ASSERT_TRUE(readBoardKeys(h, buffer, count));
        got.insert(got.end(), buffer, buffer + count);
    }
    EXPECT_EQ(got, (Bytes{0xE0, 0x5A}));
}

TEST_P(Handles, CancelEndsOwnReadOnly)
{
    if (!start(GetParam()))
        return;
    BoardHandle other = openBoard(board->devicePath().c_str());
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    {
        BackgroundRead read(h);
        ASSERT_TRUE(pendingReads(1));
        EXPECT_TRUE(cancelBoardRequests(h));
        ASSERT_TRUE(read.waitDone());
        EXPECT_FALSE(read.result);
    }
    EXPECT_FALSE(setBoardLeds(h, 1)) << "a cancelled handle fails from then on";
    EXPECT_TRUE(setBoardLeds(other, 2)) << "other handles of the board go on";
    closeBoard(other);
}

TEST_P(Handles, UnplugFailsPendingReadAndEveryRequest)
{
    if (!start(GetParam()))
        return;
    {
        BackgroundRead read(h);
        ASSERT_TRUE(pendingReads(1));
        board->unplug();
        ASSERT_TRUE(read.waitDone()) << "a read pending on an unplugged board must end";
        EXPECT_FALSE(read.result);
    }
    EXPECT_FALSE(setBoardLeds(h, 0x01));
    EXPECT_FALSE(writeBoardText(h, "0x"));
    EXPECT_FALSE(writeBoardLeds(h, 1, 2));
    EXPECT_EQ(openBoard(board->devicePath().c_str()), INVALID_HANDLE_VALUE);
    board->plug();
    EXPECT_FALSE(setBoardLeds(h, 0x01)) << "the handle named the device that went away";
    BoardHandle fresh = openBoard(board->devicePath().c_str());
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(setBoardLeds(fresh, 0x02));
    EXPECT_EQ(board->state().leds, 0x02);
    closeBoard(fresh);
}

INSTANTIATE_TEST_SUITE_P(Transports, Handles, testing::Values("sim", "usb", "firmware"),
                         [](const auto& info) { return std::string(info.param); });

// ---------------------------------------------------------------- failure trace

struct TraceCase {
    const char* name;
    const char* transport;
    std::function<void(TestBoard&)> setup;
    std::function<void(BoardHandle, TestBoard&)> call;
    std::vector<std::string> lineHas; // one stderr line holds all of these
};

void PrintTo(const TraceCase& c, std::ostream* os)
{
    *os << c.name;
}

class Trace : public Transported, public testing::WithParamInterface<TraceCase> {};

TEST_P(Trace, OneLineNamesTransportPathWhereRequestAndError)
{
    const TraceCase& c = GetParam();
    if (!start(c.transport))
        return;
    c.setup(*board);
    setenv("EXPBORD_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    c.call(h, *board);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("EXPBORD_DEBUG");
    bool found = false;
    for (size_t at = 0; at < err.size() && !found;) {
        size_t end = err.find('\n', at);
        std::string line = err.substr(at, end - at);
        found = line.rfind("expbord: ", 0) == 0;
        for (std::string part : c.lineHas) {
            if (part == "@dir")
                part = board->dir();
            found = found && line.find(part) != std::string::npos;
        }
        at = end == std::string::npos ? err.size() : end + 1;
    }
    EXPECT_TRUE(found) << err;

    // Without EXPBORD_DEBUG the same failure writes nothing.
    c.setup(*board);
    testing::internal::CaptureStderr();
    c.call(h, *board);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trace,
    testing::Values(
        TraceCase{
            "simRequest",
            "sim",
            [](TestBoard& b) { b.fail("leds", 0); },
            [](BoardHandle h, TestBoard&) { setBoardLeds(h, 1); },
            {"expbord: sim \\\\.\\ezusb-0 [", "/ezusb-0]: control code 0x002220C8: ", "@dir"}},
        TraceCase{"simOpen",
                  "sim",
                  [](TestBoard&) {},
                  [](BoardHandle, TestBoard&) { openBoard("\\\\.\\ezusb-7"); },
                  {"sim \\\\.\\ezusb-7 [", "/ezusb-7]: open: No such file or directory"}},
        TraceCase{"usbRequest",
                  "usb",
                  [](TestBoard& b) { b.fail("leds", 0); },
                  [](BoardHandle h, TestBoard&) { setBoardLeds(h, 1); },
                  {"expbord: usb \\\\.\\ezusb-0 [bus 1 port 2 address ", "(0547:2131)]",
                   "set LEDs: LIBUSB_ERROR_PIPE"}},
        TraceCase{"usbNoSuchBoard",
                  "usb",
                  [](TestBoard&) {},
                  [](BoardHandle, TestBoard&) { openBoard("\\\\.\\ezusb-3"); },
                  {"usb \\\\.\\ezusb-3: open: no EZ-USB board number 3 on USB (1 found)"}},
        TraceCase{"usbKeyReadOfUnpluggedBoard",
                  "usb",
                  [](TestBoard& b) { b.unplug(); },
                  [](BoardHandle h, TestBoard&) {
                      uint8_t buffer[64];
                      uint32_t n;
                      readBoardKeys(h, buffer, n);
                  },
                  {"usb ", "key read pipe 0: submit: LIBUSB_ERROR_NO_DEVICE"}},
        TraceCase{"badTransportName",
                  "sim",
                  [](TestBoard&) { setenv("EXPBORD_TRANSPORT", "serial", 1); },
                  [](BoardHandle, TestBoard& b) { openBoard(b.devicePath().c_str()); },
                  {"[EXPBORD_TRANSPORT]: open: must be sim or usb, not \"serial\""}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
