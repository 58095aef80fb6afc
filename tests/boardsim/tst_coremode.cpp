// The virtual board running firmware, reached as the programs reach it: the
// loopback image (boardfw/test/usbloop.c) on the emulated chip behind the
// board's sockets, driven through the board library, checked by the results
// and the request log. Skipped where SDCC did not build the image.
#include "simboard.h"
#include "tempdir.h"
#include "waituntil.h"

#include "devicelayer.h"
#include "ezusb.h"
#include "firmwareimage.h"
#include "unitexpbordlib.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

using testsupport::SimBoard;
using namespace std::chrono_literals;

// Events in failure messages as the log writes them.
QT_BEGIN_NAMESPACE
void PrintTo(const QJsonObject& o, std::ostream* os)
{
    *os << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}
QT_END_NAMESPACE

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const std::string HEX_IMAGE = USBLOOP_IMAGE ".hex";
const std::string BIX_IMAGE = USBLOOP_IMAGE ".bix";

// The image's enumeration takes about 0.7 s of the board's time (off the bus,
// the host's debounce, the requests); the rest is room for a slow machine.
constexpr auto ENUMERATION_DEADLINE = 10s;

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string sha256(const Bytes& bytes)
{
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toUpper()
        .toStdString();
}

std::string hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::array<uint8_t, 4> pipeBlock(uint32_t pipe)
{
    return {uint8_t(pipe), uint8_t(pipe >> 8), uint8_t(pipe >> 16), uint8_t(pipe >> 24)};
}

// The driver's requests that the library has no call of its own for.
bool bulkRead(BoardHandle h, uint32_t pipe, uint32_t length, Bytes& got)
{
    const auto block = pipeBlock(pipe);
    Bytes buffer(length);
    uint32_t returned = 0;
    const bool ok = device::ioControl(h, ezusb::IOCTL_BULK_READ, block.data(), 4, buffer.data(),
                                      length, &returned);
    got.assign(buffer.begin(), buffer.begin() + std::min(returned, length));
    return ok;
}

bool bulkWrite(BoardHandle h, uint32_t pipe, Bytes data)
{
    const auto block = pipeBlock(pipe);
    uint32_t returned = 0;
    return device::ioControl(h, ezusb::IOCTL_BULK_WRITE, block.data(), 4, data.data(),
                             uint32_t(data.size()), &returned);
}

class Board {
public:
    explicit Board(const SimBoard& sim) : h_(openBoard(sim.devicePath().c_str())) {}
    ~Board()
    {
        if (h_ != INVALID_HANDLE_VALUE)
            closeBoard(h_);
    }
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
    operator BoardHandle() const { return h_; }

private:
    BoardHandle h_;
};

// Waits until the firmware answers a request: the LED request goes to the
// image's endpoint 0, so it succeeds only once the host has configured it.
bool waitEnumerated(BoardHandle h)
{
    return testsupport::waitUntil([h] { return setBoardLeds(h, 0); }, ENUMERATION_DEADLINE, {},
                                  5ms);
}

// A key read on a handle of its own, on a thread as the player's key reader.
class KeyRead {
public:
    explicit KeyRead(const SimBoard& sim) : board_(sim)
    {
        thread_ = std::thread([this] {
            uint8_t buffer[ezusb::KEY_BLOCK_SIZE];
            uint32_t count = 0;
            ok_ = readBoardKeys(board_, buffer, count);
            bytes_.assign(buffer, buffer + std::min<uint32_t>(count, sizeof buffer));
            done_ = true;
        });
    }
    ~KeyRead()
    {
        // A test that failed with the read still pending must not hang here.
        if (!done_)
            cancelBoardRequests(board_);
        thread_.join();
    }
    bool opened() const { return BoardHandle(board_) != INVALID_HANDLE_VALUE; }
    bool wait(std::chrono::milliseconds timeout = 3000ms)
    {
        return testsupport::waitUntil([this] { return done_.load(); }, timeout);
    }
    bool done() const { return done_; }
    bool ok() const { return ok_; }
    const Bytes& bytes() const { return bytes_; }

private:
    Board board_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    bool ok_ = false;
    Bytes bytes_;
};

