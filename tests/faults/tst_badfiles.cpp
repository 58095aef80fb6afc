// Bad files chosen by the user, through the window on a virtual board: tracks
// that hold no playable audio, a player.m3u that is no file to read, and
// firmware images that cannot be loaded.
#include "component.h"
#include "faulttesting.h"
#include "fifowatchdog.h"
#include "statusbar.h"
#include "timer.h"

#include "unitaudioplayer.h"
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <sys/stat.h>

using namespace faulttest;
using namespace std::chrono_literals;
using S = std::vector<std::string>;

struct BadTrackCase {
    const char* name;
    const char* fixture; // nullptr: the file is not there; "fifo", "folder": made here
};

void PrintTo(const BadTrackCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadTrack : public ::testing::TestWithParam<BadTrackCase> {};

// F1 picks the track: its name is shown on screen and on the board, but it is
// not reported as playing, so no play time and no running light; Play does
// not change that.
TEST_P(BadTrack, IsNamedButNotPlayed)
{
    const BadTrackCase& c = GetParam();
    PlayerRun r;
    const QString file = r.folder.dir.filePath(QString(c.name) + ".mp3");
    const std::string fixture = c.fixture ? c.fixture : "";
    if (fixture == "fifo") {
        ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    } else if (fixture == "folder") {
        ASSERT_TRUE(QDir().mkpath(file + "/inhoud.mp3"));
    } else if (c.fixture) {
        ASSERT_TRUE(QFile::copy(QString(AUDIO_FIXTURE_DIR "/") + c.fixture, file));
    }
    ASSERT_TRUE(writeAll(r.folder.playlistFile(), QFile::encodeName(file) + "\r\n"));
    // An open that blocks holds the GUI thread inside the waits below.
    testsupport::FifoWatchdog dog(QFile::encodeName(file).toStdString(), 3s);
    r.open();
    ASSERT_TRUE(waitUntil([&] { return r.readPending(); }));
    const long since = r.board.lastSeq();
    ASSERT_EQ(r.board.ctl({"keys", "05", "F0", "05"}).exitCode, 0);
    const std::string shown = std::string(c.name) + ".mp3";
    ASSERT_TRUE(waitUntil(
        [&] { return r.board.state()["display"].toArray()[0] == QString::fromStdString(shown); }));
    r.window->buttonPlayClick();
    QTest::qWait(250);

    EXPECT_EQ(
        testsupport::component<gui::StatusBar>(r.window.get(), "statusBarStatus")->panelText(0),
        QString::fromStdString(shown));
    EXPECT_EQ(r.window->audioPlayer->stream, 0u);
    EXPECT_FALSE(r.window->timerPlaying->enabled());
    EXPECT_FALSE(r.window->timerPosition->enabled());
    // Only the key's flash reached the LEDs: on, then off.
    EXPECT_EQ(r.requests("leds", "pattern", since), (S{"FF", "00"}));
    r.window->timerPositionTimer();
    EXPECT_EQ(
        testsupport::component<gui::StatusBar>(r.window.get(), "statusBarStatus")->panelText(1),
        "--:--");
    EXPECT_TRUE(r.answers.messages.isEmpty());
    EXPECT_FALSE(dog.fired()) << "opening the track blocked until the watchdog opened the FIFO";
}

INSTANTIATE_TEST_SUITE_P(Files, BadTrack,
                         ::testing::Values(BadTrackCase{"missing", nullptr},
                                           BadTrackCase{"empty", "empty.mp3"},
                                           BadTrackCase{"text", "text.mp3"},
                                           BadTrackCase{"truncated", "truncated_first_frame.mp3"},
                                           BadTrackCase{"random", "random.mp3"},
                                           // Would hold a reader until a writer comes.
                                           BadTrackCase{"fifo", "fifo"},
                                           BadTrackCase{"folder", "folder"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadPlaylistCase {
    const char* name;
    bool fifo; // else a folder
};

void PrintTo(const BadPlaylistCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadPlaylist : public ::testing::TestWithParam<BadPlaylistCase> {};

// A player.m3u that is not a regular file holds up nothing: the window says
// it cannot read it, goes on to the board with an empty list, and leaves the
// file as it was at its end.
TEST_P(BadPlaylist, IsReportedAndLeftAsItWas)
{
    const BadPlaylistCase& c = GetParam();
    PlayerRun r;
    const QString path = r.folder.playlistFile();
    const std::string native = QFile::encodeName(path).toStdString();
    if (c.fifo) {
        ASSERT_EQ(::mkfifo(native.c_str(), 0600), 0);
    } else {
        ASSERT_TRUE(QDir().mkpath(path + "/inhoud"));
    }
    {
        testsupport::FifoWatchdog dog(native, 3s);
        r.open();
        EXPECT_FALSE(dog.fired())
            << "reading player.m3u blocked until the watchdog opened the FIFO";
    }
    EXPECT_EQ(r.answers.messages,
              QStringList{"Lezen van de afspeellijst \"" + path + "\" is mislukt!"});
    EXPECT_EQ(testsupport::component<QListWidget>(r.window.get(), "listBoxPlaylist")->count(), 0);
    EXPECT_NE(r.window->device, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(waitUntil([&] { return r.readPending(); })) << "the key reader never reads";

    r.close();
    struct stat st {};
    ASSERT_EQ(::lstat(native.c_str(), &st), 0);
    EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
    EXPECT_EQ(
        QDir(r.folder.dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
        QStringList{"player.m3u"});
    EXPECT_EQ(r.answers.messages.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Files, BadPlaylist,
                         ::testing::Values(BadPlaylistCase{"Fifo", true},
                                           BadPlaylistCase{"Folder", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadImageCase {
    const char* name;
    enum Kind { Missing, Folder, Bytes } kind;
    int size;
    bool message; // false: the dialog does not accept the file, as on Cancel
    S requests;   // what reaches the board
    int cpucs;
};

void PrintTo(const BadImageCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadFirmware : public ::testing::TestWithParam<BadImageCase> {};

// The download fails with the message naming the file (a missing file the
// dialog does not accept at all); the window keeps its handle and the board is
// left as the failed request left it: held in reset once the hold went through.
TEST_P(BadFirmware, NamesTheFileAndKeepsTheBoard)
{
    const BadImageCase& c = GetParam();
    PlayerRun r;
    r.open();
    ASSERT_TRUE(waitUntil([&] { return r.readPending(); }));
    const QString path = r.folder.dir.filePath(QString(c.name) + ".bix");
    if (c.kind == BadImageCase::Folder) {
        ASSERT_TRUE(QDir().mkpath(path + "/inhoud"));
    } else if (c.kind == BadImageCase::Bytes) {
        ASSERT_TRUE(writeAll(path, QByteArray(c.size, '\x5A')));
    }
    r.answers.files.push_back(path);
    const BoardHandle device = r.window->device;
    const long since = r.board.lastSeq();
    testsupport::component<QPushButton>(r.window.get(), "buttonFirmware")->click();

    const QString failed =
        "Downloaden van firmware \"" + path + "\" naar het experimenteerbord is mislukt!";
    EXPECT_EQ(r.answers.messages, c.message ? QStringList{failed} : QStringList{});
    EXPECT_EQ(r.answers.dialogs, 1);
    EXPECT_EQ(r.window->device, device);
    S requests;
    bool readEnded = false;
    for (const QJsonObject& e : r.board.events(0, since)) {
        // Reads are the key reader's, on its own handle.
        if (e["op"] == "read") {
            readEnded |= !e["ok"].toBool();
            continue;
        }
        requests.push_back(
            e["op"].toString().toStdString() + " " + e["addr"].toString().toStdString() + " " +
            std::to_string(e["length"].toInteger()) + (e["ok"].toBool() ? "" : " failed"));
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(r.board.state()["cpucs"].toInt(), c.cpucs);
    // The firmware stopped with the reset, and the key read it served with it.
    EXPECT_EQ(readEnded, c.cpucs == 1);
    // The window goes on with its handle; a board left in reset takes no text.
    const long later = r.board.lastSeq();
    r.window->setTypedText("X");
    EXPECT_EQ(r.requests("write", "text", later), S{c.cpucs == 1 ? "2X failed" : "2X"});
    EXPECT_EQ(r.board.state()["display"].toArray()[2], c.cpucs == 1 ? "" : "X");
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFirmware,
    ::testing::Values(BadImageCase{"Missing", BadImageCase::Missing, 0, false, {}, 0},
                      // Not readable as a file, not even by root.
                      BadImageCase{"Folder", BadImageCase::Folder, 0, true, {}, 0},
                      // One byte past the RAM (0x0000..0x1B3F): held in reset, the transfer fails.
                      BadImageCase{"PastTheRam", BadImageCase::Bytes, 0x1B41, true,
                                   S{"anchor 7F92 1", "anchor 0000 6977 failed"}, 1},
                      // Larger than the whole 64 KiB address space.
                      BadImageCase{"PastTheAddressSpace", BadImageCase::Bytes, 0x10001, true,
                                   S{"anchor 7F92 1", "anchor 0000 65537 failed"}, 1},
                      // Larger than any request frame: the transfer fails before it is
                      // sent, and the handle keeps working.
                      BadImageCase{"PastTheFrameLimit", BadImageCase::Bytes, 17 << 20, true,
                                   S{"anchor 7F92 1"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });
