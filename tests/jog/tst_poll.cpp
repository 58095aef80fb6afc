// The poll cycle against the virtual board: what each report shows, what is
// written back, and how failures stop it; and the same reports and LED
// blocks through a board running the jog board's own firmware.
#include "component.h"
#include "jogtesting.h"

#include "gauge.h"
#include "simboard.h"
#include "timer.h"
#include "unitjog.h"

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QLabel>
#include <QTest>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

namespace {

using jogtesting::isWhite;
using Report = std::array<uint8_t, 8>;

// The 34 indicators that show a key input.
const std::set<int> keyIndicators = [] {
    // Indices 0 to 23 and 32 to 41 make the 34: twenty-four plus ten. Indices 24 to 31, the LED
    // switches the output cases click, are left out.
    std::set<int> s;
    for (int i = 0; i < 42; ++i)
        if (i < 24 || i >= 32)
            s.insert(i);
    return s;
}();

// Declared ahead so the Poll fixture can name them in its helper declarations. Each is defined
// next to its table.
struct BitCase;
struct BarCase;
struct ShuttleCase;
struct OutputCase;

class Poll : public ::testing::Test {
protected:
    // One virtual board is shared by every test of the suite. Each test's window opens its own
    // handle to it.
    static void SetUpTestSuite() { board = new testsupport::SimBoard({0}); }
    // FirmwarePoll inherits this teardown. It closes the taker handle that the firmware setup
    // opened and clears onFirmware, so a later suite starts on the plain board.
    static void TearDownTestSuite()
    {
        if (taker != INVALID_HANDLE_VALUE)
            closeBoard(taker);
        taker = INVALID_HANDLE_VALUE;
        onFirmware = false;
        delete board;
        board = nullptr;
    }

    void SetUp() override
    {
        // Clears any fault a failure test left armed before the fresh window makes its first
        // transfer.
        ASSERT_EQ(board->ctl({"fail", "bulkread", "off"}).exitCode, 0);
        ASSERT_EQ(board->ctl({"fail", "bulkwrite", "off"}).exitCode, 0);
        // An empty report, so no key or wheel count carries over from the previous test.
        setReport({});
        // Ticks are driven by hand unless a test needs the timer.
        openWindow();
    }

    void setReport(const Report& report)
    {
        // The firmware arms its next report a little after a read; the board
        // runs the time gone by before it takes a change, so after this pause
        // the report armed before the change has none of its wheel steps.
        if (onFirmware)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<std::string> args{"controls"};
        for (uint8_t b : report)
            args.push_back(QString("%1").arg(b, 2, 16, QChar('0')).toUpper().toStdString());
        ASSERT_EQ(board->ctl(args).exitCode, 0);
        if (onFirmware) {
            // The wheel's bytes turn the firmware board's wheel, a step a
            // millisecond of its time; the report armed before the change goes first.
            ASSERT_TRUE(board->waitWheelStill()) << "the wheel did not make its steps";
            uint8_t keys[3], left, right, key6, key7;
            int8_t shuttle;
            // One read through the taker uses up the report armed before the change, so the
            // window's next read gets the new one.
            ASSERT_TRUE(readBoardControls(taker, keys, shuttle, left, right, key6, key7));
        }
    }

    // The window as a fresh start shows it, its ticks driven by hand.
    void openWindow()
    {
        // The old window is destroyed before the new one is built, so its handle is closed before
        // the board is opened again.
        window.reset();
        window = std::make_unique<TformJog>(std::vector<std::string>{"0"});
        // A window that could not open the board holds INVALID_HANDLE_VALUE, which fails the setup
        // here.
        ASSERT_NE(window->device, INVALID_HANDLE_VALUE);
        // With the timer off, only explicit timerTimer calls poll, so each call is one tick the
        // test can count.
        window->timer->setEnabled(false);
    }

    // Indicators that show white now.
    std::set<int> whiteKeys() const
    {
        std::set<int> white;
        for (int i : keyIndicators)
            if (isWhite(window->indicators[i]))
                white.insert(i);
        return white;
    }

    void clickLed(int index)
    {
        QWidget* target = window->indicators[index];
        // A key with an LED is a LedKeyButton, and its clickable part is its led member, so the
        // click goes there. Other indicators are clicked directly.
        if (auto* key = qobject_cast<LedKeyButton*>(target))
            target = key->led;
        QTest::mouseClick(target, Qt::LeftButton);
    }

    // A case of each table below.
    void expectBit(const BitCase& c);
    void expectBar(const BarCase& c);
    void expectShuttle(const ShuttleCase& c);
    void expectLedBlock(const OutputCase& c);

    static testsupport::SimBoard* board;
    // A board running the jog board's firmware, and the handle that takes
    // its stale reports.
    static bool onFirmware;
    static BoardHandle taker;
    jogtesting::Messages messages;
    std::unique_ptr<TformJog> window;
};
testsupport::SimBoard* Poll::board = nullptr;
bool Poll::onFirmware = false;
BoardHandle Poll::taker = INVALID_HANDLE_VALUE;

// A report byte index, the only mask set in it, and the indicator that must turn white, if any.
struct BitCase {
    int byte;
    uint8_t mask;
    int indicator; // -1: shown by no indicator
};

void PrintTo(const BitCase& c, std::ostream* os)
{
    *os << "byte " << c.byte << " mask " << int(c.mask) << " -> " << c.indicator;
}

class PollIndicator : public Poll, public ::testing::WithParamInterface<BitCase> {};

TEST_P(PollIndicator, OneReportBitTurnsOneIndicatorWhite)
{
    expectBit(GetParam());
}

void Poll::expectBit(const BitCase& c)
{
    Report report{};
    report[c.byte] = c.mask;
    setReport(report);
    window->timerTimer();
    const std::set<int> expected = c.indicator < 0 ? std::set<int>{} : std::set<int>{c.indicator};
    EXPECT_EQ(whiteKeys(), expected);
    // Clearing the report and polling again must turn the indicator back. Indicators follow each
    // report; they do not latch.
    setReport({});
    window->timerTimer();
    EXPECT_EQ(whiteKeys(), std::set<int>{});
    EXPECT_TRUE(messages.texts.isEmpty());
}

// Byte 0's low nibble maps straight to 0 to 3, but its high nibble runs backwards from 19 to 16.
// Byte 1's low nibble gives 15, 12, 14, 13. Bytes 3 to 5, the shuttle and wheel counts, and the
// upper six bits of byte 7 light nothing.
const BitCase bitCases[] = {
    BitCase{0, 0x01, 0},  BitCase{0, 0x02, 1},  BitCase{0, 0x04, 2},  BitCase{0, 0x08, 3},
    BitCase{0, 0x10, 19}, BitCase{0, 0x20, 18}, BitCase{0, 0x40, 17}, BitCase{0, 0x80, 16},
    BitCase{1, 0x01, 15}, BitCase{1, 0x02, 12}, BitCase{1, 0x04, 14}, BitCase{1, 0x08, 13},
    BitCase{1, 0x10, 23}, BitCase{1, 0x20, 22}, BitCase{1, 0x40, 21}, BitCase{1, 0x80, 20},
    BitCase{2, 0x01, 8},  BitCase{2, 0x02, 9},  BitCase{2, 0x04, 10}, BitCase{2, 0x08, 11},
    BitCase{2, 0x10, 7},  BitCase{2, 0x20, 6},  BitCase{2, 0x40, 5},  BitCase{2, 0x80, 4},
    BitCase{6, 0x01, 32}, BitCase{6, 0x02, 33}, BitCase{6, 0x04, 34}, BitCase{6, 0x08, 35},
    BitCase{6, 0x10, 36}, BitCase{6, 0x20, 37}, BitCase{6, 0x40, 38}, BitCase{6, 0x80, 39},
    BitCase{7, 0x01, 41}, BitCase{7, 0x02, 40}, BitCase{7, 0xFC, -1}, BitCase{3, 0xFF, -1},
    BitCase{4, 0xFF, -1}, BitCase{5, 0xFF, -1}};

// Names each case by its byte and hex mask, for example byte7_FC.
INSTANTIATE_TEST_SUITE_P(Poll, PollIndicator, ::testing::ValuesIn(bitCases), [](const auto& info) {
    return "byte" + std::to_string(info.param.byte) + "_" +
           QString::number(info.param.mask, 16).toUpper().toStdString();
});

TEST_F(Poll, OddRunAndItsNeighboursFromKeyByte1)
{
    // 0x0F in key byte 1 lights the out-of-order run 15, 12, 14, 13. label2 shows the byte with
    // its most significant bit first.
    setReport({0x00, 0x0F, 0x00, 0, 0, 0, 0, 0});
    window->timerTimer();
    EXPECT_EQ(whiteKeys(), (std::set<int>{12, 13, 14, 15}));
    EXPECT_EQ(testsupport::component<QLabel>(window.get(), "label2")->text(), "00001111");
    setReport({0x05, 0x00, 0x00, 0, 0, 0, 0, 0});
    window->timerTimer();
    // The second report replaces the first: nothing of byte 1 stays lit, and 0x05 in byte 0 lights
    // only 0 and 2.
    EXPECT_EQ(whiteKeys(), (std::set<int>{0, 2}));
    EXPECT_EQ(testsupport::component<QLabel>(window.get(), "label1")->text(), "00000101");
}

struct BitStringCase {
    Report report;
    const char* label1;
    const char* label2;
    const char* label3;
};

void PrintTo(const BitStringCase& c, std::ostream* os)
{
    *os << c.label1 << " " << c.label2 << " " << c.label3;
}

class PollBitStrings : public Poll, public ::testing::WithParamInterface<BitStringCase> {};

TEST_P(PollBitStrings, KeyBytesMostSignificantBitFirst)
{
    const BitStringCase c = GetParam();
    setReport(c.report);
    window->timerTimer();
    EXPECT_EQ(testsupport::component<QLabel>(window.get(), "label1")->text(), c.label1);
    EXPECT_EQ(testsupport::component<QLabel>(window.get(), "label2")->text(), c.label2);
    EXPECT_EQ(testsupport::component<QLabel>(window.get(), "label3")->text(), c.label3);
    // The whole string is in sight.
    for (QLabel* label : window->bitLabels)
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
}

// The first case fills every non-key byte, which shows that only bytes 0 to 2 feed the three
// labels.
INSTANTIATE_TEST_SUITE_P(
    Poll, PollBitStrings,
    ::testing::Values(
        BitStringCase{
            {0x05, 0xA0, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}, "00000101", "10100000", "00000000"},
        BitStringCase{{0x80, 0x01, 0xFF, 0, 0, 0, 0, 0}, "10000000", "00000001", "11111111"}));

// The gauge's starting value, the left and right wheel counts of one report, and the gauge value
// expected after one tick.
struct BarCase {
    int start;
    uint8_t jogLeft, jogRight;
    int bar;
};

void PrintTo(const BarCase& c, std::ostream* os)
{
    *os << c.start << " -" << int(c.jogLeft) << " +" << int(c.jogRight) << " -> " << c.bar;
}

class PollBar : public Poll, public ::testing::WithParamInterface<BarCase> {};

TEST_P(PollBar, LeftSubtractsThenRightAddsEachHeldWithin0To100)
{
    expectBar(GetParam());
}

void Poll::expectBar(const BarCase& c)
{
    testsupport::component<gui::Gauge>(window.get(), "cGaugeJog")->setProgress(c.start);
    setReport({0, 0, 0, 0, c.jogLeft, c.jogRight, 0, 0});
    window->timerTimer();
    EXPECT_EQ(testsupport::component<gui::Gauge>(window.get(), "cGaugeJog")->progress(), c.bar);
    EXPECT_EQ(testsupport::component<QLabel>(window.get(), "labelJogCountLeft")->text(),
              QString::number(c.jogLeft));
    EXPECT_EQ(testsupport::component<QLabel>(window.get(), "labelJogCountRight")->text(),
              QString::number(c.jogRight));
    // A count keeps its right or left edge as it grows.
    EXPECT_EQ(testsupport::component<QLabel>(window.get(), "labelJogCountLeft")->x(), 208);
    EXPECT_EQ(
        testsupport::component<QLabel>(window.get(), "labelJogCountRight")->geometry().right(),
        471);
}

// The left count is subtracted first and the right count added, with clamping after each step.
// 50−3 gives 47. 2−5 clamps to 0, then +4 gives 4. 30−40 gives 0, then +5 gives 5. 0−255 gives 0,
// then +255 clamps to 100.
const BarCase barCases[] = {BarCase{50, 3, 0, 47},    BarCase{2, 5, 4, 4},
                            BarCase{98, 0, 10, 100},  BarCase{50, 245, 0, 0},
                            BarCase{50, 0, 255, 100}, BarCase{0, 255, 255, 100},
                            BarCase{30, 40, 5, 5}};

INSTANTIATE_TEST_SUITE_P(Poll, PollBar, ::testing::ValuesIn(barCases));

TEST_F(Poll, BarCarriesOverFromTickToTick)
{
    setReport({0, 0, 0, 0, 0, 20, 0, 0});
    window->timerTimer();
    window->timerTimer();
    // The same report with a right count of 20 is read twice and adds 20 each time, from the fresh
    // window's 50 to 90.
    EXPECT_EQ(testsupport::component<gui::Gauge>(window.get(), "cGaugeJog")->progress(), 90);
}

struct ShuttleCase {
    uint8_t byte;
    const char* text;
    int needle;
};

void PrintTo(const ShuttleCase& c, std::ostream* os)
{
    *os << int(c.byte) << " -> " << c.text;
}

class PollShuttle : public Poll, public ::testing::WithParamInterface<ShuttleCase> {};

TEST_P(PollShuttle, SignedTextAndHeldNeedle)
{
    expectShuttle(GetParam());
}

void Poll::expectShuttle(const ShuttleCase& c)
{
    setReport({0, 0, 0, c.byte, 0, 0, 0, 0});
    window->timerTimer();
    EXPECT_EQ(testsupport::component<QLabel>(window.get(), "labelRotation")->text(), c.text);
    EXPECT_EQ(testsupport::component<gui::Gauge>(window.get(), "cGaugeJogShuttle")->progress(),
              c.needle);
}

// The text reads the byte as signed, so 0xF5 gives -11 and 0x80 gives -128. The needle is held
// within -11 to 11, so 127 and 12 both show 11.
const ShuttleCase shuttleCases[] = {ShuttleCase{0xF5, "-11", -11},  ShuttleCase{0x7F, "127", 11},
                                    ShuttleCase{0x80, "-128", -11}, ShuttleCase{0x00, "0", 0},
                                    ShuttleCase{0x07, "7", 7},      ShuttleCase{0xFD, "-3", -3},
                                    ShuttleCase{0x0C, "12", 11}};

INSTANTIATE_TEST_SUITE_P(Poll, PollShuttle, ::testing::ValuesIn(shuttleCases));

struct OutputCase {
    const char* name;
    // Clicks toggle, so an index listed twice switches its LED back off.
    std::vector<int> clicks; // indicators whose LED is clicked
    const char* bytes;       // the LED block on the wire: flag byte, LED byte
};

void PrintTo(const OutputCase& c, std::ostream* os)
{
    *os << c.name << " -> " << c.bytes;
}

class PollOutput : public Poll, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(PollOutput, LedSwitchesBecomeTheLedBlock)
{
    expectLedBlock(GetParam());
}

void Poll::expectLedBlock(const OutputCase& c)
{
    for (int i : c.clicks)
        clickLed(i);
    // Only events logged after this sequence number count, so the clicks before it are not
    // counted.
    const long since = board->lastSeq();
    window->timerTimer();
    const auto reads = board->events("bulkread", 0, since);
    const auto writes = board->events("bulkwrite", 0, since);
    ASSERT_EQ(reads.size(), 1u);
    // Reads come on pipe 0, and the LED block goes out on pipe 1.
    EXPECT_EQ(reads[0]["pipe"].toInt(), 0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0]["ok"].toBool());
    EXPECT_EQ(writes[0]["pipe"].toInt(), 1);
    EXPECT_EQ(writes[0]["bytes"].toString().toStdString(), c.bytes);
}