bool waitPendingReads(SimBoard& sim, int n)
{
    return testsupport::waitUntil([&] { return sim.state()["pendingReads"].toInt() == n; }, 3000ms,
                                  {}, 2ms);
}

std::optional<QJsonObject> lastEvent(SimBoard& sim, const std::string& op, long since)
{
    const auto events = sim.events(op, 0, since);
    if (events.empty())
        return std::nullopt;
    return events.back();
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class CoreMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(HEX_IMAGE) || !std::filesystem::exists(BIX_IMAGE))
            GTEST_SKIP() << "the loopback image was not built (no SDCC)";
    }
};

// One board running the loopback image, for the tests that leave it as they
// found it (plugged, nothing waiting on pipe 0, no read pending): the image's
// enumeration is most of what a test costs.
class LoopBoard : public CoreMode {
protected:
    static void SetUpTestSuite()
    {
        if (!std::filesystem::exists(HEX_IMAGE))
            return;
        sim_ = std::make_unique<SimBoard>(std::vector<int>{0},
                                          std::vector<std::string>{"--firmware", HEX_IMAGE});
        board_ = std::make_unique<Board>(*sim_);
        enumerated_ = BoardHandle(*board_) != INVALID_HANDLE_VALUE && waitEnumerated(*board_);
    }
    static void TearDownTestSuite()
    {
        board_.reset();
        sim_.reset();
    }
    void SetUp() override
    {
        CoreMode::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(enumerated_) << "the image did not enumerate";
        ASSERT_EQ(sim_->state()["pendingReads"].toInt(), 0) << "left by a test before";
        since_ = sim_->lastSeq();
    }

    static inline std::unique_ptr<SimBoard> sim_;
    static inline std::unique_ptr<Board> board_;
    static inline bool enumerated_ = false;
    long since_ = 0;
};

