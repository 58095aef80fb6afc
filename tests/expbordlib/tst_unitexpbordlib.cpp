// The board library against the virtual board: what each operation sends or
// receives, as the board's event log records it, and how failures show.
#include "hexbytes.h"
#include "simboard.h"
#include "unitexpbordlib.h"

#include <QCryptographicHash>
#include <QJsonArray>

#include "printrows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using testsupport::SimBoard;

namespace {

using testsupport::PrintTo;

using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

// Test fixture: each test gets its own virtual board and one handle h opened on it. SetUp stops
// the test if that open fails. TearDown closes h unless the test has already set it to
// INVALID_HANDLE_VALUE. KilledDaemonGivesFailuresNotHangs does that after its own thread has
// called closeBoard on h.
class BoardLibrary : public testing::Test {
protected:
    void SetUp() override
    {
        h = openBoard(sim.devicePath().c_str());
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    void TearDown() override
    {
        if (h != INVALID_HANDLE_VALUE)
            closeBoard(h);
    }
    // Runs one command against the virtual board, such as "fail", "keys" or "unplug", and records
    // a failure showing the command's output if it exits non-zero.
    void ctl(const Args& args)
    {
        testsupport::CtlResult r = sim.ctl(args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    // Waits until the board has n reads pending.
    bool pendingReads(int n)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            if (sim.state()["pendingReads"].toInt() == n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    SimBoard sim;
    BoardHandle h = INVALID_HANDLE_VALUE;
};

// A key read on its own thread, as the player's key reader does it.
struct BackgroundRead {
    // Set once in the constructor and used only by the worker thread.
    BoardHandle handle;
    // Written last by the worker. The test thread polls it, and once it sees true, result, buffer
    // and count are already filled in.
    std::atomic<bool> done{false};
    bool result = false;
    uint8_t buffer[64] = {};
    // Byte count reported by readBoardKeys. The buffer holds 64 bytes, the largest block a read
    // delivers.
    uint32_t count = 0;
    std::thread thread;

    // Starts the read at once. The lambda captures this, so the object must stay where it is until
    // the destructor has joined the thread.
    explicit BackgroundRead(BoardHandle h) : handle(h)
    {
        thread = std::thread([this] {
            result = readBoardKeys(handle, buffer, count);
            done = true;
        });
    }
    // Whether the read ended within timeoutMs.
    bool waitDone(int timeoutMs = 3000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done;
    }
    // Joins the thread, so leaving the scope waits for readBoardKeys to return. Each test ends the
    // read first, by abort, queued keys, unplug or kill.
    ~BackgroundRead()
    {
        if (thread.joinable())
            thread.join();
    }
};

// Always writes to dir/image.bix and replaces any earlier content. makeFifo uses the same name.
std::string writeFile(const std::string& dir, const Bytes& content)
{
    std::string path = dir + "/image.bix";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    return path;
}

// Byte i is i*7+3 truncated to 8 bits. For example i=0 gives 03, i=1 gives 0A, and i=37 gives 262,
// which becomes 06. The content is not constant, so a hash comparison notices dropped, repeated or
// reordered bytes.
Bytes imageOf(size_t size)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(i * 7 + 3);
    return b;
}

// Uppercase hex SHA-256 of the bytes, the same form in which the board's event log and state
// report an image's hash.
QString sha256(const Bytes& b)
{
    return QCryptographicHash::hash(
               QByteArrayView(reinterpret_cast<const char*>(b.data()), qsizetype(b.size())),
               QCryptographicHash::Sha256)
        .toHex()
        .toUpper();
}

// ---------------------------------------------------------------- one request each

struct OperationCase {
    const char* name;
    // Board commands run before the call, for example {"fail","leds"} to make the next such
    // request fail.
    std::vector<Args> setup;
    std::function<bool(BoardHandle)> call;
    // The expected return value of call, which must also match the event's "ok" field.
    bool result;
    const char* op;
    // Extra event keys that must equal these values exactly. Keys not listed are not checked.
    std::map<QString, QJsonValue> fields;
};

class Operation : public BoardLibrary, public testing::WithParamInterface<OperationCase> {};

TEST_P(Operation, SendsOneRequestWithTheseBytes)
{
    const OperationCase& c = GetParam();
    for (const Args& a : c.setup)
        ctl(a);
    // Events are read only after this sequence number, so the SetUp open and the setup commands do
    // not count.
    long before = sim.lastSeq();
    EXPECT_EQ(c.call(h), c.result);
    std::vector<QJsonObject> events = sim.events(0, before);
    // Exactly one event, so each library call maps to a single device request with no retries or
    // extra round trips.
    ASSERT_EQ(events.size(), 1u) << "one device call per operation";
    const QJsonObject& e = events[0];
    EXPECT_EQ(e["op"].toString(), c.op);
    // The logged ok must match the result, so a false return comes from the board's refusal and
    // not from the library giving up before sending.
    EXPECT_EQ(e["ok"].toBool(), c.result);
    for (const auto& [key, value] : c.fields)
        EXPECT_EQ(e[key], value) << key.toStdString();
}

// setBoardLeds sends its pattern byte unchanged. writeBoardLeds(h, 0x0F, 0xA0) sends A0 then 0F on
// pipe 1, so its second argument goes first. setBoardReset writes one byte at 7F92, the byte the
// board reports as cpucs. writeBoardText sends the string's bytes as they are: E9 stays one byte,
// and the log decodes it as é.
INSTANTIATE_TEST_SUITE_P(
    Table, Operation,
    testing::Values(
        OperationCase{"setBoardLeds",
                      {},
                      [](BoardHandle h) { return setBoardLeds(h, 0x5A); },
                      true,
                      "leds",
                      {{"pattern", "5A"}}},
        OperationCase{"setBoardLedsFails",
                      {{"fail", "leds"}},
                      [](BoardHandle h) { return setBoardLeds(h, 0xFF); },
                      false,
                      "leds",
                      {{"pattern", "FF"}}},
        OperationCase{"writeBoardLeds",
                      {},
                      [](BoardHandle h) { return writeBoardLeds(h, 0x0F, 0xA0); },
                      true,
                      "bulkwrite",
                      {{"pipe", 1}, {"bytes", "A00F"}}},
        OperationCase{"writeBoardLedsFails",
                      {{"fail", "bulkwrite"}},
                      [](BoardHandle h) { return writeBoardLeds(h, 0x01, 0x80); },
                      false,
                      "bulkwrite",
                      {{"pipe", 1}, {"bytes", "8001"}}},
        OperationCase{"setBoardResetHold",
                      {},
                      [](BoardHandle h) { return setBoardReset(h, 1); },
                      true,
                      "anchor",
                      {{"addr", "7F92"}, {"length", 1}, {"value", "01"}}},
        OperationCase{"setBoardResetRun",
                      {},
                      [](BoardHandle h) { return setBoardReset(h, 0); },
                      true,
                      "anchor",
                      {{"addr", "7F92"}, {"length", 1}, {"value", "00"}}},
        OperationCase{"writeBoardText",
                      {},
                      [](BoardHandle h) { return writeBoardText(h, "0Song.mp3"); },
                      true,
                      "write",
                      {{"bytes", "30536F6E672E6D7033"}, {"text", "0Song.mp3"}}},
        OperationCase{"writeBoardTextLatin1",
                      {},
                      [](BoardHandle h) { return writeBoardText(h, "2caf\xE9"); },
                      true,
                      "write",
                      {{"bytes", "32636166E9"}, {"text", QString::fromUtf8("2caf\xC3\xA9")}}},
        OperationCase{"writeBoardTextEmpty",
                      {},
                      [](BoardHandle h) { return writeBoardText(h, ""); },
                      true,
                      "write",
                      {{"bytes", ""}, {"text", ""}}},
        OperationCase{"writeBoardTextFails",
                      {{"fail", "text"}},
                      [](BoardHandle h) { return writeBoardText(h, "1"); },
                      false,
                      "write",
                      {{"bytes", "31"}}},
        OperationCase{"abortBoardRead",
                      {},
                      [](BoardHandle h) { return abortBoardRead(h); },
                      true,
                      "abort",
                      {{"pipe", 0}}},
        OperationCase{"abortBoardReadFails",
                      {{"fail", "abort"}},
                      [](BoardHandle h) { return abortBoardRead(h); },
                      false,
                      "abort",
                      {{"pipe", 0}}},
        OperationCase{"readBoardControls",
                      {{"controls", "01", "02", "03", "04", "05", "06", "07", "08"}},
                      [](BoardHandle h) {
                          uint8_t keys[3];
                          int8_t shuttle;
                          uint8_t l, r, k6, k7;
                          // Only the request recorded in the log is checked here. The Controls
                          // suite checks the decoded outputs.
                          return readBoardControls(h, keys, shuttle, l, r, k6, k7);
                      },
                      true,
                      "bulkread",
                      {{"pipe", 0}, {"bytes", "0102030405060708"}}},
        OperationCase{"readBoardKeys",
                      {{"keys", "F0", "1C"}},
                      [](BoardHandle h) {
                          uint8_t buffer[64];
                          uint32_t count = 0;
                          // Two queued bytes (F0 1C), so true here means the whole block arrived
                          // in one read.
                          return readBoardKeys(h, buffer, count) && count == 2;
                      },
                      true,
                      "read",
                      {{"bytes", "F01C"}, {"length", 64}}},
        OperationCase{"readBoardKeysFails",
                      {{"keys", "1C"}, {"fail", "read"}},
                      [](BoardHandle h) {
                          uint8_t buffer[64];
                          uint32_t count = 0;
                          // With reads set to fail, the queued key is not delivered, and the event
                          // carries no bytes.
                          return readBoardKeys(h, buffer, count);
                      },
                      false,
                      "read",
                      {{"bytes", ""}}},
        OperationCase{
            "closeBoard", {}, [](BoardHandle h) { return closeBoard(h); }, true, "close", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardLibrary, OpenBoardIsOneOpenRequest)
{
    // A second open on the same device must succeed while h is still open and must log exactly one
    // "open" event.
    long before = sim.lastSeq();
    BoardHandle second = openBoard(sim.devicePath().c_str());
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    auto events = sim.events(0, before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["op"], "open");
    EXPECT_TRUE(events[0]["ok"].toBool());
    closeBoard(second);

    // Makes the board refuse the next opens, so openBoard must pass on the refusal as
    // INVALID_HANDLE_VALUE.
    ctl({"fail", "open"});
    EXPECT_EQ(openBoard(sim.devicePath().c_str()), INVALID_HANDLE_VALUE);
    for (const char* bad : {"", "ezusb-0", "\\\\.\\", "\\\\.\\ezusb-9", "\\\\.\\..",
                            "\\\\.\\a/ezusb-0", "//./ezusb-0"})
        EXPECT_EQ(openBoard(bad), INVALID_HANDLE_VALUE) << bad;
    EXPECT_EQ(openBoard(nullptr), INVALID_HANDLE_VALUE);
}

// ---------------------------------------------------------------- firmware

TEST_F(BoardLibrary, DownloadFirmwareHoldsWritesReleases)
{
    Bytes image = imageOf(300);
    std::string path = writeFile(sim.dir(), image);
    long before = sim.lastSeq();
    // 300 bytes is small enough to go in one transfer. The three anchor events checked next are
    // the hold (7F92 set to 01), the whole image at 0000, and the release (7F92 set to 00).
    EXPECT_TRUE(downloadFirmware(h, path.c_str()));
    std::vector<QJsonObject> anchors = sim.events("anchor", 0, before);
    ASSERT_EQ(anchors.size(), 3u);
    EXPECT_EQ(anchors[0]["addr"], "7F92");
    EXPECT_EQ(anchors[0]["value"], "01");
    EXPECT_EQ(anchors[1]["addr"], "0000");
    EXPECT_EQ(anchors[1]["length"], 300);
    EXPECT_EQ(anchors[1]["sha256"], sha256(image));
    EXPECT_EQ(anchors[2]["addr"], "7F92");
    EXPECT_EQ(anchors[2]["value"], "00");
    // No request besides the three anchors, so the download neither reads back nor verifies the
    // image.
    EXPECT_EQ(sim.events(0, before).size(), 3u) << "nothing but the three anchors";
    // After the release the board reports cpucs 0 and a running image whose size and hash match
    // the file.
    QJsonObject s = sim.state();
    EXPECT_EQ(s["cpucs"].toInt(), 0);
    EXPECT_EQ(s["image"].toObject()["bytes"].toInt(), 300);
    EXPECT_EQ(s["image"].toObject()["sha256"], sha256(image));
    EXPECT_TRUE(s["image"].toObject()["running"].toBool());
    // The same handle still works after the restart, without reopening.
    EXPECT_TRUE(setBoardLeds(h, 1)) << "the handle outlives the restart";
}

struct DownloadCase {
    const char* name;
    // Without a value, the test points at a missing.bix that is never created.
    std::optional<size_t> fileSize; // none: the file does not exist
    Args fault;
    bool result;
    // Both the total events and the anchor events must equal this, since a download sends anchors
    // and nothing else.
    size_t anchors; // requests that reached the board
    int cpucs;
    int imageBytes;
};

class Download : public BoardLibrary, public testing::WithParamInterface<DownloadCase> {};

TEST_P(Download, BoardStateAfterwards)
{
    const DownloadCase& c = GetParam();
    // Default path for the missingFile case. When fileSize is set, writeFile replaces it with
    // image.bix.
    std::string path = sim.dir() + "/missing.bix";
    if (c.fileSize)
        path = writeFile(sim.dir(), imageOf(*c.fileSize));
    if (!c.fault.empty())
        ctl(c.fault);
    long before = sim.lastSeq();
    EXPECT_EQ(downloadFirmware(h, path.c_str()), c.result);
    EXPECT_EQ(sim.events(0, before).size(), c.anchors);
    EXPECT_EQ(sim.events("anchor", 0, before).size(), c.anchors);
    QJsonObject s = sim.state();
    EXPECT_EQ(s["cpucs"].toInt(), c.cpucs);
    EXPECT_EQ(s["image"].toObject()["bytes"].toInt(), c.imageBytes);
}

// "--after N" lets N anchors through and fails the next one. For transferFails, the hold succeeds
// and the transfer fails, so the board is left held with cpucs 1 and no image. For releaseFails,
// 100 bytes are loaded but cpucs stays 1. An image of 0x1B41 bytes is refused by the board after
// the hold (2 requests). An image of 0x1B40 bytes fits exactly. A missing or empty file sends no
// request.
INSTANTIATE_TEST_SUITE_P(
    Table, Download,
    testing::Values(
        DownloadCase{"missingFile", std::nullopt, {}, false, 0, 0, 0},
        DownloadCase{"emptyFile", 0, {}, false, 0, 0, 0},
        DownloadCase{"holdFails", 100, {"fail", "anchor"}, false, 1, 0, 0},
        DownloadCase{"transferFails", 100, {"fail", "anchor", "--after", "1"}, false, 2, 1, 0},
        DownloadCase{"releaseFails", 100, {"fail", "anchor", "--after", "2"}, false, 3, 1, 100},
        DownloadCase{"imageOutsideMemory", 0x1B41, {}, false, 2, 1, 0},
        DownloadCase{"imageFillsMemory", 0x1B40, {}, true, 3, 0, 0x1B40},
        DownloadCase{"oneByte", 1, {}, true, 3, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// What a dialog or a shell can name besides a file: each fails at once,
// before any request reaches the board.
struct SpecialFileCase {
    const char* name;
    // Builds the path to download from the board's folder and its own ezusb-0 socket. It returns
    // an empty string when it cannot create the file, which the test rejects up front.
    std::function<std::string(const std::string& dir, const std::string& socket)> make;
};

// Lets gtest print a case by its name rather than dumping the std::function's bytes.
void PrintTo(const SpecialFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class DownloadSpecialFile : public BoardLibrary,
                            public testing::WithParamInterface<SpecialFileCase> {};

TEST_P(DownloadSpecialFile, FailsAtOnceAndTouchesNoBoard)
{
    const std::string path = GetParam().make(sim.dir(), sim.dir() + "/ezusb-0");
    ASSERT_FALSE(path.empty());
    long before = sim.lastSeq();
    // Runs the download on another thread so that a blocking open or read shows up as a test
    // failure instead of a stuck run.
    auto call = std::async(std::launch::async, [&] { return downloadFirmware(h, path.c_str()); });
    if (call.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        // A reader blocked on a FIFO is let go by a writer; the test has failed.
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        ADD_FAILURE() << "downloadFirmware blocks on " << GetParam().name;
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_FALSE(call.get());
    // A null path must also fail, and the sequence check below covers it as well.
    EXPECT_FALSE(downloadFirmware(h, nullptr));
    // An unchanged sequence number means neither call sent any request to the board.
    EXPECT_EQ(sim.lastSeq(), before);
}

std::string makeFifo(const std::string& dir)
{
    std::string path = dir + "/image.bix";
    // Mode 0600, in the same folder as the board's sockets. It returns an empty string if mkfifo
    // fails, for example because the name already exists.
    return ::mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DownloadSpecialFile,
    testing::Values(SpecialFileCase{"directory",
                                    [](const std::string& dir, const std::string&) { return dir; }},
                    SpecialFileCase{"fifo", [](const std::string& dir,
                                               const std::string&) { return makeFifo(dir); }},
                    SpecialFileCase{"linkToFifo",
                                    [](const std::string& dir, const std::string&) {
                                        std::string link = dir + "/link.bix";
                                        std::string fifo = makeFifo(dir);
                                        // A link to a FIFO, so the file-type check must look at
                                        // what the link points to. Empty if either the FIFO or the
                                        // link cannot be made.
                                        return !fifo.empty() &&
                                                       ::symlink(fifo.c_str(), link.c_str()) == 0
                                                   ? link
                                                   : std::string();
                                    }},
                    SpecialFileCase{"socket", [](const std::string&,
                                                 const std::string& socket) { return socket; }},
                    SpecialFileCase{"characterDevice",
                                    [](const std::string&, const std::string&) {
                                        // A character device whose reads never reach end of file.
                                        return std::string("/dev/zero");
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- control report

struct ControlsCase {
    const char* name;
    Args setup;
    bool result;
    // Expected keys[0..2] after the call. For failing cases this is the 0xEE sentinel.
    Bytes keys;
    int shuttle;
    int left, right, key6, key7;
};

class Controls : public BoardLibrary, public testing::WithParamInterface<ControlsCase> {};

TEST_P(Controls, ReportToOutputs)
{
    const ControlsCase& c = GetParam();
    ctl(c.setup);
    // Sentinels: a failed read must leave every output as it was.
    uint8_t keys[3] = {0xEE, 0xEE, 0xEE};
    int8_t shuttle = 99;
    uint8_t left = 0xEE, right = 0xEE, key6 = 0xEE, key7 = 0xEE;
    EXPECT_EQ(readBoardControls(h, keys, shuttle, left, right, key6, key7), c.result);
    EXPECT_EQ(Bytes(keys, keys + 3), c.keys);
    EXPECT_EQ(shuttle, c.shuttle);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(right, c.right);
    EXPECT_EQ(key6, c.key6);
    EXPECT_EQ(key7, c.key7);
}

// The report's eight bytes go to keys[0..2], shuttle, left, right, key6 and key7 in that order.
// Only shuttle is signed: F5 becomes -11 there but 245 for left and right, 7F becomes 127, and 80
// becomes -128. shuttleMost passes all eight bytes as one hex argument. A report shorter than
// eight bytes fails and leaves the sentinels untouched.
INSTANTIATE_TEST_SUITE_P(
    Table, Controls,
    testing::Values(
        ControlsCase{"full",
                     {"controls", "11", "22", "33", "F5", "F5", "F5", "66", "77"},
                     true,
                     {0x11, 0x22, 0x33},
                     -11,
                     245,
                     245,
                     0x66,
                     0x77},
        ControlsCase{"extremes",
                     {"controls", "00", "FF", "80", "7F", "00", "FF", "80", "01"},
                     true,
                     {0x00, 0xFF, 0x80},
                     127,
                     0,
                     255,
                     0x80,
                     0x01},
        ControlsCase{
            "shuttleMost", {"controls", "0000008000000000"}, true, {0, 0, 0}, -128, 0, 0, 0, 0},
        ControlsCase{"shortReport",
                     {"controls", "11", "22", "33", "F5", "F5", "F5", "66"},
                     false,
                     {0xEE, 0xEE, 0xEE},
                     99,
                     0xEE,
                     0xEE,
                     0xEE,
                     0xEE},
        ControlsCase{
            "emptyReport", {"controls"}, false, {0xEE, 0xEE, 0xEE}, 99, 0xEE, 0xEE, 0xEE, 0xEE},
        ControlsCase{"requestFails",
                     {"fail", "bulkread"},
                     false,
                     {0xEE, 0xEE, 0xEE},
                     99,
                     0xEE,
                     0xEE,
                     0xEE,
                     0xEE}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- handles and reads

TEST_F(BoardLibrary, TwoHandlesAtOnce)
{
    BoardHandle second = openBoard(sim.devicePath().c_str());
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    // Each open gets its own handle, and the board counts two open connections.
    EXPECT_NE(second, h);
    EXPECT_EQ(sim.state()["openHandles"].toInt(), 2);
    long before = sim.lastSeq();
    EXPECT_TRUE(setBoardLeds(h, 0x01));
    EXPECT_TRUE(writeBoardText(second, "0x"));
    auto events = sim.events(0, before);
    ASSERT_EQ(events.size(), 2u);
    // The two events carry different handle fields, so each BoardHandle is its own connection to
    // the board.
    EXPECT_NE(events[0]["handle"], events[1]["handle"]) << "one connection per handle";
    EXPECT_TRUE(closeBoard(second));
    EXPECT_EQ(sim.state()["openHandles"].toInt(), 1);
    // Once closed, the second handle fails, while h goes on working.
    EXPECT_FALSE(setBoardLeds(second, 0x02)) << "a closed handle is gone";
    EXPECT_TRUE(setBoardLeds(h, 0x03));
}

TEST_F(BoardLibrary, AbortOnOtherHandleEndsPendingRead)
{
    // A separate handle for the read, as the key reader thread uses, so the abort can be sent on h
    // while the read blocks.
    BoardHandle reader = openBoard(sim.devicePath().c_str());
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    {
        BackgroundRead read(reader);
        ASSERT_TRUE(pendingReads(1));
        // The GUI thread's requests go through meanwhile.
        EXPECT_TRUE(setBoardLeds(h, 0xFF));
        EXPECT_TRUE(writeBoardText(h, "2abc"));
        EXPECT_FALSE(read.done);
        // An abort sent on h ends the read pending on reader, and that read returns false.
        EXPECT_TRUE(abortBoardRead(h));
        ASSERT_TRUE(read.waitDone()) << "the abort must end the read";
        EXPECT_FALSE(read.result);
    }
    EXPECT_EQ(sim.state()["pendingReads"].toInt(), 0);
    // The reader's handle stays usable.
    ctl({"keys", "29"});
    uint8_t buffer[64];
    uint32_t count = 0;
    EXPECT_TRUE(readBoardKeys(reader, buffer, count));
    EXPECT_EQ(count, 1u);
    closeBoard(reader);
}

TEST_F(BoardLibrary, ReadWaitsForKeys)
{
    BackgroundRead read(h);
    ASSERT_TRUE(pendingReads(1));
    EXPECT_FALSE(read.done);
    // Keys queued after the read is pending finish that read with exactly these bytes.
    ctl({"keys", "E0", "5A"});
    ASSERT_TRUE(read.waitDone());
    EXPECT_TRUE(read.result);
    EXPECT_EQ(Bytes(read.buffer, read.buffer + read.count), (Bytes{0xE0, 0x5A}));
}

TEST_F(BoardLibrary, ZeroByteBlockIsASuccessfulRead)
{
    ctl({"keys"});
    uint8_t buffer[64];
    // Starts at 99 so the check shows that a zero-byte block sets count to 0 and still counts as
    // success.
    uint32_t count = 99;
    EXPECT_TRUE(readBoardKeys(h, buffer, count));
    EXPECT_EQ(count, 0u);
}

TEST_F(BoardLibrary, SixtyFourByteBlockArrivesWhole)
{
    Args keys = {"keys"};
    Bytes expected;
    for (int i = 0; i < 64; ++i) {
        // C0 XOR i for i from 0 to 63 gives the distinct bytes C0 to FF, so a lost or repeated
        // byte would show.
        expected.push_back(uint8_t(0xC0 ^ i));
        keys.push_back(testsupport::hexByte(expected.back()));
    }
    ctl(keys);
    // A second block is queued right behind the first, so merged or split blocks would change both
    // reads.
    ctl({"keys", "01"});
    uint8_t buffer[64];
    uint32_t count = 0;
    ASSERT_TRUE(readBoardKeys(h, buffer, count));
    EXPECT_EQ(Bytes(buffer, buffer + count), expected);
    ASSERT_TRUE(readBoardKeys(h, buffer, count));
    EXPECT_EQ(count, 1u) << "the next block is a read of its own";
}

TEST_F(BoardLibrary, UnplugEndsPendingReadAndHandle)
{
    {
        BackgroundRead read(h);
        ASSERT_TRUE(pendingReads(1));
        // Unplugging ends the pending read with false and leaves h failing afterwards.
        ctl({"unplug"});
        ASSERT_TRUE(read.waitDone());
        EXPECT_FALSE(read.result);
    }
    EXPECT_FALSE(setBoardLeds(h, 0x01));
    // While the board is unplugged, a new open fails too.
    EXPECT_EQ(openBoard(sim.devicePath().c_str()), INVALID_HANDLE_VALUE);
    ctl({"plug"});
    // After plugging the board back in, the old handle stays dead. Only a new open reaches the
    // board again.
    EXPECT_FALSE(setBoardLeds(h, 0x01)) << "the handle named the device that went away";
    BoardHandle fresh = openBoard(sim.devicePath().c_str());
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(setBoardLeds(fresh, 0x02));
    EXPECT_EQ(sim.state()["leds"].toString(), "02");
    closeBoard(fresh);
}

// ---------------------------------------------------------------- no board

TEST_F(BoardLibrary, InvalidHandleFailsEverywhere)
{
    std::string image = writeFile(sim.dir(), imageOf(10));
    long before = sim.lastSeq();
    BoardHandle none = INVALID_HANDLE_VALUE;
    uint8_t buffer[64];
    uint32_t count = 0;
    uint8_t keys[3] = {0xEE, 0xEE, 0xEE};
    int8_t shuttle = 5;
    // Sentinels to show that failing calls leave their outputs as they were.
    uint8_t l = 1, r = 2, k6 = 3, k7 = 4;
    EXPECT_FALSE(setBoardReset(none, 1));
    EXPECT_FALSE(downloadFirmware(none, image.c_str()));
    EXPECT_FALSE(writeBoardText(none, "0x"));
    EXPECT_FALSE(setBoardLeds(none, 0xFF));
    EXPECT_FALSE(readBoardKeys(none, buffer, count));
    EXPECT_FALSE(abortBoardRead(none));
    EXPECT_FALSE(readBoardControls(none, keys, shuttle, l, r, k6, k7));
    EXPECT_EQ(shuttle, 5);
    EXPECT_EQ(keys[0], 0xEE);
    EXPECT_FALSE(writeBoardLeds(none, 1, 2));
    EXPECT_FALSE(closeBoard(none));
    // Closing an invalid handle twice fails both times.
    EXPECT_FALSE(closeBoard(none)) << "closing it again is as harmless";
    // Nothing reached the board: each function rejects an invalid handle before sending any
    // request.
    EXPECT_EQ(sim.lastSeq(), before) << "nothing reaches the board";
    EXPECT_TRUE(setBoardLeds(h, 0x01)) << "and real handles are unaffected";
}

TEST_F(BoardLibrary, KilledDaemonGivesFailuresNotHangs)
{
    std::string image = writeFile(sim.dir(), imageOf(10));
    BoardHandle second = openBoard(sim.devicePath().c_str());
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    {
        BackgroundRead read(second);
        ASSERT_TRUE(pendingReads(1));
        // Ends the board's server process while a read is pending on the second handle.
        sim.kill();
        ASSERT_TRUE(read.waitDone()) << "a read pending on a vanished board must end";
        EXPECT_FALSE(read.result);
    }
    // Run the calls on a thread so a hang shows as a failure, not a stuck test.
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::thread calls([&] {
        uint8_t buffer[64], keys[3];
        uint32_t count = 0;
        int8_t shuttle;
        uint8_t l, r, k6, k7;
        failures += !setBoardLeds(h, 1);
        failures += !writeBoardText(h, "0gone");
        failures += !writeBoardLeds(h, 1, 2);
        failures += !abortBoardRead(h);
        failures += !readBoardControls(h, keys, shuttle, l, r, k6, k7);
        failures += !readBoardKeys(h, buffer, count);
        failures += !downloadFirmware(h, image.c_str());
        failures += !closeBoard(h);
        failures += openBoard(sim.devicePath().c_str()) == INVALID_HANDLE_VALUE;
        done = true;
    });
    // Waits up to 5 s. A call that blocks on the vanished board keeps done false until then.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done) {
        // The thread cannot be joined or abandoned safely; end the run loudly.
        std::fprintf(stderr, "a call hangs on a board whose daemon is gone\n");
        std::abort();
    }
    calls.join();
    EXPECT_EQ(failures, 9);
    // h was already closed inside the thread, so TearDown must not close it again.
    h = INVALID_HANDLE_VALUE;
    closeBoard(second);
}

} // namespace