// Indicators 16 to 23 set bits of the flag byte and 24 to 31 bits of the LED byte, neither in
// plain order. 24 is 0x80 and 31 is 0x01, while 16 is 0x80 and 18 is 0x01. In mixed, 19 gives flag
// 0x02, and 26 with 29 give 0x20 plus 0x04, that is 24.
const OutputCase outputCases[] = {OutputCase{"none", {}, "0000"},
                                  OutputCase{"led24", {24}, "0080"},
                                  OutputCase{"led31", {31}, "0001"},
                                  OutputCase{"led27", {27}, "0010"},
                                  OutputCase{"key16", {16}, "8000"},
                                  OutputCase{"key17", {17}, "4000"},
                                  OutputCase{"key18", {18}, "0100"},
                                  OutputCase{"key19", {19}, "0200"},
                                  OutputCase{"key20", {20}, "0400"},
                                  OutputCase{"key23", {23}, "2000"},
                                  OutputCase{"allKeys", {16, 17, 18, 19, 20, 21, 22, 23}, "FF00"},
                                  OutputCase{"allLeds", {24, 25, 26, 27, 28, 29, 30, 31}, "00FF"},
                                  OutputCase{"mixed", {19, 26, 29}, "0224"},
                                  OutputCase{"toggledBack", {24, 24}, "0000"}};