TEST_F(CoreMode, ImageEnumeratesAndCtlStateShowsIt)
{
    // What a download of the HEX file puts in RAM: its records, gaps zero.
    Bytes image;
    firmware::HexError error;
    ASSERT_TRUE(firmware::parseIntelHex(
        readFile(HEX_IMAGE),
        [&image](uint32_t address, std::span<const uint8_t> run) {
            if (image.size() < address + run.size())
                image.resize(address + run.size(), 0);
            std::copy(run.begin(), run.end(), image.begin() + address);
            return true;
        },
        error));
    // The same extent as the raw image SDCC made of it.
    ASSERT_EQ(image.size(), readFile(BIX_IMAGE).size());

    SimBoard sim({0}, {"--firmware", HEX_IMAGE});
    Board board(sim);
    ASSERT_NE(BoardHandle(board), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(waitEnumerated(board));

    const QJsonObject state = sim.state();
    EXPECT_EQ(state["cpucs"].toInt(), 0);
    const QJsonObject shown = state["image"].toObject();
    EXPECT_EQ(shown["bytes"].toInteger(), qint64(image.size()));
    EXPECT_EQ(shown["sha256"].toString().toStdString(), sha256(image));
    EXPECT_TRUE(shown["running"].toBool());
    EXPECT_TRUE(state["plugged"].toBool());
    EXPECT_EQ(state["openHandles"].toInt(), 1);
}

TEST_F(LoopBoard, LedBlockComesBackOnPipe0)
{
    ASSERT_TRUE(writeBoardLeds(*board_, 0x5A, 0x03));
    Bytes got;
    ASSERT_TRUE(bulkRead(*board_, ezusb::PIPE_IN, 8, got));
    EXPECT_EQ(got, (Bytes{0x03, 0x5A})) << "the LED block is [flags, leds]";

    auto written = lastEvent(*sim_, "bulkwrite", since_);
    ASSERT_TRUE(written);
    EXPECT_TRUE((*written)["ok"].toBool());
    EXPECT_EQ((*written)["pipe"].toInt(), 1);
    EXPECT_EQ((*written)["bytes"].toString(), "035A");
    auto read = lastEvent(*sim_, "bulkread", since_);
    ASSERT_TRUE(read);
    EXPECT_TRUE((*read)["ok"].toBool());
    EXPECT_EQ((*read)["pipe"].toInt(), 0);
    EXPECT_EQ((*read)["bytes"].toString(), "035A");

    // Two bytes are no control report: the jog program's read refuses them.
    ASSERT_TRUE(writeBoardLeds(*board_, 0x11, 0x22));
    uint8_t keys[3] = {};
    int8_t shuttle = 0;
    uint8_t left = 0, right = 0, key6 = 0, key7 = 0;
    EXPECT_FALSE(readBoardControls(*board_, keys, shuttle, left, right, key6, key7));

    // A whole report written on pipe 1 is read back as one.
    ASSERT_TRUE(
        bulkWrite(*board_, ezusb::PIPE_LEDS, {0x01, 0x02, 0x04, 0xF5, 0x03, 0x07, 0x80, 0x40}));
    ASSERT_TRUE(readBoardControls(*board_, keys, shuttle, left, right, key6, key7));
    EXPECT_EQ(keys[0], 0x01);
    EXPECT_EQ(keys[1], 0x02);
    EXPECT_EQ(keys[2], 0x04);
    EXPECT_EQ(shuttle, -11);
    EXPECT_EQ(left, 0x03);
    EXPECT_EQ(right, 0x07);
    EXPECT_EQ(key6, 0x80);
    EXPECT_EQ(key7, 0x40);
}

TEST_F(LoopBoard, BulkReadWithNothingArmedTimesOutAndTheBoardGoesOn)
{
    // Display text goes to pipe 2, so none of it comes back on pipe 0.
    ASSERT_TRUE(writeBoardText(*board_, "1Hallo"));
    Bytes got;
    const auto start = Clock::now();
    EXPECT_FALSE(bulkRead(*board_, ezusb::PIPE_IN, 8, got));
    const double waited = secondsSince(start);
    EXPECT_GE(waited, 0.9) << "the driver's time-out is a second";
    EXPECT_LT(waited, 10.0);
    auto read = lastEvent(*sim_, "bulkread", since_);
    ASSERT_TRUE(read);
    EXPECT_FALSE((*read)["ok"].toBool());
    EXPECT_EQ((*read)["pipe"].toInt(), 0);

    ASSERT_TRUE(writeBoardLeds(*board_, 0x81, 0x00));
    ASSERT_TRUE(bulkRead(*board_, ezusb::PIPE_IN, 8, got));
    EXPECT_EQ(got, (Bytes{0x00, 0x81}));
}

TEST_F(LoopBoard, KeyReadEndsWhenPipe0IsAborted)
{
    KeyRead reader(*sim_);
    ASSERT_TRUE(reader.opened());
    ASSERT_TRUE(waitPendingReads(*sim_, 1));
    const long before = sim_->lastSeq();

    EXPECT_TRUE(abortBoardRead(*board_));
    ASSERT_TRUE(reader.wait());
    EXPECT_FALSE(reader.ok());
    EXPECT_EQ(sim_->state()["pendingReads"].toInt(), 0);

    const auto events = sim_->events(0, before);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["op"], "abort");
    EXPECT_TRUE(events[0]["ok"].toBool());
    EXPECT_EQ(events[0]["pipe"].toInt(), 0);
    EXPECT_EQ(events[1]["op"], "read");
    EXPECT_FALSE(events[1]["ok"].toBool());

    // The pipe is not left halted: the loopback goes on.
    ASSERT_TRUE(writeBoardLeds(*board_, 0x42, 0x01));
    Bytes got;
    ASSERT_TRUE(bulkRead(*board_, ezusb::PIPE_IN, 8, got));
    EXPECT_EQ(got, (Bytes{0x01, 0x42}));
}

