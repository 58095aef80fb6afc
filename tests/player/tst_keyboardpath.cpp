// The keyboard path end to end on a virtual board: decoding and key actions,
// the board's display and LEDs, and the key reader thread.
#include "boardtext.h"
#include "component.h"
#include "hexbytes.h"
#include "playeronboard.h"
#include "statusbar.h"
#include "timer.h"

#include "unitaudioplayer.h"
#include "unitthreadkeys.h"
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include "printrows.h"
#include <QElapsedTimer>
#include <QFile>

#include <QJsonArray>
#include <QLabel>
#include <QTest>
#include <algorithm>

#include <gtest/gtest.h>

using playertest::Answers;
using playertest::closeTimed;
using playertest::ProgramFolder;
using playertest::waitUntil;
using testsupport::SimBoard;

using testsupport::PrintTo;

namespace {

// A window on a virtual board, with a playlist of entries that do not open.
struct PlayerOnBoard : playertest::BoardWindow {
    // The default constructor owns a fresh board; the second shares the test's board. Both write
    // the playlist and then open the window.
    explicit PlayerOnBoard(int tracks = 3) { start(tracks); }
    explicit PlayerOnBoard(SimBoard& shared, int tracks = 3) : BoardWindow(shared)
    {
        start(tracks);
    }
    void start(int tracks)
    {
        // The playlist holds one CRLF line per track under /nowhere, so no entry ever opens.
        // tracks 0 leaves an empty file. If the file cannot be opened, the window still opens with
        // whatever the folder holds.
        QFile f(folder.playlistFile());
        if (f.open(QIODevice::WriteOnly))
            for (int i = 0; i < tracks; ++i)
                f.write(QString("/nowhere/track%1.mp3\r\n").arg(i).toUtf8());
        f.close();
        // The window is opened only after the playlist is written, so it reads the list at
        // construction.
        open();
    }

    // Counts the "leds" events after since whose pattern is "FF", the all-on key flash. Returning
    // to "00" or running-light steps are not counted.
    long flashes(long since)
    {
        long n = 0;
        for (const std::string& p : field("leds", "pattern", since))
            n += p == "FF";
        return n;
    }
    void feed(const std::string& block)
    {
        // An empty string gives an empty vector, so feed("") hands over a zero-length block, as an
        // empty read would.
        std::vector<uint8_t> bytes =
            block.empty() ? std::vector<uint8_t>{} : testsupport::parseHexBytes(block);
        window->appendKeyData(bytes.data(), uint32_t(bytes.size()));
    }
    // Panel 2 of the status bar holds the text of the last decoded key event.
    QString keyEvent() const
    {
        return testsupport::component<gui::StatusBar>(window.get(), "statusBarStatus")
            ->panelText(2);
    }
};

} // namespace

// blocks are fed in order. typed is the window's typedText afterwards. typedMessages are the board
// writes whose text begins with '2'. waiting is keyDataLength, the bytes still held undecoded.
struct KeyCase {
    const char* name;
    std::vector<std::string> blocks; // hex, one string per block
    const char* lastEvent;
    QString typed;
    std::vector<std::string> typedMessages; // "2..." messages sent, in order
    int currentTrack;
    long flashes;
    uint32_t waiting;
};

class KeyDecoding : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyDecoding, ShowsActsAndFlashes)
{
    PlayerOnBoard p;
    const KeyCase& c = GetParam();
    // Starting on entry 1 of three makes every navigation visible. PageDown ends on 2, PageUp on
    // 0, F5 (past the list) stays on 1.
    p.window->audioPlayer->currentTrack = 1;
    // The sequence number is taken after the window's start-up writes, so only the events the fed
    // blocks cause are counted.
    const long since = p.board.lastSeq();
    for (const std::string& block : c.blocks)
        p.feed(block);
    EXPECT_EQ(p.keyEvent(), c.lastEvent);
    EXPECT_EQ(p.window->typedText(), c.typed);
    std::vector<std::string> typedMessages;
    for (const std::string& t : p.field("write", "text", since))
        if (!t.empty() && t[0] == '2')
            typedMessages.push_back(t);
    EXPECT_EQ(typedMessages, c.typedMessages);
    EXPECT_EQ(p.window->audioPlayer->currentTrack, c.currentTrack);
    EXPECT_EQ(p.flashes(since), c.flashes);
    EXPECT_EQ(p.window->keyDataLength, c.waiting);
    // keyDataCapacity must stay at most 71 bytes, whatever the table row feeds.
    EXPECT_LE(p.window->keyDataCapacity, 71);
}

using S = std::vector<std::string>;
// Take LoneE0CompletedByNextBlock as an example. "1C E0" types A and leaves E0 waiting. "7D 32"
// completes E0 7D, PageUp from 1 to 0, then 32 types B. That is three flashes and messages "2A"
// and "2AB". In LetterMakeBreak the break after the make adds no flash. ExtendedBreakPrefixWaits
// ends with 2 bytes waiting and no event.
const KeyCase keyCases[] = {
    KeyCase{"LetterMakeBreak", {"1C F0 1C"}, "BREAK 1C", "A", S{"2A"}, 1, 1, 0},
    KeyCase{
        "LoneE0CompletedByNextBlock", {"1C E0", "7D 32"}, "MAKE 32", "AB", S{"2A", "2AB"}, 0, 3, 0},
    KeyCase{"ExtendedBreakPrefixWaits", {"E0 F0"}, "", "", S{}, 1, 0, 2},
    KeyCase{"BreakPrefixCompletedByNextBlock", {"1C F0", "1C"}, "BREAK 1C", "A", S{"2A"}, 1, 1, 0},
    KeyCase{"PauseInTwoParts", {"E1 14 77 E1", "F0 14 F0 77"}, "PAUSE", "", S{}, 1, 1, 0},
    KeyCase{"PauseWaitsAndEmptyBlockShowsItAgain", {"E1 14", ""}, "PAUSE", "", S{}, 1, 0, 2},
    KeyCase{"BackspaceOnEmptyText", {"66 F0 66"}, "BREAK 66", "", S{"2"}, 1, 1, 0},
    KeyCase{"BackspaceRemovesLastCharacter",
            {"1C 32 66"},
            "MAKE 66",
            "A",
            S{"2A", "2AB", "2A"},
            1,
            3,
            0},
    KeyCase{"DeleteEmptiesText", {"1C E0 71"}, "EXTMAKE 71", "", S{"2A", "2"}, 1, 2, 0},
    KeyCase{"LeftShiftResendsText", {"1C 12"}, "MAKE 12", "A", S{"2A", "2A"}, 1, 2, 0},
    KeyCase{"KeypadPlusAppendsK", {"79"}, "MAKE 79", "k", S{"2k"}, 1, 1, 0},
    KeyCase{"F3SelectsThirdEntry", {"04"}, "MAKE 04", "", S{}, 2, 1, 0},
    KeyCase{"F5PastTheListOnlyStops", {"03"}, "MAKE 03", "", S{}, 1, 1, 0},
    KeyCase{"EndSelectsLastEntry", {"E0 69"}, "EXTMAKE 69", "", S{}, 2, 1, 0},
    KeyCase{"HomeSelectsFirstEntry", {"E0 6C"}, "EXTMAKE 6C", "", S{}, 0, 1, 0},
    KeyCase{"PageDownNext", {"E0 7A"}, "EXTMAKE 7A", "", S{}, 2, 1, 0},
    KeyCase{"PageUpPrevious", {"E0 7D"}, "EXTMAKE 7D", "", S{}, 0, 1, 0},
    KeyCase{"ArrowOnlyFlashes", {"E0 75 E0 F0 75"}, "EXTBREAK 75", "", S{}, 1, 1, 0},
    KeyCase{"PrintScreenTwoExtendedMakes", {"E0 12 E0 7C"}, "EXTMAKE 7C", "", S{}, 1, 2, 0},
    KeyCase{"HeldKeyRepeats", {"1C 1C 1C"}, "MAKE 1C", "AAA", S{"2A", "2AA", "2AAA"}, 1, 3, 0},
    KeyCase{"TabAndEnterAppendControlCharacters",
            {"0D 5A"},
            "MAKE 5A",
            "\t\r",
            S{"2\t", "2\t\r"},
            1,
            2,
            0}};