INSTANTIATE_TEST_SUITE_P(Poll, PollOutput, ::testing::ValuesIn(outputCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Poll, BothBytesAreWrittenOnEveryTick)
{
    clickLed(25);
    const long since = board->lastSeq();
    for (int n = 0; n < 3; ++n)
        window->timerTimer();
    const auto writes = board->events("bulkwrite", 0, since);
    ASSERT_EQ(writes.size(), 3u);
    for (const auto& w : writes)
        EXPECT_EQ(w["bytes"].toString(), "0040");
    // The board's own record of the LED chain holds the same two bytes, split into flags and leds.
    const QJsonObject leds = board->state()["jogLeds"].toObject();
    EXPECT_EQ(leds["flags"].toString(), "00");
    EXPECT_EQ(leds["leds"].toString(), "40");
}

struct FailureCase {
    const char* name;
    const char* op;
    const char* message;
    bool displayUpdated;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class PollFailure : public Poll, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PollFailure, FirstFailureStopsTheTimerWithOneMessage)
{
    const FailureCase c = GetParam();
    // This report makes a tick that ends in a write fault change the display visibly. 0xFF in byte
    // 0 lights 0 to 3 and 16 to 19, label1 shows 11111111, and a left count of 3 takes the gauge
    // from 50 to 47.
    setReport({0xFF, 0x0F, 0x01, 0xF5, 3, 0, 0x80, 0x03});
    // A fail command without off arms a fault on the named operation. SetUp turns it off again
    // before the next test.
    ASSERT_EQ(board->ctl({"fail", c.op}).exitCode, 0);
    bool timerActiveAtMessage = true;
    // Records the timer's state when the message appears, which shows the timer is stopped before
    // the message is shown.
    messages.onMessage = [&] { timerActiveAtMessage = window->timer->isActive(); };
    const long since = board->lastSeq();
    window->timer->setEnabled(true);
    QDeadlineTimer deadline(3000);
    while (messages.texts.isEmpty() && !deadline.hasExpired())
        QTest::qWait(5);
    // The fault was for one request only: a further tick would succeed.
    QTest::qWait(300);
    EXPECT_EQ(messages.texts, QStringList{c.message});
    EXPECT_FALSE(timerActiveAtMessage);
    EXPECT_FALSE(window->timer->isActive());
    EXPECT_EQ(board->events("bulkread", 0, since).size(), 1u);
    // A read fault ends the tick before any write. A write fault comes after the display was
    // updated from a successful read.
    EXPECT_EQ(board->events("bulkwrite", 0, since).size(), c.displayUpdated ? 1u : 0u);

    if (c.displayUpdated) {
        EXPECT_EQ(testsupport::component<QLabel>(window.get(), "label1")->text(), "11111111");
        EXPECT_EQ(testsupport::component<QLabel>(window.get(), "labelRotation")->text(), "-11");
        EXPECT_EQ(testsupport::component<gui::Gauge>(window.get(), "cGaugeJog")->progress(), 47);
        EXPECT_EQ(testsupport::component<gui::Gauge>(window.get(), "cGaugeJogShuttle")->progress(),
                  -11);
        EXPECT_EQ(whiteKeys(),
                  (std::set<int>{0, 1, 2, 3, 16, 17, 18, 19, 12, 13, 14, 15, 8, 39, 40, 41}));
    } else {
        // After a read fault the window still shows what it shows before any poll: x placeholders,
        // +0, and the gauges at 50 and 0.
        EXPECT_EQ(testsupport::component<QLabel>(window.get(), "label1")->text(), "xxxxxxxx");
        EXPECT_EQ(testsupport::component<QLabel>(window.get(), "labelJogCountLeft")->text(),
                  "xxxxxxxx");
        EXPECT_EQ(testsupport::component<QLabel>(window.get(), "labelRotation")->text(), "+0");
        EXPECT_EQ(testsupport::component<gui::Gauge>(window.get(), "cGaugeJog")->progress(), 50);
        EXPECT_EQ(testsupport::component<gui::Gauge>(window.get(), "cGaugeJogShuttle")->progress(),
                  0);
        EXPECT_EQ(whiteKeys(), std::set<int>{});
    }
    // The switches still toggle, but nothing is sent any more.
    clickLed(24);
    EXPECT_TRUE(static_cast<Led*>(window->indicators[24])->isOn());
    // Waits long enough for a tick to have run if the timer were still going, then finds no new
    // write.
    QTest::qWait(100);
    EXPECT_EQ(board->events("bulkwrite", 0, since).size(), c.displayUpdated ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Poll, PollFailure,
    ::testing::Values(FailureCase{"read", "bulkread", jogtesting::readFailed, false},
                      FailureCase{"write", "bulkwrite", jogtesting::writeFailed, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Poll, TimerPollsOnItsOwn)
{
    const long since = board->lastSeq();
    window->timer->setEnabled(true);
    ASSERT_TRUE(board->waitForEvent(
        [&](const QJsonObject& e) {
            // No tick is called by hand here. A write whose sequence number is more than four past
            // the start means the timer has polled repeatedly on its own.
            return e["op"] == "bulkwrite" && e["seq"].toInteger() > since + 4;
        },
        3000, 0, since));
    EXPECT_TRUE(messages.texts.isEmpty());
}

// The tables above through a board running the jog board's firmware: the
// controls set its key chain and turn its wheel, the 8051 makes the report,
// and the LED block goes out on its LED chain. One board for each table.
class FirmwarePoll : public Poll {
protected:
    // Hides Poll's version. Without the firmware image no board is made, and SetUp turns that into
    // a skip. Otherwise the board boots the image and taker is opened on the same device.
    static void SetUpTestSuite()
    {
        if (!std::filesystem::exists(JOG_IMAGE ".hex"))
            return;
        board = new testsupport::SimBoard({0}, {"--firmware", JOG_IMAGE ".hex"});
        onFirmware = true;
        taker = openBoard(board->devicePath().c_str());
        // Re-enumeration and the host's debounce first.
        QDeadlineTimer deadline(10000);
        uint8_t keys[3], left, right, key6, key7;
        int8_t shuttle;
        // Retries a read every 10 ms until one succeeds or 10 s pass. A timeout is not asserted
        // here; the tests that follow show it.
        while (!readBoardControls(taker, keys, shuttle, left, right, key6, key7) &&
               !deadline.hasExpired())
            QTest::qWait(10);
    }
    void SetUp() override
    {
        if (!board)
            GTEST_SKIP() << "the jog board's image was not built (no SDCC)";
        Poll::SetUp();
    }
};

TEST_F(FirmwarePoll, EveryReportBitTurnsItsIndicatorWhite)
{
    for (const BitCase& c : bitCases) {
        // All rows run inside one test, so the trace names the row that failed.
        SCOPED_TRACE(testing::PrintToString(c));
        expectBit(c);
    }
}

TEST_F(FirmwarePoll, WheelCountsMoveTheBarAndTheShuttleTheNeedle)
{
    for (const BarCase& c : barCases) {
        SCOPED_TRACE(testing::PrintToString(c));
        expectBar(c);
    }
    for (const ShuttleCase& c : shuttleCases) {
        SCOPED_TRACE(testing::PrintToString(c));
        expectShuttle(c);
    }
}

TEST_F(FirmwarePoll, LedSwitchesReachTheLedChain)
{
    for (const OutputCase& c : outputCases) {
        SCOPED_TRACE(testing::PrintToString(c));
        // A fresh window for each row, so LED toggles from earlier rows do not add up.
        openWindow();
        expectLedBlock(c);
        // The firmware shifts the block out after the transfer.
        QString shown;
        QDeadlineTimer deadline(3000);
        // Repeats until the board's recorded LED chain matches the expected bytes or 3 s pass.
        do {
            QTest::qWait(10);
            const QJsonObject leds = board->state()["jogLeds"].toObject();
            shown = leds["flags"].toString() + leds["leds"].toString();
        } while (shown != c.bytes && !deadline.hasExpired());
        EXPECT_EQ(shown.toStdString(), c.bytes);
    }
}

TEST_F(Poll, ClosingTheWindowClosesItsHandleOnce)
{
    const long before = board->lastSeq();
    // A second window opens its own handle while the fixture's window stays open, and exactly one
    // open is logged.
    auto other = std::make_unique<TformJog>(std::vector<std::string>{"0"});
    const auto opens = board->events("open", 0, before);
    ASSERT_EQ(opens.size(), 1u);
    const long since = board->lastSeq();
    other.reset();
    const auto closes = board->events("close", 0, since);
    ASSERT_EQ(closes.size(), 1u);
    // Destroying that window logs exactly one close, for the handle it opened and not the fixture
    // window's.
    EXPECT_EQ(closes[0]["handle"], opens[0]["handle"]);
}

} // namespace