TEST_F(LoopBoard, KeyReadGetsTheBlockWrittenMeanwhile)
{
    KeyRead reader(*sim_);
    ASSERT_TRUE(reader.opened());
    ASSERT_TRUE(waitPendingReads(*sim_, 1));
    EXPECT_FALSE(reader.done());

    ASSERT_TRUE(writeBoardLeds(*board_, 0xC3, 0x02));
    ASSERT_TRUE(reader.wait());
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(reader.bytes(), (Bytes{0x02, 0xC3}));
    EXPECT_EQ(sim_->state()["pendingReads"].toInt(), 0);

    auto read = lastEvent(*sim_, "read", since_);
    ASSERT_TRUE(read);
    EXPECT_TRUE((*read)["ok"].toBool());
    EXPECT_EQ((*read)["bytes"].toString(), "02C3");
    EXPECT_EQ((*read)["length"].toInt(), int(ezusb::KEY_BLOCK_SIZE));
}

// A program that gives up its read (the library's last resort, or its end)
// takes its transfer with it: the next block is the board's to give.
TEST_F(LoopBoard, AKeyReadGivenUpTakesNoBlock)
{
    {
        KeyRead reader(*sim_);
        ASSERT_TRUE(reader.opened());
        ASSERT_TRUE(waitPendingReads(*sim_, 1));
        // Leaving the scope cancels the read and closes its handle.
    }
    ASSERT_TRUE(waitPendingReads(*sim_, 0));
    ASSERT_TRUE(writeBoardLeds(*board_, 0x66, 0x01));
    Bytes got;
    ASSERT_TRUE(bulkRead(*board_, ezusb::PIPE_IN, 8, got));
    EXPECT_EQ(got, (Bytes{0x01, 0x66}));
}

TEST_F(LoopBoard, LedPatternIsTheFirmwaresVendorRequest)
{
    for (uint8_t pattern : {uint8_t(0xA5), uint8_t(0x00), uint8_t(0xFF)}) {
        SCOPED_TRACE(int(pattern));
        const long before = sim_->lastSeq();
        ASSERT_TRUE(setBoardLeds(*board_, pattern));
        auto e = lastEvent(*sim_, "leds", before);
        ASSERT_TRUE(e);
        EXPECT_TRUE((*e)["ok"].toBool());
        EXPECT_EQ((*e)["pattern"].toString().toStdString(), hex({pattern}));
    }
}

TEST_F(LoopBoard, DisplayTextIsOneTransferOnPipe2)
{
    // Up to a packet, exactly one, and more than one (the firmware keeps
    // only the first 64 bytes, but the transfer takes them all).
    const std::vector<std::string> texts = {"1Hallo", std::string(64, 'x'),
                                            "2" + std::string(150, 'y')};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        const long before = sim_->lastSeq();
        ASSERT_TRUE(writeBoardText(*board_, text.c_str()));
        auto e = lastEvent(*sim_, "write", before);
        ASSERT_TRUE(e);
        EXPECT_TRUE((*e)["ok"].toBool());
        EXPECT_EQ((*e)["text"].toString().toStdString(), text);
    }
    // Nothing of it went to pipe 1: what pipe 0 gives back is only this block.
    ASSERT_TRUE(writeBoardLeds(*board_, 0x99, 0x00));
    Bytes got;
    ASSERT_TRUE(bulkRead(*board_, ezusb::PIPE_IN, 64, got));
    EXPECT_EQ(got, (Bytes{0x00, 0x99}));
}