// Each row is named by its name field, so a failure names the key sequence.
INSTANTIATE_TEST_SUITE_P(Cases, KeyDecoding, ::testing::ValuesIn(keyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The table's key sequences typed on the keyboard of a board running the
// player board's firmware: PS/2 frames on the chip's pins, read by the
// firmware and handed to the player in blocks of the firmware's making; the
// display messages and the LED flashes go back through the firmware to the
// display and the LEDs on its pins. One board, a fresh window for each row.
TEST(KeyPathOnFirmware, TheTablesKeySequencesTypedOnTheKeyboard)
{
    // The image is built only with SDCC. Without it the firmware test is skipped, not failed.
    if (!QFile::exists(PLAYER_IMAGE ".hex"))
        GTEST_SKIP() << "the player board's image was not built (no SDCC)";
    SimBoard board({0}, {"--firmware", PLAYER_IMAGE ".hex"});
    {
        // Re-enumeration and the host's debounce first.
        BoardHandle h = openBoard(board.devicePath().c_str());
        // The board answers only after re-enumeration and debounce. Setting the LEDs is retried
        // for up to 10 s until it succeeds.
        ASSERT_TRUE(waitUntil([&] { return setBoardLeds(h, 0); }, 10000));
        closeBoard(h);
    }
    for (const KeyCase& c : keyCases) {
        // A keyboard sends no empty block.
        if (std::find(c.blocks.begin(), c.blocks.end(), "") != c.blocks.end())
            continue;
        SCOPED_TRACE(c.name);
        PlayerOnBoard p(board);
        p.window->audioPlayer->currentTrack = 1;
        // Typing starts only once the new window's read is pending on the shared board.
        ASSERT_TRUE(waitUntil([&] { return board.state()["pendingReads"].toInt() == 1; }));
        const long since = board.lastSeq();
        std::vector<std::string> args{"keys"};
        for (const std::string& block : c.blocks)
            for (uint8_t b : testsupport::parseHexBytes(block))
                args.push_back(QString("%1").arg(b, 2, 16, QChar('0')).toStdString());
        ASSERT_EQ(board.ctl(args).exitCode, 0);
        // Every byte read, then handed over and handled.
        auto bytesRead = [&] {
            size_t n = 0;
            for (const QJsonObject& e : board.events("read", 0, since))
                n += size_t(e["bytes"].toString().size()) / 2;
            return n;
        };
        EXPECT_TRUE(waitUntil([&] { return bytesRead() == args.size() - 1; }));
        std::vector<std::string> typedMessages;
        // Rebuilds typedMessages on each call and checks every expected value at once. waitUntil's
        // result is ignored; the EXPECTs below report whichever value differs.
        auto handled = [&] {
            typedMessages.clear();
            for (const std::string& t : p.field("write", "text", since))
                if (!t.empty() && t[0] == '2')
                    typedMessages.push_back(t);
            return p.keyEvent() == c.lastEvent && p.window->typedText() == c.typed &&
                   typedMessages == c.typedMessages && p.flashes(since) == c.flashes &&
                   p.window->keyDataLength == c.waiting &&
                   p.window->audioPlayer->currentTrack == c.currentTrack;
        };
        waitUntil(handled);
        EXPECT_EQ(p.keyEvent(), c.lastEvent);
        EXPECT_EQ(p.window->typedText(), c.typed);
        EXPECT_EQ(typedMessages, c.typedMessages);
        EXPECT_EQ(p.window->audioPlayer->currentTrack, c.currentTrack);
        EXPECT_EQ(p.flashes(since), c.flashes);
        EXPECT_EQ(p.window->keyDataLength, c.waiting);
        // The firmware shows the typed text on the display's third field.
        if (!c.typedMessages.empty()) {
            // The last typed message minus its leading '2' is what the display's third field
            // should show.
            const QString shown = QString::fromStdString(c.typedMessages.back().substr(1));
            EXPECT_TRUE(waitUntil([&] {
                return board.state()["display"].toArray()[2].toString() == shown;
            })) << board.state()["display"].toArray()[2].toString().toStdString();
        }
    }
}

// With an empty playlist, End selects nothing: currentTrack stays 0 and no stream is opened.
TEST(KeyDecoding, EndWithEmptyPlaylistOnlyStops)
{
    PlayerOnBoard p(0);
    p.feed("E0 69");
    EXPECT_EQ(p.keyEvent(), "EXTMAKE 69");
    EXPECT_EQ(p.window->audioPlayer->currentTrack, 0);
    EXPECT_EQ(p.window->audioPlayer->stream, 0u);
}

// Twenty-one make/break triples are 63 bytes; with the final 29 the block is 64. 29 types a space,
// and no byte is left waiting.
TEST(KeyDecoding, FullBlockOfKeysIsHandledInOrder)
{
    PlayerOnBoard p;
    // 21 letters with their releases: A..U, 63 bytes, then one more make.
    std::string block;
    const char* codes[] = {"1C", "32", "21", "23", "24", "2B", "34", "33", "43", "3B", "42",
                           "4B", "3A", "31", "44", "4D", "15", "2D", "1B", "2C", "3C"};
    for (const char* c : codes)
        block += std::string(c) + " F0 " + c + " ";
    block += "29";
    p.feed(block);
    EXPECT_EQ(p.window->typedText(), "ABCDEFGHIJKLMNOPQRSTU ");
    EXPECT_EQ(p.keyEvent(), "MAKE 29");
    EXPECT_EQ(p.window->keyDataLength, 0u);
}

TEST(KeyDecoding, LongTypedTextIsCutOnlyOnTheDisplay)
{
    PlayerOnBoard p;
    const QString seventy(70, 'x');
    const long since = p.board.lastSeq();
    // The label shows all 70 characters. The one board write carries '2' plus only the first 63.
    p.window->setTypedText(seventy);
    EXPECT_EQ(testsupport::component<QLabel>(p.window.get(), "labelKeys")->text(), seventy);
    auto texts = p.field("write", "text", since);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "2" + std::string(63, 'x'));
}

TEST(Display, TrackNamesGoWholeAndEightBit)
{
    PlayerOnBoard p;
    const long since = p.board.lastSeq();
    // showTrackName is called directly, with a long name, an empty name and a UTF-8 name.
    showTrackName(std::string(100, 'n'));
    showTrackName("");
    showTrackName("caf\xC3\xA9 \xE2\x82\xAC.mp3"); // é fits Latin-1, the euro sign does not
    EXPECT_EQ(
        testsupport::component<gui::StatusBar>(p.window.get(), "statusBarStatus")->panelText(0),
        QString::fromUtf8("café €.mp3"));
    std::vector<std::string> bytes;
    for (const std::string& b : p.field("write", "bytes", since))
        if (b.rfind("30", 0) == 0) // track-name messages only
            bytes.push_back(b);
    ASSERT_EQ(bytes.size(), 3u);
    // The prefix byte plus 100 name bytes make 101 bytes, or 202 hex characters. The name is sent
    // whole.
    EXPECT_EQ(bytes[0].size(), 2u * 101);
    EXPECT_EQ(bytes[1], "30");
    // é goes out as the single Latin-1 byte E9, and the euro sign as '?' (3F). The status bar
    // keeps the full Unicode name.
    EXPECT_EQ(bytes[2], "30636166E9203F2E6D7033"); // "0caf\xE9 ?.mp3"
}

struct TimeCase {
    int32_t seconds;
    const char* text;
};
void PrintTo(const TimeCase& c, std::ostream* os)
{
    *os << c.seconds;
}
class PlayTime : public ::testing::TestWithParam<TimeCase> {};
TEST_P(PlayTime, Formats)
{
    EXPECT_EQ(boardtext::playTime(GetParam().seconds), GetParam().text);
}
// Minutes are not capped, so 6000 s gives "100:00". Any negative value gives "--:--".
INSTANTIATE_TEST_SUITE_P(Cases, PlayTime,
                         ::testing::Values(TimeCase{0, "00:00"}, TimeCase{59, "00:59"},
                                           TimeCase{60, "01:00"}, TimeCase{5999, "99:59"},
                                           TimeCase{6000, "100:00"}, TimeCase{-1, "--:--"},
                                           TimeCase{-100, "--:--"}));

TEST(Display, TrackThatDoesNotOpenShowsNameAndDashes)
{
    PlayerOnBoard p;
    // Panel 1 is set to a time first, so the dashes must come from the failed open.
    testsupport::component<gui::StatusBar>(p.window.get(), "statusBarStatus")
        ->setPanelText(1, "01:23");
    const long since = p.board.lastSeq();
    // F1 selects entry 0. It does not open, so the name and dashes are written and timerPlaying
    // stays off.
    p.feed("05"); // F1: /nowhere/track0.mp3
    EXPECT_EQ(
        testsupport::component<gui::StatusBar>(p.window.get(), "statusBarStatus")->panelText(0),
        "track0.mp3");
    EXPECT_EQ(
        testsupport::component<gui::StatusBar>(p.window.get(), "statusBarStatus")->panelText(1),
        "--:--");
    EXPECT_EQ(p.field("write", "text", since), S({"0track0.mp3", "1--:--"}));
    EXPECT_FALSE(p.window->timerPlaying->enabled());
}

TEST(Display, IdlePositionShowsDashes)
{
    PlayerOnBoard p;
    const long since = p.board.lastSeq();
    // The position tick is called directly while nothing plays. It writes dashes both to panel 1
    // and to the board.
    p.window->timerPositionTimer();
    EXPECT_EQ(
        testsupport::component<gui::StatusBar>(p.window.get(), "statusBarStatus")->panelText(1),
        "--:--");
    EXPECT_EQ(p.field("write", "text", since), S{"1--:--"});
}

TEST(Leds, RunningLightStepsAndGoesRound)
{
    PlayerOnBoard p;
    const long since = p.board.lastSeq();
    showPlaying(true);
    EXPECT_TRUE(p.window->timerPosition->enabled());
    // Nothing is written when playing starts; the first step comes with the first tick.
    EXPECT_TRUE(p.field("leds", "pattern", since).empty());
    // Nine ticks walk the single lit LED from 80 down to 01, and the ninth wraps back to 80.
    for (int i = 0; i < 9; ++i)
        p.window->timerPlayingTimer();
    EXPECT_EQ(p.field("leds", "pattern", since),
              S({"80", "40", "20", "10", "08", "04", "02", "01", "80"}));
}

TEST(Leds, KeyFlashInterruptsTheLightWhichGoesOnWhereItStopped)
{
    PlayerOnBoard p;
    showPlaying(true);
    p.window->timerPlayingTimer();
    p.window->timerPlayingTimer(); // 80, 40
    const long since = p.board.lastSeq();
    // Each press writes FF. The playing tick during the flash writes nothing. Ending the flash
    // writes 00 and turns off its timer. The next tick resumes at 20, the step after 40.
    p.feed("1C");
    p.feed("32");                  // a second press within the flash
    p.window->timerPlayingTimer(); // no step while the flash lasts
    p.window->timerActivityTimer();
    EXPECT_FALSE(p.window->timerActivity->enabled());
    p.window->timerPlayingTimer();
    EXPECT_EQ(p.field("leds", "pattern", since), S({"FF", "FF", "00", "20"}));
}

TEST(Leds, FlashEndsAtTheFirstTickOfItsTimer)
{
    PlayerOnBoard p;
    const long since = p.board.lastSeq();
    p.feed("1C F0 1C");
    EXPECT_TRUE(p.window->timerActivity->enabled());
    // The second press comes 30 ms later. remainingTime must have fallen, so the flash ends one
    // period after the first press, not the second.
    const int remaining = p.window->timerActivity->remainingTime();
    QTest::qWait(30);
    p.feed("32"); // enabling a running timer does not restart its period
    EXPECT_LT(p.window->timerActivity->remainingTime(), remaining);
    // Waits up to 2000 ms for the flash timer to write 00 on its own.
    auto off = p.board.waitForEvent(
        [](const QJsonObject& e) { return e["op"] == "leds" && e["pattern"] == "00"; }, 2000, 0,
        since);
    ASSERT_TRUE(off);
    EXPECT_EQ(p.field("leds", "pattern", since), S({"FF", "FF", "00"}));
}

TEST(Leds, PauseWritesDarkAtOnceAndStopsTheTimers)
{
    PlayerOnBoard p;
    showPlaying(true);
    const long since = p.board.lastSeq();
    // Pausing writes 00 at once and turns off both the running light and the position timer.
    showPlaying(false);
    EXPECT_FALSE(p.window->timerPlaying->enabled());
    EXPECT_FALSE(p.window->timerPosition->enabled());
    EXPECT_EQ(p.field("leds", "pattern", since), S{"00"});
}

TEST(KeyThread, KeysFromTheBoardDriveThePlayer)
{
    PlayerOnBoard p;
    // The board types "Hoi" on its keyboard, and the window's text becomes "HOI". F3 then selects
    // entry 2, and the display shows both the track name and the typed text.
    ASSERT_EQ(p.board.ctl({"type", "Hoi"}).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return p.window->typedText() == "HOI"; }));
    ASSERT_EQ(p.board.ctl({"keys", "04"}).exitCode, 0); // F3
    ASSERT_TRUE(waitUntil([&] { return p.window->audioPlayer->currentTrack == 2; }));
    ASSERT_TRUE(waitUntil([&] {
        QJsonArray d = p.board.state()["display"].toArray();
        return d[0] == "track2.mp3" && d[2] == "HOI";
    }));
}

