// The board model on its own: memory, CPUCS and image, reports, key queue,
// request checks, faults, unplugging and the event log.
#include "boardmodel.h"
#include "ezusb.h"

#include "printrows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace boardsim;

namespace {

using testsupport::PrintTo;

using Bytes = std::vector<uint8_t>;

// Packs v as four bytes, least significant first, the way the pipe-number blocks of the bulk and
// abort requests are built; le32(1) gives {01,00,00,00}.
Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Packs an anchor download address as two bytes, low byte first; addressBlock(0x7F92) gives {0x92,
// 0x7F}.
Bytes addressBlock(uint16_t address)
{
    return {uint8_t(address), uint8_t(address >> 8)};
}

// A model with one open handle (1) and a clock the test sets.
struct Board {
    // Declared before model so it is initialized first; the clock below reads it, and every logged
    // t_us is whatever a test last stored here.
    int64_t now = 0;
    // The clock reads this Board's now through the captured this pointer, so a test moves time
    // just by assigning now.
    BoardModel model{[this] { return now; }};
    // Opening handle 1 here is logged as event 1, which is why the first event a test causes is
    // seq 2.
    Board() { model.open(1); }

    // Sends an anchor download of data to address; the output length passed equals the data size.
    wire::Reply anchor(uint16_t address, const Bytes& data, int handle = 1)
    {
        return model.ioControl(handle, ezusb::IOCTL_ANCHOR_DOWNLOAD, addressBlock(address),
                               uint32_t(data.size()), data);
    }
    wire::Reply leds(uint8_t pattern, int handle = 1)
    {
        return model.ioControl(handle, ezusb::IOCTL_SET_LEDS, {pattern}, 0, {});
    }
    // Reads the control report from PIPE_IN; the default of 8 bytes is the longest report
    // setControlReport accepts.
    wire::Reply bulkRead(uint32_t outLength = 8, int handle = 1)
    {
        return model.ioControl(handle, ezusb::IOCTL_BULK_READ, le32(ezusb::PIPE_IN), outLength, {});
    }
    wire::Reply abort(uint32_t pipe, int handle = 1)
    {
        return model.ioControl(handle, ezusb::IOCTL_ABORT_PIPE, le32(pipe), 0, {});
    }
    // Renders only the newest event, so it shows the effect of the last call a test made.
    std::string lastEvent() const { return eventJson(model.events().back()); }
};

// Collects what a read returned.
struct ReadResult {
    bool done = false;
    bool ok = false;
    Bytes bytes;
    // The callback writes through this, so a ReadResult must outlive any read still pending with
    // it; a read that completes at once sets done before read() returns.
    BoardModel::ReadDone callback()
    {
        return [this](bool k, const Bytes& b) {
            done = true;
            ok = k;
            bytes = b;
        };
    }
};

// ---------------------------------------------------------------- memory

struct AnchorCase {
    const char* name;
    uint16_t address;
    size_t length;
    bool ok;
};

class AnchorBounds : public testing::TestWithParam<AnchorCase> {};

// Each row writes length bytes of 0x5A at address and expects success only when the whole span
// lies in one memory area.
TEST_P(AnchorBounds, WritesOnlyInsideBoardMemory)
{
    const AnchorCase& c = GetParam();
    Board b;
    Bytes data(c.length, 0x5A);
    // Only the first byte is checked: after a success it reads 0x5A, and after a refusal it still
    // holds its start value of zero.
    EXPECT_EQ(b.anchor(c.address, data).ok, c.ok);
    // A refused download writes nothing, not even the part that would fit.
    EXPECT_EQ(b.model.peek(c.address), c.ok ? 0x5A : 0x00);
}

// RAM spans 0x0000 to 0x1B3F (0x1B40 bytes) and the registers 0x7B40 to 0x7FFF (0x4C0 bytes). A
// span that ends one byte past an area or crosses the gap fails: acrossGap runs from 0x1B30 to
// 0x7B4F and touches both areas, and pastRegisters would reach 0x8000.
INSTANTIATE_TEST_SUITE_P(Table, AnchorBounds,
                         testing::Values(AnchorCase{"ramFirst", 0x0000, 1, true},
                                         AnchorCase{"ramLast", 0x1B3F, 1, true},
                                         AnchorCase{"ramWhole", 0x0000, 0x1B40, true},
                                         AnchorCase{"ramOneTooMany", 0x0000, 0x1B41, false},
                                         AnchorCase{"pastRam", 0x1B40, 1, false},
                                         AnchorCase{"beforeRegisters", 0x7B3F, 1, false},
                                         AnchorCase{"acrossGap", 0x1B30, 0x7B50 - 0x1B30, false},
                                         AnchorCase{"registersFirst", 0x7B40, 1, true},
                                         AnchorCase{"registersWhole", 0x7B40, 0x4C0, true},
                                         AnchorCase{"registersLast", 0x7FFF, 1, true},
                                         AnchorCase{"pastRegisters", 0x7FFF, 2, false},
                                         AnchorCase{"above32k", 0x8000, 1, false},
                                         AnchorCase{"topOfSpace", 0xFFFF, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The address block must be exactly two bytes; empty, one-byte and three-byte blocks are all
// refused.
TEST(BoardModel, AnchorNeedsTwoByteAddressBlock)
{
    Board b;
    // Each refused request carries a one-byte payload of 0x77; none of it may reach memory.
    for (Bytes block : {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x00, 0x00}}) {
        EXPECT_FALSE(b.model.ioControl(1, ezusb::IOCTL_ANCHOR_DOWNLOAD, block, 1, {0x77}).ok)
            << block.size();
    }
    // A refused block would have written 0x77 at address 0 if the model had taken the low byte as
    // the address.
    EXPECT_EQ(b.model.peek(0), 0);
}

// ---------------------------------------------------------------- CPUCS and image

struct Write {
    uint16_t address;
    Bytes data;
};

// writes are anchor downloads in order; cpucs, imageBytes and running are the state expected once
// they are all done.
struct CpuCase {
    const char* name;
    std::vector<Write> writes;
    uint8_t cpucs;
    size_t imageBytes;
    bool running;
};

class Cpucs : public testing::TestWithParam<CpuCase> {};

// Replays the writes, then compares CPUCS, the image size, whether it runs, and the image hash.
TEST_P(Cpucs, TracksResetAndImage)
{
    const CpuCase& c = GetParam();
    Board b;
    EXPECT_EQ(b.model.cpucs(), 0) << "a board starts running";
    // Holds the last data written at address 0 while the 8051 was held; in these rows the image is
    // exactly that data, so its hash is the expected one.
    Bytes lastAtZero;
    for (const Write& w : c.writes) {
        ASSERT_TRUE(b.anchor(w.address, w.data).ok);
        // heldInReset is read after the write, so a write that itself sets CPUCS is judged by the
        // state it leaves.
        if (w.address == 0 && b.model.heldInReset())
            lastAtZero = w.data;
    }
    EXPECT_EQ(b.model.cpucs(), c.cpucs);
    EXPECT_EQ(b.model.imageBytes(), c.imageBytes);
    EXPECT_EQ(b.model.imageRunning(), c.running);
    // Without an image the hash is the empty string, not the hash of zero bytes.
    if (c.imageBytes)
        EXPECT_EQ(b.model.imageSha256(), sha256Hex(lastAtZero.data(), lastAtZero.size()));
    else
        EXPECT_EQ(b.model.imageSha256(), "");
}

// Two images of different sizes, so secondImageReplaces can tell by imageBytes which one is kept.
const Bytes image(100, 0xC3);
const Bytes image2 = {0x02, 0x00, 0x10};

// Writing 1 to 0x7F92 holds the 8051 and writing 0 releases it. An image is counted only when it
// is loaded at 0x0000 while held, and it runs only after the release. Holding again keeps its size
// but stops it, and a new load at 0 starts a new image: 3 bytes replace 100. In registerBlock the
// middle byte of the three written from 0x7F91 lands on 0x7F92.
INSTANTIATE_TEST_SUITE_P(
    Table, Cpucs,
    testing::Values(
        CpuCase{"download", {{0x7F92, {1}}, {0, image}, {0x7F92, {0}}}, 0, 100, true},
        CpuCase{"heldAfterTransfer", {{0x7F92, {1}}, {0, image}}, 1, 100, false},
        CpuCase{"writtenWhileRunning", {{0, image}}, 0, 0, false},
        CpuCase{"notAtZero", {{0x7F92, {1}}, {0x0100, image}, {0x7F92, {0}}}, 0, 0, false},
        CpuCase{"secondImageReplaces",
                {{0x7F92, {1}}, {0, image}, {0x7F92, {0}}, {0x7F92, {1}}, {0, image2}},
                1,
                3,
                false},
        CpuCase{"holdAgainStopsIt",
                {{0x7F92, {1}}, {0, image}, {0x7F92, {0}}, {0x7F92, {1}}},
                1,
                100,
                false},
        CpuCase{"releaseWithoutImage", {{0x7F92, {1}}, {0x7F92, {0}}}, 0, 0, false},
        // CPUCS inside a larger register write counts as well.
        CpuCase{"registerBlock", {{0x7F91, {0xAA, 0x01, 0xBB}}, {0, image2}}, 1, 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An Intel HEX image comes as records with gaps between them: everything
// loaded after the start at 0x0000 until the release is the image, gaps
// included, and nothing written once it runs.
TEST(BoardModel, RecordsAfterTheStartWithGapsBetweenThemAreTheImage)
{
    Board b;
    ASSERT_TRUE(b.anchor(0x7F92, {1}).ok);
    // The image starts here; a first record at any other address would give no image, as notAtZero
    // shows.
    ASSERT_TRUE(b.anchor(0x0000, {0x02, 0x01, 0x00}).ok);
    // Ends at 0x103, so the extent becomes 0x104 bytes, with the gap from 0x003 to 0x0FF counted
    // in.
    ASSERT_TRUE(b.anchor(0x0100, {0x80, 0xFE, 0x22, 0x00}).ok);
    ASSERT_TRUE(b.anchor(0x000B, {0x32}).ok); // inside: the extent stays
    ASSERT_TRUE(b.anchor(0x7F92, {0}).ok);
    ASSERT_TRUE(b.anchor(0x0200, {0x55}).ok); // while it runs
    // 0x100 plus the four bytes of the second record; neither the write at 0x000B nor the one at
    // 0x0200 changes it.
    EXPECT_EQ(b.model.imageBytes(), 0x104u);
    EXPECT_TRUE(b.model.imageRunning());
    Bytes memory;
    // The hash covers memory over the whole extent, so the gap's zeros and the later byte at
    // 0x000B are part of it.
    for (uint16_t a = 0; a < 0x104; ++a)
        memory.push_back(b.model.peek(a));
    EXPECT_EQ(b.model.imageSha256(), sha256Hex(memory.data(), memory.size()));
}

// ---------------------------------------------------------------- 8051 held in reset

struct HeldCase {
    const char* name;
    // The callback both sends the request and checks its visible effect.
    std::function<bool(Board&)> request; // true when it succeeded
    bool whileHeld;
};

class HeldInReset : public testing::TestWithParam<HeldCase> {};

// What the firmware serves fails while CPUCS holds the 8051; the driver's own
// requests and the USB core's anchor download go on. The same request works
// again once the reset is released.
TEST_P(HeldInReset, OnlyDriverAndUsbCoreServe)
{
    const HeldCase& c = GetParam();
    Board b;
    // Holds the 8051 before the request under test.
    ASSERT_TRUE(b.anchor(0x7F92, {1}).ok);
    EXPECT_EQ(c.request(b), c.whileHeld) << "held";
    // Releases it; the same callback must now succeed, even for rows that failed while held.
    ASSERT_TRUE(b.anchor(0x7F92, {0}).ok);
    EXPECT_TRUE(c.request(b)) << "released";
}

// Counts only a read that completed at once with exactly the queued block; a queueKeys refused
// while held leaves nothing to read.
bool readKey(Board& b)
{
    b.model.queueKeys({0x1C});
    ReadResult r;
    b.model.read(1, 64, r.callback());
    return r.done && r.ok && r.bytes == Bytes{0x1C};
}

// LED, display, key-read and bulk requests fail while the 8051 is held. Aborting pipe 0, anchor
// downloads and opening or closing a handle still work.
INSTANTIATE_TEST_SUITE_P(
    Table, HeldInReset,
    testing::Values(
        HeldCase{"leds", [](Board& b) { return b.leds(0x5A).ok && b.model.leds() == 0x5A; }, false},
        HeldCase{"displayText",
                 [](Board& b) {
                     return b.model.write(1, {'2', 'x'}) && b.model.display()[2] == "x";
                 },
                 false},
        HeldCase{"keyRead", readKey, false},
        HeldCase{"bulkRead", [](Board& b) { return b.bulkRead().ok; }, false},
        HeldCase{
            "bulkWrite",
            [](Board& b) {
                return b.model.ioControl(1, ezusb::IOCTL_BULK_WRITE, le32(1), 2, {0xA0, 0x0F}).ok &&
                       b.model.jogLeds() == 0x0F;
            },
            false},
        HeldCase{"abortPipe0", [](Board& b) { return b.abort(0).ok; }, true},
        HeldCase{"anchorImage",
                 [](Board& b) {
                     return b.anchor(0, {0x02, 0x00, 0x10}).ok;
                 },
                 true},
        HeldCase{"openAndClose", [](Board& b) { return b.model.open(2) && b.model.close(2); },
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two reads on different handles wait, and a hold sent on handle 2 ends both.
TEST(BoardModel, ResetEndsPendingReads)
{
    Board b;
    ASSERT_TRUE(b.model.open(2));
    ReadResult r1, r2;
    b.model.read(1, 64, r1.callback());
    b.model.read(2, 64, r2.callback());
    uint64_t before = b.model.lastSeq();
    // Holding the 8051 fails every pending read, whichever handle asked.
    ASSERT_TRUE(b.anchor(0x7F92, {1}, 2).ok);
    EXPECT_TRUE(r1.done && r2.done);
    EXPECT_FALSE(r1.ok || r2.ok);
    EXPECT_EQ(b.model.pendingReads(), 0);
    // The download comes first in the log, then the reads it ended.
    std::vector<std::string> ops;
    // Gathers the events logged after the hold was sent, in log order.
    b.model.forEachEventSince(before, [&](const Event& e) {
        ops.push_back(std::string(opName(e.op)) + (e.ok ? "" : " failed"));
    });
    EXPECT_EQ(ops, (std::vector<std::string>{"anchor", "read failed", "read failed"}));
    // Writing 00 to CPUCS of a running 8051 is no reset.
    ASSERT_TRUE(b.anchor(0x7F92, {0}).ok);
    // This read waits: the queue is empty and the 8051 runs again.
    ReadResult r3;
    b.model.read(1, 64, r3.callback());
    // CPUCS already reads 0, so writing 0 again is no transition and the pending read is left
    // alone.
    ASSERT_TRUE(b.anchor(0x7F92, {0}).ok);
    EXPECT_FALSE(r3.done);
}

// Key blocks and wheel steps are gathered by the firmware: what it held is
// lost when it stops, and nothing is gathered until it runs again.
TEST(BoardModel, ResetLosesWhatTheFirmwareGathered)
{
    // Keys, three wheel steps and a report with byte 3 set to 0xF5 exist before the hold.
    Board b;
    b.model.queueKeys({0x1C});
    b.model.addJogSteps(3);
    ASSERT_TRUE(b.model.setControlReport({0, 0, 0, 0xF5, 0, 0, 0, 0}));
    // The hold empties the key queue.
    ASSERT_TRUE(b.anchor(0x7F92, {1}).ok);
    EXPECT_EQ(b.model.queuedKeyBlocks(), 0u);
    // While held, queueKeys refuses and stores nothing.
    EXPECT_FALSE(b.model.queueKeys({0x32}));
    EXPECT_EQ(b.model.queuedKeyBlocks(), 0u);
    // Steps while held are not gathered, so the -2 never appears in byte 4.
    b.model.addJogSteps(-2);
    ASSERT_TRUE(b.anchor(0x7F92, {0}).ok);
    // The shuttle is where the hand left it; the counts start from zero.
    EXPECT_EQ(b.bulkRead().data, (Bytes{0, 0, 0, 0xF5, 0, 0, 0, 0}));
    // After the release the queue takes blocks again, and the block gathered before the hold is
    // gone.
    EXPECT_TRUE(b.model.queueKeys({0x29}));
    ReadResult r;
    b.model.read(1, 64, r.callback());
    EXPECT_EQ(r.bytes, Bytes{0x29});
}

// ---------------------------------------------------------------- request checks

struct RequestCase {
    const char* name;
    uint32_t code;
    Bytes in;
    uint32_t outLength;
    Bytes out;
    bool ok;
};

class Requests : public testing::TestWithParam<RequestCase> {};

// Both the reply and the logged event must agree on success.
TEST_P(Requests, AcceptsOnlyWellFormedOnes)
{
    const RequestCase& c = GetParam();
    Board b;
    EXPECT_EQ(b.model.ioControl(1, c.code, c.in, c.outLength, c.out).ok, c.ok);
    // A refused request is still logged, with ok false.
    EXPECT_EQ(b.model.events().back().ok, c.ok);
}

// Each row changes one thing in a well-formed request. LEDs take exactly one byte and no output
// buffer; abort accepts pipes 0 and 1 only; bulk read needs pipe 0 and a non-zero buffer; bulk
// write needs pipe 1 and exactly two bytes; a pipe block must be four bytes. Any other control
// code fails.
INSTANTIATE_TEST_SUITE_P(
    Table, Requests,
    testing::Values(
        RequestCase{"leds", ezusb::IOCTL_SET_LEDS, {0xA5}, 0, {}, true},
        RequestCase{"ledsTwoBytes", ezusb::IOCTL_SET_LEDS, {0xA5, 0}, 0, {}, false},
        RequestCase{"ledsNoByte", ezusb::IOCTL_SET_LEDS, {}, 0, {}, false},
        RequestCase{"ledsWithSecondBuffer", ezusb::IOCTL_SET_LEDS, {0xA5}, 4, {}, false},
        RequestCase{"abortPipe0", ezusb::IOCTL_ABORT_PIPE, le32(0), 0, {}, true},
        RequestCase{"abortPipe1", ezusb::IOCTL_ABORT_PIPE, le32(1), 0, {}, true},
        RequestCase{"abortPipe2", ezusb::IOCTL_ABORT_PIPE, le32(2), 0, {}, false},
        RequestCase{"abortShortBlock", ezusb::IOCTL_ABORT_PIPE, {0, 0, 0}, 0, {}, false},
        RequestCase{"bulkReadPipe0", ezusb::IOCTL_BULK_READ, le32(0), 8, {}, true},
        RequestCase{"bulkReadPipe1", ezusb::IOCTL_BULK_READ, le32(1), 8, {}, false},
        RequestCase{"bulkReadNoBuffer", ezusb::IOCTL_BULK_READ, le32(0), 0, {}, false},
        RequestCase{"bulkWritePipe1", ezusb::IOCTL_BULK_WRITE, le32(1), 2, {1, 2}, true},
        RequestCase{"bulkWritePipe0", ezusb::IOCTL_BULK_WRITE, le32(0), 2, {1, 2}, false},
        RequestCase{"bulkWriteThreeBytes", ezusb::IOCTL_BULK_WRITE, le32(1), 3, {1, 2, 3}, false},
        RequestCase{
            "bulkWriteLongPipeBlock", ezusb::IOCTL_BULK_WRITE, {1, 0, 0, 0, 0}, 2, {1, 2}, false},
        RequestCase{"unknownCode", 0x00222000, {0}, 0, {}, false},
        RequestCase{"anchorCodeOtherDevice", 0x0012206D, addressBlock(0), 1, {1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Handle 7 was never opened, so every kind of request on it fails and nothing changes.
TEST(BoardModel, RequestsOnUnknownHandleFail)
{
    Board b;
    EXPECT_FALSE(b.leds(0xFF, 7).ok);
    EXPECT_FALSE(b.model.write(7, {'0', 'x'}));
    EXPECT_FALSE(b.model.close(7));
    ReadResult r;
    b.model.read(7, 64, r.callback());
    // A read on an unknown handle completes at once as failed instead of waiting.
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(b.model.leds(), 0);
    EXPECT_EQ(b.model.display()[0], "");
    // A handle that was closed is unknown from then on.
    ASSERT_TRUE(b.model.close(1));
    EXPECT_FALSE(b.leds(0xFF).ok);
}

TEST(BoardModel, SeveralHandlesAtOnce)
{
    Board b;
    ASSERT_TRUE(b.model.open(2));
    // Opening a handle that is already open fails and does not add a second one.
    EXPECT_FALSE(b.model.open(2)) << "one connection opens once";
    EXPECT_EQ(b.model.openHandles(), 2);
    EXPECT_TRUE(b.leds(0x01, 1).ok);
    EXPECT_TRUE(b.leds(0x02, 2).ok);
    // LEDs are board state shared by all handles; the last write wins whichever handle sent it.
    EXPECT_EQ(b.model.leds(), 0x02);
}

// ---------------------------------------------------------------- display

struct TextCase {
    const char* name;
    std::string text;
    std::array<std::string, 3> display;
};

class Display : public testing::TestWithParam<TextCase> {};

// The first byte of a write chooses the field and the rest becomes its text.
TEST_P(Display, FirstByteSelectsField)
{
    const TextCase& c = GetParam();
    Board b;
    // Puts "old" into field 1 first, so each row also shows whether field 1 is kept or replaced.
    ASSERT_TRUE(b.model.write(1, {'1', 'o', 'l', 'd'}));
    EXPECT_TRUE(b.model.write(1, Bytes(c.text.begin(), c.text.end())));
    EXPECT_EQ(b.model.display(), c.display);
}

// Prefixes '0', '1' and '2' select fields 0 to 2; a prefix alone empties that field. Prefix '3'
// and an empty write still succeed but change nothing, and a Latin-1 byte such as 0xE9 is stored
// as it is.
INSTANTIATE_TEST_SUITE_P(
    Table, Display,
    testing::Values(TextCase{"trackName", "0Song.mp3", {"Song.mp3", "old", ""}},
                    TextCase{"playTime", "102:05", {"", "02:05", ""}},
                    TextCase{"typed", "2abc", {"", "old", "abc"}},
                    TextCase{"emptyField", "1", {"", "", ""}},
                    TextCase{"otherPrefixOnlyLogged", "3xyz", {"", "old", ""}},
                    TextCase{"emptyText", "", {"", "old", ""}},
                    TextCase{"latin1Kept", "0Caf\xE9", {"Caf\xE9", "old", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- control report

struct ReportCase {
    const char* name;
    Bytes report;
    std::vector<int> steps;
    uint32_t outLength;
    Bytes first;  // what the first bulk read returns
    Bytes second; // and the one after it
};

class Report : public testing::TestWithParam<ReportCase> {};

// Two reads in a row show what one read consumes: wheel counts are reset, the report itself is
// not.
TEST_P(Report, BulkReadReturnsCurrentReport)
{
    const ReportCase& c = GetParam();
    Board b;
    ASSERT_TRUE(b.model.setControlReport(c.report));
    for (int s : c.steps)
        b.model.addJogSteps(s);
    // With outLength below the report size, only the first outLength bytes come back.
    wire::Reply r1 = b.bulkRead(c.outLength);
    ASSERT_TRUE(r1.ok);
    EXPECT_EQ(r1.data, c.first);
    // count matches the bytes returned, which can be fewer than outLength.
    EXPECT_EQ(r1.count, c.first.size());
    wire::Reply r2 = b.bulkRead(c.outLength);
    EXPECT_EQ(r2.data, c.second);
}

// The report a new board starts with, as ReportLongerThanEightIsRefused shows.
const Bytes zeros(8, 0);

// Right steps add to byte 5 and left steps to byte 4, each clamped at 255 and counted separately,
// not netted: {-1, 2, -3} gives 4 left and 2 right. stepsOnTopOfReport adds 20 to 250, which
// clamps to 255 for that read only, and the next read shows 250 again. A report shorter than six
// bytes has no count bytes, so the steps wait.
INSTANTIATE_TEST_SUITE_P(
    Table, Report,
    testing::Values(
        ReportCase{"allZero", zeros, {}, 8, zeros, zeros},
        ReportCase{"asSet",
                   {1, 2, 3, 0xF5, 5, 6, 7, 8},
                   {},
                   8,
                   {1, 2, 3, 0xF5, 5, 6, 7, 8},
                   {1, 2, 3, 0xF5, 5, 6, 7, 8}},
        ReportCase{
            "short", {1, 2, 3, 4, 5, 6, 7}, {}, 8, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
        ReportCase{"empty", {}, {}, 8, {}, {}},
        ReportCase{"smallBuffer", {1, 2, 3, 4, 5, 6, 7, 8}, {}, 3, {1, 2, 3}, {1, 2, 3}},
        // Wheel steps are counted since the last read and then start again.
        ReportCase{"stepsRight", zeros, {2, 3}, 8, {0, 0, 0, 0, 0, 5, 0, 0}, zeros},
        ReportCase{"stepsLeft", zeros, {-4}, 8, {0, 0, 0, 0, 4, 0, 0, 0}, zeros},
        ReportCase{"stepsBothWays", zeros, {-1, 2, -3}, 8, {0, 0, 0, 0, 4, 2, 0, 0}, zeros},
        ReportCase{
            "stepsSaturate", zeros, {200, 100, -1000}, 8, {0, 0, 0, 0, 255, 255, 0, 0}, zeros},
        ReportCase{"stepsOnTopOfReport",
                   {0, 0, 0, 0, 10, 250, 0, 0},
                   {20},
                   8,
                   {0, 0, 0, 0, 10, 255, 0, 0},
                   {0, 0, 0, 0, 10, 250, 0, 0}},
        ReportCase{"stepsLeftOnTopOfReport",
                   {0, 0, 0, 0, 250, 10, 0, 0},
                   {-20},
                   8,
                   {0, 0, 0, 0, 255, 10, 0, 0},
                   {0, 0, 0, 0, 250, 10, 0, 0}},
        // A report too short to carry the counts keeps them for a later one.
        ReportCase{"stepsWaitForLongReport", {9, 9, 9, 9}, {7}, 8, {9, 9, 9, 9}, {9, 9, 9, 9}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoardModel, ReportLongerThanEightIsRefused)
{
    Board b;
    // Nine bytes are one too many; the call fails and the report stays unchanged.
    EXPECT_FALSE(b.model.setControlReport(Bytes(9, 1)));
    EXPECT_EQ(b.model.controlReport(), zeros);
}

// A key or the shuttle of the window changes only its own bits; a short
// report set by a script is first filled up to a whole one.
TEST(BoardModel, ControlBitsChangeOnlyTheirMask)
{
    Board b;
    ASSERT_TRUE(b.model.setControlReport({0x81, 0x0F}));
    // Each call sets only the masked bits of one byte: 0x81 with mask 0x02 and value 0xFF gives
    // 0x83.
    b.model.setControlBits(0, 0x02, 0xFF);
    b.model.setControlBits(1, 0x01, 0x00);
    // Index 3 lies past the two bytes set above, so the report is first padded with zeros to eight
    // bytes.
    b.model.setControlBits(3, 0xFF, 0xF5);
    b.model.setControlBits(8, 0xFF, 0xFF); // past the report: ignored
    // Byte 1 lost only bit 0, so 0x0F became 0x0E.
    EXPECT_EQ(b.model.controlReport(), (Bytes{0x83, 0x0E, 0, 0xF5, 0, 0, 0, 0}));
    EXPECT_EQ(b.bulkRead().data, (Bytes{0x83, 0x0E, 0, 0xF5, 0, 0, 0, 0}));
}

TEST(BoardModel, JogStepsKeptUntilReportCarriesThem)
{
    Board b;
    ASSERT_TRUE(b.model.setControlReport({9, 9, 9, 9}));
    b.model.addJogSteps(7);
    // The four-byte report cannot carry the 7 steps, so this read leaves them counted.
    b.bulkRead();
    ASSERT_TRUE(b.model.setControlReport(zeros));
    // The first report long enough to carry them shows all 7 right steps in byte 5.
    EXPECT_EQ(b.bulkRead().data, (Bytes{0, 0, 0, 0, 0, 7, 0, 0}));
}

TEST(BoardModel, BulkWriteSetsJogLeds)
{
    Board b;
    ASSERT_TRUE(b.model.ioControl(1, ezusb::IOCTL_BULK_WRITE, le32(1), 2, {0xA0, 0x0F}).ok);
    // The first byte of the bulk write becomes jogFlags and the second becomes jogLeds.
    EXPECT_EQ(b.model.jogFlags(), 0xA0);
    EXPECT_EQ(b.model.jogLeds(), 0x0F);
}

// ---------------------------------------------------------------- key queue

struct KeyCase {
    const char* name;
    std::vector<Bytes> blocks;
    std::vector<uint32_t> readLengths;
    std::vector<Bytes> results;
    size_t leftQueued;
};

class Keys : public testing::TestWithParam<KeyCase> {};

// A read returns at most its length from the front block, and never bytes from the next block.
TEST_P(Keys, EachReadReturnsOneBlock)
{
    const KeyCase& c = GetParam();
    Board b;
    for (const Bytes& block : c.blocks)
        b.model.queueKeys(block);
    std::vector<Bytes> got;
    // Each entry is one read's maximum length.
    for (uint32_t max : c.readLengths) {
        ReadResult r;
        b.model.read(1, max, r.callback());
        ASSERT_TRUE(r.done) << "a queued block completes the read at once";
        ASSERT_TRUE(r.ok);
        got.push_back(r.bytes);
    }
    EXPECT_EQ(got, c.results);
    EXPECT_EQ(b.model.queuedKeyBlocks(), c.leftQueued);
}

// 64 bytes of i*3 (mod 256), so a block that fills a 64-byte read exactly can be checked byte by
// byte.
const Bytes block64 = [] {
    Bytes b(64);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 3);
    return b;
}();

// An empty block still uses up one read and returns nothing. A block longer than the read is
// split, and its rest stays in front: reading 2 from {1,2,3} leaves {3}, which the next read
// returns alone, before the 9.
INSTANTIATE_TEST_SUITE_P(
    Table, Keys,
    testing::Values(
        KeyCase{"oneBlockPerRead", {{0x1C}, {0xF0, 0x1C}}, {64, 64}, {{0x1C}, {0xF0, 0x1C}}, 0},
        KeyCase{"emptyBlock", {{}, {0x29}}, {64}, {{}}, 1},
        KeyCase{"wholeBlock64", {block64}, {64}, {block64}, 0},
        KeyCase{"longerThanRead", {{1, 2, 3, 4, 5, 6}}, {4, 4}, {{1, 2, 3, 4}, {5, 6}}, 0},
        KeyCase{"restBeforeNextBlock", {{1, 2, 3}, {9}}, {2, 64, 64}, {{1, 2}, {3}, {9}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The firmware's key ring: once it is full an arriving block is dropped (the
// firmware cannot overwrite what the host has not read) and logged; readers
// then get the kept blocks, oldest first. Block i is the one byte i.
struct KeyOverflowCase {
    const char* name;
    bool readWaiting; // a read is pending when the keys come
    size_t sent;
    size_t firstDropped; // blocks from here on are dropped (sent: none)
};

class KeyOverflow : public testing::TestWithParam<KeyOverflowCase> {};

// Fills the ring past its size and checks which blocks were refused, how each drop was logged, and
// which blocks readers then get.
TEST_P(KeyOverflow, NewestIsDroppedAndLogged)
{
    const KeyOverflowCase& c = GetParam();
    Board b;
    ReadResult waiting;
    if (c.readWaiting)
        b.model.read(1, 64, waiting.callback());
    // Sequence numbers after this are all produced inside this test.
    const uint64_t seqBefore = b.model.lastSeq();
    for (size_t i = 0; i < c.sent; ++i)
        EXPECT_EQ(b.model.queueKeys({uint8_t(i)}), i < c.firstDropped) << "block " << i;
    // The waiting read takes one of the accepted blocks straight away, so it never sits in the
    // queue.
    EXPECT_EQ(b.model.queuedKeyBlocks(),
              std::min(c.sent, c.firstDropped) - (c.readWaiting ? 1 : 0));
    EXPECT_LE(b.model.queuedKeyBlocks(), BoardModel::maxQueuedKeyBlocks);

    std::vector<std::string> drops;
    // Keeps only the drop events among everything logged since seqBefore.
    b.model.forEachEventSince(seqBefore, [&](const Event& e) {
        if (e.op == Op::KeyDrop)
            drops.push_back(eventJson(e));
    });
    std::vector<std::string> expectedDrops;
    // Drop i has seq seqBefore, plus 1 for the logged completion of a waiting read, plus its
    // position among the drops, plus 1. No connection owns a drop, so handle is 0, and the clock
    // was never set, so t_us is 0.
    for (size_t i = c.firstDropped; i < c.sent; ++i)
        expectedDrops.push_back(
            R"({"seq":)" +
            std::to_string(seqBefore + (c.readWaiting ? 1 : 0) + expectedDrops.size() + 1) +
            R"(,"t_us":0,"handle":0,"op":"keydrop","ok":false,"bytes":")" + toHex({uint8_t(i)}) +
            R"("})");
    EXPECT_EQ(drops, expectedDrops);

    std::vector<Bytes> got;
    // The waiting read received block 0, the oldest.
    if (c.readWaiting)
        got.push_back(waiting.bytes);
    // Every remaining block is already queued, so each read completes at once.
    while (b.model.queuedKeyBlocks() > 0) {
        ReadResult r;
        b.model.read(1, 64, r.callback());
        ASSERT_TRUE(r.ok);
        got.push_back(r.bytes);
    }
    // Blocks 0 up to the first dropped one, in the order they were sent.
    std::vector<Bytes> kept;
    for (size_t i = 0; i < std::min(c.sent, c.firstDropped); ++i)
        kept.push_back({uint8_t(i)});
    EXPECT_EQ(got, kept);
    // Read empty, the ring takes blocks again.
    EXPECT_TRUE(b.model.queueKeys({0x5A}));
}

// The key ring's size, taken from the model so the rows follow it.
constexpr size_t ring = BoardModel::maxQueuedKeyBlocks;

// With a read waiting, block 0 goes straight to the reader and the ring then holds blocks 1 to
// ring, so the first dropped block is ring+1. manyMore sends 223 blocks with no reader; every
// block from ring on is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyOverflow,
    testing::Values(KeyOverflowCase{"exactlyFull", false, ring, ring},
                    KeyOverflowCase{"noReader", false, ring + 3, ring},
                    // The waiting read takes the first block, so one more fits.
                    KeyOverflowCase{"readWaiting", true, ring + 3, ring + 1},
                    // The case that was seen: a long held key with no program reading.
                    KeyOverflowCase{"manyMore", false, 223, ring}),
    [](const auto& info) { return std::string(info.param.name); });

// A block a short read split keeps its slot until its rest is read.
TEST(BoardModel, PartlyReadBlockKeepsItsSlot)
{
    // The ring is filled with two-byte blocks.
    Board b;
    for (size_t i = 0; i < BoardModel::maxQueuedKeyBlocks; ++i)
        ASSERT_TRUE(b.model.queueKeys({uint8_t(i), 0xAA}));
    ReadResult part;
    // A one-byte read takes half of block 0.
    b.model.read(1, 1, part.callback());
    EXPECT_EQ(part.bytes, Bytes{0});
    // The split block still holds its slot, so the ring stays full and this block is dropped.
    EXPECT_FALSE(b.model.queueKeys({0x77}));
    EXPECT_EQ(b.model.events().back().op, Op::KeyDrop);
    ReadResult rest;
    b.model.read(1, 64, rest.callback());
    // Reading the rest frees the slot.
    EXPECT_EQ(rest.bytes, Bytes{0xAA});
    EXPECT_TRUE(b.model.queueKeys({0x77}));
    // Back to full: the freed slot was taken by 0x77.
    EXPECT_EQ(b.model.queuedKeyBlocks(), BoardModel::maxQueuedKeyBlocks);
}

// Waiting reads are served in the order they were issued, across handles.
TEST(BoardModel, PendingReadsCompleteInOrder)
{
    Board b;
    ASSERT_TRUE(b.model.open(2));
    ReadResult first, second;
    // Nothing is queued yet, so both reads wait.
    b.model.read(1, 64, first.callback());
    b.model.read(2, 64, second.callback());
    EXPECT_FALSE(first.done);
    EXPECT_EQ(b.model.pendingReads(), 2);
    EXPECT_TRUE(b.leds(0x11, 2).ok) << "requests go through while reads wait";
    // Completes only the oldest waiting read.
    b.model.queueKeys({0x1C});
    EXPECT_TRUE(first.done);
    EXPECT_EQ(first.bytes, Bytes{0x1C});
    // The second read still waits for its own block.
    EXPECT_FALSE(second.done);
    b.model.queueKeys({0x32});
    EXPECT_EQ(second.bytes, Bytes{0x32});
    EXPECT_EQ(b.model.pendingReads(), 0);
}

// Three handles: 1 and 2 each have a read waiting, and 3 sends the aborts without having a read of
// its own.
TEST(BoardModel, AbortOfPipe0FailsEveryPendingRead)
{
    Board b;
    ASSERT_TRUE(b.model.open(2));
    ASSERT_TRUE(b.model.open(3));
    ReadResult r1, r2;
    b.model.read(1, 64, r1.callback());
    b.model.read(2, 64, r2.callback());
    // An abort is accepted from any open handle.
    EXPECT_TRUE(b.abort(1, 3).ok);
    EXPECT_FALSE(r1.done) << "pipe 1 carries no key data";
    // Aborting pipe 0 fails the pending reads of every handle, not just the sender's.
    EXPECT_TRUE(b.abort(0, 3).ok);
    EXPECT_TRUE(r1.done && r2.done);
    EXPECT_FALSE(r1.ok || r2.ok);
    EXPECT_EQ(b.model.pendingReads(), 0);
    // The abort ends only what was pending, not later reads.
    b.model.queueKeys({0x5A});
    // A read issued after the abort completes normally with the queued block.
    ReadResult r3;
    b.model.read(1, 64, r3.callback());
    EXPECT_TRUE(r3.ok);
}

// drop ends the connection without a close request, and its waiting read is not completed.
TEST(BoardModel, DroppedConnectionLosesItsReadAndIsLoggedClosed)
{
    Board b;
    ReadResult r;
    b.model.read(1, 64, r.callback());
    // The read is removed without its callback being called, so r.done stays false.
    b.model.drop(1);
    EXPECT_EQ(b.model.pendingReads(), 0);
    EXPECT_EQ(b.model.openHandles(), 0);
    const Event& e = b.model.events().back();
    EXPECT_EQ(e.op, Op::Close);
    EXPECT_TRUE(e.dropped);
    // With no reader left, the block stays queued.
    b.model.queueKeys({1});
    EXPECT_EQ(b.model.queuedKeyBlocks(), 1u) << "no one took the block";
}

// ---------------------------------------------------------------- faults

struct FaultCase {
    const char* name;
    Fault fault;
    std::vector<bool> results; // of successive set-LEDs requests
};

class Faults : public testing::TestWithParam<FaultCase> {};

// The fault is armed for LED requests only; the row lists the result of each successive LED
// request.
TEST_P(Faults, FailTheArmedRequests)
{
    const FaultCase& c = GetParam();
    Board b;
    // From the rows, the first field is how many requests pass before failures start and the
    // second is how many fail, with a negative count meaning without end.
    b.model.setFault(Op::Leds, c.fault);
    std::vector<bool> got;
    for (size_t i = 0; i < c.results.size(); ++i)
        got.push_back(b.leds(uint8_t(i + 1)).ok);
    EXPECT_EQ(got, c.results);
    // An endless fault stays in the table; a spent fault is removed, and a fault with a count of 0
    // is absent as well.
    EXPECT_EQ(b.model.faults().count(Op::Leds), c.fault.remaining < 0 ? 1u : 0u)
        << "a spent fault is gone";
    EXPECT_TRUE(b.abort(0).ok) << "other requests are not affected";
}

// afterOne lets one request through, fails the next, then passes again; alwaysAfterTwo passes two
// and fails every one after them.
INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    testing::Values(FaultCase{"once", {0, 1}, {false, true, true}},
                    FaultCase{"twice", {0, 2}, {false, false, true}},
                    FaultCase{"always", {0, -1}, {false, false, false, false}},
                    FaultCase{"off", {0, 0}, {true, true}},
                    FaultCase{"afterOne", {1, 1}, {true, false, true}},
                    FaultCase{"alwaysAfterTwo", {2, -1}, {true, true, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoardModel, FaultsOfOtherOps)
{
    Board b;
    // One failed open; the next open, of another handle, works.
    b.model.setFault(Op::Open, {0, 1});
    EXPECT_FALSE(b.model.open(2));
    EXPECT_TRUE(b.model.open(3));

    b.model.setFault(Op::Write, {0, 1});
    EXPECT_FALSE(b.model.write(1, {'0', 'a'}));
    EXPECT_EQ(b.model.display()[0], "");

    b.model.queueKeys({0x1C});
    // A failed read completes at once and leaves the queued block where it is.
    b.model.setFault(Op::Read, {0, 1});
    ReadResult r;
    b.model.read(1, 64, r.callback());
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(b.model.queuedKeyBlocks(), 1u) << "a failed read takes no block";

    // Close fails, yet handle 3 is released; the one left open is handle 1, since handle 2 never
    // opened.
    b.model.setFault(Op::Close, {0, 1});
    EXPECT_FALSE(b.model.close(3));
    EXPECT_EQ(b.model.openHandles(), 1) << "the handle is released all the same";

    // A failed anchor download writes nothing, so CPUCS stays 0.
    b.model.setFault(Op::Anchor, {0, 1});
    EXPECT_FALSE(b.anchor(0x7F92, {1}).ok);
    EXPECT_EQ(b.model.cpucs(), 0);
}

// ---------------------------------------------------------------- unplug

TEST(BoardModel, UnplugEndsHandlesForGood)
{
    // LEDs set before the unplug.
    Board b;
    ASSERT_TRUE(b.leds(0x3C).ok);
    ReadResult r;
    b.model.read(1, 64, r.callback());
    // Unplug fails the waiting read and ends every handle.
    b.model.unplug();
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(b.leds(0xFF).ok);
    EXPECT_FALSE(b.model.open(2));
    EXPECT_EQ(b.model.openHandles(), 0);

    // Plugging back does not revive handle 1; it takes a new open.
    b.model.plug();
    // Handles of the unplugged device still fail after the plug.
    EXPECT_FALSE(b.leds(0xFF).ok) << "a handle of the old device stays dead";
    ASSERT_TRUE(b.model.open(3));
    EXPECT_TRUE(b.leds(0x81, 3).ok);
    EXPECT_EQ(b.model.leds(), 0x81);
    EXPECT_TRUE(b.model.close(1)) << "closing a dead handle still releases it";
}

// Releasing the 8051 after a download leaves handle 1 usable.
TEST(BoardModel, ReleasingResetKeepsHandles)
{
    Board b;
    ASSERT_TRUE(b.anchor(0x7F92, {1}).ok);
    ASSERT_TRUE(b.anchor(0, {0x02, 0x00}).ok);
    ASSERT_TRUE(b.anchor(0x7F92, {0}).ok);
    EXPECT_TRUE(b.leds(0x01).ok);
}

// ---------------------------------------------------------------- event log

struct EventCase {
    const char* name;
    std::function<void(Board&)> request;
    std::string json;
};

class Events : public testing::TestWithParam<EventCase> {};

// Each row makes one request and compares the whole JSON line of the last event.
TEST_P(Events, LineHasTheFieldsOfItsOp)
{
    const EventCase& c = GetParam();
    Board b;
    // Every row's line therefore carries t_us 1234, and seq 2, since the open in Board is event 1.
    b.now = 1234;
    c.request(b);
    EXPECT_EQ(b.lastEvent(), c.json);
}

// Each op adds its own fields: pattern for LEDs, addr, length, sha256 and, for one byte, value for
// anchor, pipe for abort and the bulk ops, bytes for data in hex. A write also shows text with
// Latin-1 turned into UTF-8 and the quote and newline escaped. A read logs its length, and an
// unknown code is logged as op "ioctl" with the code in hex.
INSTANTIATE_TEST_SUITE_P(
    Table, Events,
    testing::Values(
        EventCase{"open", [](Board& b) { b.model.open(5); },
                  R"({"seq":2,"t_us":1234,"handle":5,"op":"open","ok":true})"},
        EventCase{"close", [](Board& b) { b.model.close(1); },
                  R"({"seq":2,"t_us":1234,"handle":1,"op":"close","ok":true})"},
        EventCase{"dropped", [](Board& b) { b.model.drop(1); },
                  R"({"seq":2,"t_us":1234,"handle":1,"op":"close","ok":true,"dropped":true})"},
        EventCase{"leds", [](Board& b) { b.leds(0xA0); },
                  R"({"seq":2,"t_us":1234,"handle":1,"op":"leds","ok":true,"pattern":"A0"})"},
        EventCase{"anchorOneByte", [](Board& b) { b.anchor(0x7F92, {1}); },
                  R"({"seq":2,"t_us":1234,"handle":1,"op":"anchor","ok":true,"addr":"7F92",)"
                  R"("length":1,"sha256":)"
                  R"("4BF5122F344554C53BDE2EBB8CD2B7E3D1600AD631C385A5D7CCE23C7785459A",)"
                  R"("value":"01"})"},
        EventCase{"anchorOutside",
                  [](Board& b) {
                      b.anchor(0x1B40, {0, 0});
                  },
                  R"({"seq":2,"t_us":1234,"handle":1,"op":"anchor","ok":false,"addr":"1B40",)"
                  R"("length":2,"sha256":)"
                  R"("96A296D224F285C67BEE93C30F8A309157F0DAA35DC5B87E410B78630A09CFC7"})"},
        EventCase{"abort", [](Board& b) { b.abort(0); },
                  R"({"seq":2,"t_us":1234,"handle":1,"op":"abort","ok":true,"pipe":0})"},
        EventCase{"bulkread", [](Board& b) { b.bulkRead(); },
                  R"({"seq":2,"t_us":1234,"handle":1,"op":"bulkread","ok":true,)"
                  R"("bytes":"0000000000000000","pipe":0})"},
        EventCase{"bulkwrite",
                  [](Board& b) {
                      b.model.ioControl(1, ezusb::IOCTL_BULK_WRITE, le32(1), 2, {0xA0, 0x0F});
                  },
                  R"({"seq":2,"t_us":1234,"handle":1,"op":"bulkwrite","ok":true,)"
                  R"("bytes":"A00F","pipe":1})"},
        EventCase{"write",
                  [](Board& b) {
                      b.model.write(1, {'0', 'C', 0xE9, '"', '\n'});
                  },
                  "{\"seq\":2,\"t_us\":1234,\"handle\":1,\"op\":\"write\",\"ok\":true,"
                  "\"bytes\":\"3043E9220A\",\"text\":\"0C\xC3\xA9\\\"\\u000a\"}"},
        EventCase{"read",
                  [](Board& b) {
                      b.model.queueKeys({0xF0, 0x1C});
                      b.model.read(1, 64, {});
                  },
                  R"({"seq":2,"t_us":1234,"handle":1,"op":"read","ok":true,"bytes":"F01C",)"
                  R"("length":64})"},
        EventCase{"unknownCode", [](Board& b) { b.model.ioControl(1, 0x00222000, {}, 0, {}); },
                  R"({"seq":2,"t_us":1234,"handle":1,"op":"ioctl","ok":false,)"
                  R"("code":"00222000"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoardModel, ReadIsLoggedWhenItCompletes)
{
    Board b;
    b.now = 10;
    // Nothing is queued, so the read waits and nothing is logged for it yet.
    b.model.read(1, 64, {});
    uint64_t before = b.model.lastSeq();
    b.now = 99;
    // This block completes the read; it is the read that gets logged, here at the current time.
    b.model.queueKeys({0x29});
    ASSERT_EQ(b.model.lastSeq(), before + 1);
    // The time is the completion time, 99, not 10 from when the read was issued.
    EXPECT_EQ(b.model.events().back().tUs, 99);
    EXPECT_EQ(b.model.events().back().bytes, "29");
}

TEST(BoardModel, LogIsBoundedAndSeqKeepsCounting)
{
    Board b; // the open is event 1
    // At most 5 events; the byte limit is set so large that the count limit applies first.
    b.model.setLogLimits(5, size_t(1) << 30);
    for (int i = 0; i < 11; ++i)
        b.leds(uint8_t(i));
    // 1 open plus 11 LED requests; seq keeps counting past the events dropped from the log.
    EXPECT_EQ(b.model.lastSeq(), 12u);
    ASSERT_EQ(b.model.events().size(), 5u);
    // The five newest, 8 to 12, are kept.
    EXPECT_EQ(b.model.events().front().seq, 8u);

    std::vector<uint64_t> seqs;
    // Returns only events with seq above the argument.
    b.model.forEachEventSince(9, [&](const Event& e) { seqs.push_back(e.seq); });
    EXPECT_EQ(seqs, (std::vector<uint64_t>{10, 11, 12}));
    seqs.clear();
    // Asking from before the oldest kept event returns what is kept, starting at 8.
    b.model.forEachEventSince(0, [&](const Event& e) { seqs.push_back(e.seq); });
    EXPECT_EQ(seqs, (std::vector<uint64_t>{8, 9, 10, 11, 12}));
    seqs.clear();
    // Nothing is newer than the last seq.
    b.model.forEachEventSince(12, [&](const Event& e) { seqs.push_back(e.seq); });
    EXPECT_TRUE(seqs.empty());

    // A byte budget bounds the log as well: large writes push old events out.
    b.model.setLogLimits(1000, 64 * 1024);
    // Twenty 8 KiB writes against a 64 KiB budget push out most older events, even though the
    // count limit is 1000.
    for (int i = 0; i < 20; ++i)
        b.model.write(1, Bytes(8 * 1024, 'x'));
    // The newest event stays in the log.
    EXPECT_LT(b.model.events().size(), 8u);
    EXPECT_EQ(b.model.events().back().seq, b.model.lastSeq());
}

TEST(BoardModel, ListenersHearEveryChange)
{
    Board b;
    int calls = 0;
    // The id from addListener is what removeListener takes.
    int id = b.model.addListener([&] { ++calls; });
    b.model.queueKeys({1});
    EXPECT_EQ(calls, 1);
    b.leds(1);
    EXPECT_EQ(calls, 2);
    b.model.addJogSteps(1);
    // Even setting an empty report counts as a change and calls the listener.
    b.model.setControlReport({});
    b.model.unplug();
    b.model.plug();
    // Six calls: keys, LEDs, wheel steps, report, unplug and plug each notify once.
    EXPECT_EQ(calls, 6);
    b.model.removeListener(id);
    b.leds(2);
    EXPECT_EQ(calls, 6);
}

} // namespace