TEST_F(CoreMode, UnplugEndsAPendingKeyReadAndPlugBootsTheImageAgain)
{
    SimBoard sim({0}, {"--firmware", HEX_IMAGE});
    Board board(sim);
    ASSERT_NE(BoardHandle(board), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(waitEnumerated(board));
    const QString sha = sim.state()["image"].toObject()["sha256"].toString();
    ASSERT_FALSE(sha.isEmpty());
    {
        KeyRead reader(sim);
        ASSERT_TRUE(reader.opened());
        ASSERT_TRUE(waitPendingReads(sim, 1));
        ASSERT_EQ(sim.ctl({"unplug"}).exitCode, 0);
        ASSERT_TRUE(reader.wait());
        EXPECT_FALSE(reader.ok());
    }
    EXPECT_EQ(sim.state()["pendingReads"].toInt(), 0);
    EXPECT_FALSE(setBoardLeds(board, 1)) << "the handle named the board that went away";

    ASSERT_EQ(sim.ctl({"plug"}).exitCode, 0);
    ASSERT_TRUE(sim.waitEnumerated());
    const QJsonObject state = sim.state();
    EXPECT_EQ(state["cpucs"].toInt(), 0);
    EXPECT_TRUE(state["image"].toObject()["running"].toBool());
    EXPECT_EQ(state["image"].toObject()["sha256"].toString(), sha);

    Board again(sim);
    ASSERT_NE(BoardHandle(again), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(waitEnumerated(again));
    ASSERT_TRUE(writeBoardLeds(again, 0x3C, 0x01));
    Bytes got;
    ASSERT_TRUE(bulkRead(again, ezusb::PIPE_IN, 8, got));
    EXPECT_EQ(got, (Bytes{0x01, 0x3C}));
}

TEST_F(CoreMode, BareChipRunsTheImageDownloadedAsTheLoaderDoes)
{
    const Bytes image = readFile(BIX_IMAGE);
    ASSERT_FALSE(image.empty());
    SimBoard sim({0}, {"--core"});
    Board board(sim);
    ASSERT_NE(BoardHandle(board), INVALID_HANDLE_VALUE);
    QJsonObject state = sim.state();
    EXPECT_EQ(state["cpucs"].toInt(), 1);
    EXPECT_EQ(state["image"].toObject()["bytes"].toInteger(), 0);
    EXPECT_FALSE(state["image"].toObject()["running"].toBool());

    const long before = sim.lastSeq();
    const bool downloaded = downloadFirmware(board, BIX_IMAGE.c_str());
    const auto anchors = sim.events("anchor", 0, before);
    ASSERT_TRUE(downloaded) << ::testing::PrintToString(anchors);
    ASSERT_EQ(anchors.size(), 3u);
    EXPECT_EQ(anchors[0]["addr"], "7F92");
    EXPECT_EQ(anchors[0]["value"], "01");
    EXPECT_EQ(anchors[1]["addr"], "0000");
    EXPECT_EQ(anchors[1]["length"].toInteger(), qint64(image.size()));
    EXPECT_EQ(anchors[1]["sha256"].toString().toStdString(), sha256(image));
    EXPECT_EQ(anchors[2]["addr"], "7F92");
    EXPECT_EQ(anchors[2]["value"], "00");
    for (const QJsonObject& e : anchors)
        EXPECT_TRUE(e["ok"].toBool()) << testing::PrintToString(e);

    state = sim.state();
    EXPECT_EQ(state["cpucs"].toInt(), 0);
    EXPECT_EQ(state["image"].toObject()["bytes"].toInteger(), qint64(image.size()));
    EXPECT_EQ(state["image"].toObject()["sha256"].toString().toStdString(), sha256(image));
    EXPECT_TRUE(state["image"].toObject()["running"].toBool());

    ASSERT_TRUE(waitEnumerated(board)) << "the downloaded image did not enumerate";
    ASSERT_TRUE(writeBoardLeds(board, 0x77, 0x00));
    Bytes got;
    ASSERT_TRUE(bulkRead(board, ezusb::PIPE_IN, 8, got));
    EXPECT_EQ(got, (Bytes{0x00, 0x77}));
}

struct RefusedRow {
    const char* what;
    uint32_t code;
    uint32_t pipe;
    uint32_t outLength; // a bulk read's length, else 0
    Bytes out;          // a bulk write's data
};

TEST_F(LoopBoard, RequestsTheFirmwareCannotTakeFailAtOnce)
{
    const RefusedRow rows[] = {
        {"unknown control code", ezusb::ctlCode(0x800, ezusb::METHOD_BUFFERED), 0, 0, {}},
        {"bulk read of a pipe the image lacks", ezusb::IOCTL_BULK_READ, 3, 8, {}},
        {"bulk read of an OUT pipe", ezusb::IOCTL_BULK_READ, 1, 8, {}},
        {"bulk write of the IN pipe", ezusb::IOCTL_BULK_WRITE, 0, 0, {1, 2}},
        {"bulk write of a pipe the image lacks", ezusb::IOCTL_BULK_WRITE, 7, 0, {1, 2}},
        {"abort of a pipe the image lacks", ezusb::IOCTL_ABORT_PIPE, 3, 0, {}},
    };
    for (const RefusedRow& row : rows) {
        SCOPED_TRACE(row.what);
        const auto block = pipeBlock(row.pipe);
        Bytes buffer = row.outLength ? Bytes(row.outLength) : row.out;
        uint32_t returned = 0;
        const auto start = Clock::now();
        EXPECT_FALSE(device::ioControl(*board_, row.code, block.data(), 4, buffer.data(),
                                       uint32_t(buffer.size()), &returned));
        // Well short of the driver's one-second time-out.
        EXPECT_LT(secondsSince(start), 0.5);
    }
    // None of them disturbed the pipes.
    ASSERT_TRUE(writeBoardLeds(*board_, 0x5A, 0x00));
    Bytes got;
    ASSERT_TRUE(bulkRead(*board_, ezusb::PIPE_IN, 8, got));
    EXPECT_EQ(got, (Bytes{0x00, 0x5A}));
}

// The request log reads the same whichever board answered: each request's
// event has the fields the built-in board gives it.
TEST_F(CoreMode, EventsHaveTheBuiltInBoardsFields)
{
    auto run = [](SimBoard& sim, bool waitForImage) {
        Board board(sim);
        EXPECT_NE(BoardHandle(board), INVALID_HANDLE_VALUE);
        if (waitForImage) {
            EXPECT_TRUE(waitEnumerated(board));
        }
        const long before = sim.lastSeq();
        setBoardLeds(board, 0x24);
        writeBoardLeds(board, 0x10, 0x01);
        Bytes got;
        bulkRead(board, ezusb::PIPE_IN, 8, got);
        writeBoardText(board, "1Hallo");
        abortBoardRead(board);
        const auto block = pipeBlock(0);
        uint32_t returned = 0;
        device::ioControl(board, ezusb::ctlCode(0x800, ezusb::METHOD_BUFFERED), block.data(), 4,
                          nullptr, 0, &returned);
        bulkRead(board, 3, 8, got);
        std::vector<QJsonObject> events = sim.events(0, before);
        for (QJsonObject& e : events) {
            // What differs by nature: when, on which connection, and what
            // the firmware gave back.
            for (const char* key : {"seq", "t_us", "handle"})
                e.remove(key);
            if (e["op"] == "bulkread")
                e.remove("bytes");
        }
        return events;
    };
    SimBoard builtIn;
    const std::vector<QJsonObject> expected = run(builtIn, false);
    SimBoard core({0}, {"--firmware", HEX_IMAGE});
    const std::vector<QJsonObject> got = run(core, true);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], expected[i])
            << "event " << i << " (" << expected[i]["op"].toString().toStdString() << ")";
}

} // namespace

namespace {

// The daemon's strict mode, set for the span of one test.
class StrictChip {
public:
    explicit StrictChip(const char* value)
    {
        if (const char* old = std::getenv("EXPBORD_SIM_STRICT"))
            saved_ = old;
        ::setenv("EXPBORD_SIM_STRICT", value, 1);
    }
    ~StrictChip()
    {
        if (saved_)
            ::setenv("EXPBORD_SIM_STRICT", saved_->c_str(), 1);
        else
            ::unsetenv("EXPBORD_SIM_STRICT");
    }

private:
    std::optional<std::string> saved_;
};

// MOV DPTR,#1B40h; MOVX @DPTR,A; SJMP $: a store above the RAM.
const Bytes STORE_ABOVE_RAM = {0x90, 0x1B, 0x40, 0xF0, 0x80, 0xFE};

std::string writeStoreAboveRam(const testsupport::TempDir& dir)
{
    const std::string path = dir.file("store.bix");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(STORE_ABOVE_RAM.data()),
               std::streamsize(STORE_ABOVE_RAM.size()));
    return path;
}

} // namespace

TEST(ChipFaults, AreEventsWithTheirPlaceAndCountedInState)
{
    testsupport::TempDir dir("chipfault");
    const std::string image = writeStoreAboveRam(dir);
    StrictChip lenient("0");
    SimBoard sim({0}, {"--firmware", image});
    const auto fault = sim.waitForEvent(
        [](const QJsonObject& e) { return e["op"].toString() == "chipfault"; }, 5000);
    ASSERT_TRUE(fault);
    EXPECT_EQ((*fault)["rule"].toString(), "reserved-memory");
    EXPECT_EQ((*fault)["address"].toString(), "1B40");
    EXPECT_EQ((*fault)["pc"].toString(), "0003");
    EXPECT_GT((*fault)["cycle"].toInteger(), 0);
    // The loop goes on storing nothing; each place is logged once.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sim.events("chipfault").size(), 1u);
    EXPECT_EQ(sim.state()["chipfaults"].toInteger(), 1);
}

TEST(ChipFaults, FailAStrictRunWhenTheDaemonStops)
{
    testsupport::TempDir dir("chipfault");
    const std::string image = writeStoreAboveRam(dir);
    StrictChip strict("1");
    std::string reported;
    testsupport::setFailureReporter([&reported](const std::string& m) { reported += m; });
    {
        SimBoard sim({0}, {"--firmware", image});
        EXPECT_TRUE(testsupport::waitUntil(
            [&sim] { return sim.state()["chipfaults"].toInteger() > 0; }, 5000ms));
    }
    testsupport::setFailureReporter([](const std::string& m) { ADD_FAILURE() << m; });
    EXPECT_NE(reported.find("exit code 3"), std::string::npos) << reported;
}

// A board's device is there for the driver once its firmware has enumerated:
// while the chip is off the bus or being enumerated, an open fails as for a
// board that is absent (a board whose state said so before and after the
// open), and once configured it opens.
TEST_F(CoreMode, TheDevicePathIsServedOnlyOnceTheFirmwareHasEnumerated)
{
    SimBoard sim({0}, {"--firmware", HEX_IMAGE}, false);
    bool sawRefusal = false;
    const auto deadline = Clock::now() + ENUMERATION_DEADLINE;
    while (Clock::now() < deadline) {
        const QString before = sim.state()["usb"].toString();
        BoardHandle h = openBoard(sim.devicePath().c_str());
        const QString after = sim.state()["usb"].toString();
        if (h != INVALID_HANDLE_VALUE)
            closeBoard(h);
        if (before == "configured")
            break;
        if (after != "configured") {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "opened while " << after.toStdString();
            sawRefusal = true;
        }
    }
    EXPECT_TRUE(sawRefusal) << "the board enumerated before the first look";
    ASSERT_TRUE(sim.waitEnumerated());
    BoardHandle h = openBoard(sim.devicePath().c_str());
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    closeBoard(h);
}