TEST(KeyThread, EmptyAndFullBlocksAreHandedOverWhole)
{
    PlayerOnBoard p;
    // E1 14 77 is an incomplete pause that stays waiting. Resetting the panel to "-" proves that
    // the next "PAUSE" comes from the empty read.
    ASSERT_EQ(p.board.ctl({"keys", "E1", "14", "77"}).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return p.keyEvent() == "PAUSE"; }));
    p.window->showKeyEvent("-");
    // A read of 0 bytes is handed over too: the waiting pause is shown again.
    ASSERT_EQ(p.board.ctl({"keys"}).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return p.keyEvent() == "PAUSE"; }));
    // Complete the pause, then 64 bytes in one block: 32 x "1C 32" = "AB" x 32.
    ASSERT_EQ(p.board.ctl({"keys", "E1", "F0", "14", "F0", "77"}).exitCode, 0);
    std::vector<std::string> args{"keys"};
    for (int i = 0; i < 32; ++i) {
        args.push_back("1C");
        args.push_back("32");
    }
    const long since = p.board.lastSeq();
    ASSERT_EQ(p.board.ctl(args).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return p.window->typedText().size() == 64; }));
    EXPECT_EQ(p.window->typedText(), QString("AB").repeated(32));
    auto reads = p.board.events("read", 0, since);
    ASSERT_GE(reads.size(), 1u);
    // The first read after since carries 128 hex characters, so all 64 bytes came in one block.
    EXPECT_EQ(reads[0]["bytes"].toString().size(), 128);
}

TEST(KeyThread, ClosingWhileAReadIsPendingEndsQuickly)
{
    PlayerOnBoard p;
    ASSERT_TRUE(waitUntil([&] { return p.board.state()["pendingReads"].toInt() == 1; }));
    // Closing must end the pending read within 1.5 s and leave no handle open on the board.
    EXPECT_LT(p.close(), 1500);
    EXPECT_EQ(p.board.state()["openHandles"].toInt(), 0);
}

TEST(KeyThread, ClosingWithoutAWindowHandleStillEndsThePendingRead)
{
    PlayerOnBoard p;
    ASSERT_TRUE(waitUntil([&] { return p.board.state()["pendingReads"].toInt() == 1; }));
    // The test closes the device itself and marks it invalid. The window's shutdown must still end
    // the pending read and release every handle.
    closeBoard(p.window->device);
    p.window->device = INVALID_HANDLE_VALUE;
    EXPECT_LT(p.close(), 1500);
    EXPECT_EQ(p.board.state()["openHandles"].toInt(), 0);
}

TEST(KeyThread, UnpluggedBoardIsRetriedOnceASecondAndClosesQuickly)
{
    PlayerOnBoard p;
    ASSERT_TRUE(waitUntil([&] { return p.board.state()["pendingReads"].toInt() == 1; }));
    const long since = p.board.lastSeq();
    ASSERT_EQ(p.board.ctl({"unplug"}).exitCode, 0);
    QTest::qWait(2500);
    const auto reads = p.board.events("read", 0, since);
    // The pending read fails at the unplug, then about one failed read a second.
    EXPECT_GE(reads.size(), 2u);
    EXPECT_LE(reads.size(), 4u);
    for (const QJsonObject& r : reads)
        EXPECT_FALSE(r["ok"].toBool());
    EXPECT_EQ(p.window->typedText(), "");
    EXPECT_LT(p.close(), 1500);
}

TEST(KeyThread, AbsentBoardEndsTheThreadAtOnce)
{
    SimBoard board;
    Answers answers;
    ProgramFolder folder;
    // Every open fails. The window reports this once and starts no read, so closing takes under
    // 500 ms.
    ASSERT_EQ(board.ctl({"fail", "open", "always"}).exitCode, 0);
    auto window = folder.open();
    EXPECT_EQ(answers.messages, QStringList{"Het openen van de VEK driver is mislukt!"});
    QTest::qWait(100);
    EXPECT_LT(closeTimed(window), 500);
    EXPECT_TRUE(board.events("read").empty());
}
