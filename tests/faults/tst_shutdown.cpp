// The player's shutdown in the board states not met elsewhere: a key hand-off
// already waiting for the GUI thread, and a modal message open when the
// program is told to quit. The window must be gone within 1.5 s.
#include "component.h"
#include "faulttesting.h"
#include "statusbar.h"

#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <csignal>

using namespace faulttest;

TEST(Shutdown, KeyHandOffInFlightIsServedBeforeTheKeyBufferGoes)
{
    PlayerRun r;
    r.open();
    ASSERT_TRUE(waitUntil([&] { return r.readPending(); }));
    const long since = r.board.lastSeq();
    // The read completes while the GUI thread is busy here, so the reader
    // waits in its hand-off when the shutdown begins.
    ASSERT_EQ(r.board.ctl({"keys", "1C"}).exitCode, 0);
    ASSERT_TRUE(waitBlocked([&] { return !r.board.events("read", 0, since).empty(); }));
    QThread::msleep(50);
    ASSERT_EQ(r.window->typedText(), "") << "the hand-off was not in flight";

    EXPECT_LT(r.close(), 1500);
    // The hand-off ran within the shutdown, on a live key buffer and board handle.
    EXPECT_EQ(r.requests("write", "text", since), std::vector<std::string>{"2A"});
    EXPECT_EQ(r.openHandles(), 0);
    EXPECT_EQ(r.board.state()["pendingReads"].toInt(), 0);
    EXPECT_TRUE(r.answers.messages.isEmpty());
}

// The window's handle stops working (a connection the board dropped) while
// the reader's read is pending: the shutdown ends that read another way.
TEST(Shutdown, DeadWindowHandleWhileAReadIsPending)
{
    PlayerRun r;
    r.open();
    ASSERT_TRUE(waitUntil([&] { return r.readPending(); }));
    ASSERT_TRUE(closeBoard(r.window->device));
    ASSERT_FALSE(setBoardLeds(r.window->device, 0xFF)) << "the window's handle still works";
    EXPECT_LT(r.close(), 1500);
    EXPECT_EQ(r.openHandles(), 0);
    EXPECT_EQ(r.board.state()["pendingReads"].toInt(), 0);
}

struct ModalCase {
    const char* name;
    std::vector<std::string> fault;
    bool readerOpens; // the key reader's own open works
};

void PrintTo(const ModalCase& c, std::ostream* os)
{
    *os << c.name;
}

class ModalMessageOpen : public ::testing::TestWithParam<ModalCase> {};

const QByteArray openFailed = "Het openen van de VEK driver is mislukt!";

// The lines a program started with EXPBORD_DEBUG=1 writes for a message box.
QByteArray boxUp(const QByteArray& text)
{
    return "expbord: message box up: " + text + "\n";
}

QByteArray boxGone(const QByteArray& text)
{
    return "expbord: message box gone: " + text + "\n";
}

// The program's open fails and its message box is up, holding up the start:
// the key reader has not opened the board yet. SIGTERM closes the box and the
// window; the start goes on only then, and the shutdown runs its steps.
TEST_P(ModalMessageOpen, SigtermEndsTheProgramQuickly)
{
    const ModalCase& c = GetParam();
    SimBoard board;
    PlayerProgram player(board);
    ASSERT_TRUE(player.copied());
    ASSERT_TRUE(writeAll(player.playlistFile(), "/m/een.mp3\r\n"));
    ASSERT_EQ(board.ctl(c.fault).exitCode, 0);
    player.process().setProcessChannelMode(QProcess::SeparateChannels);
    player.setEnv("EXPBORD_DEBUG", "1");
    ASSERT_TRUE(player.start());
    ASSERT_TRUE(player.waitForErrorOutput(boxUp(openFailed), 10000))
        << "the box never came up; stderr:\n"
        << player.errorOutput().toStdString();
    const long boxShown = board.lastSeq();
    const auto opens = board.events("open");
    ASSERT_EQ(opens.size(), 1u) << "more than the window's open came before the box";
    EXPECT_FALSE(opens[0]["ok"].toBool());

    ASSERT_NO_FATAL_FAILURE(endsQuicklyOnSigterm(player));
    EXPECT_TRUE(player.errorOutput().contains(boxGone(openFailed)));
    // The key reader's open came after the box, with the result the board gave.
    const auto later = board.events("open", 0, boxShown);
    ASSERT_FALSE(later.empty()) << "the start did not go on after the box";
    EXPECT_EQ(later[0]["ok"].toBool(), c.readerOpens);
    const QJsonObject state = board.state();
    EXPECT_EQ(state["openHandles"].toInt(), 0);
    EXPECT_EQ(state["pendingReads"].toInt(), 0);
    EXPECT_EQ(readAll(player.playlistFile()), QByteArray("/m/een.mp3\r\n"));
}

INSTANTIATE_TEST_SUITE_P(
    States, ModalMessageOpen,
    ::testing::Values(
        // No board at all as far as the program can tell: the reader ends at once.
        ModalCase{"BoardAbsent", {"fail", "open", "always"}, false},
        // Only the window's open fails; the reader's own open works.
        ModalCase{"WindowWithoutHandle", {"fail", "open"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The save at shutdown fails: one SIGTERM is all it takes. The box that a
// failed save would show goes to stderr instead of waiting for a user.
TEST(Shutdown, FailedSaveAfterASignalDoesNotWait)
{
    SimBoard board;
    PlayerProgram player(board);
    ASSERT_TRUE(player.copied());
    ASSERT_TRUE(writeAll(player.playlistFile(), "/m/een.mp3\r\n"));
    player.process().setProcessChannelMode(QProcess::SeparateChannels);
    ASSERT_TRUE(player.start());
    ASSERT_TRUE(waitUntil([&] { return board.state()["pendingReads"].toInt() == 1; }, 10000));
    // A folder that is not empty cannot be replaced by the saved file.
    ASSERT_TRUE(QFile::remove(player.playlistFile()));
    ASSERT_TRUE(QDir().mkpath(player.playlistFile() + "/bezet"));

    ASSERT_NO_FATAL_FAILURE(endsQuicklyOnSigterm(player));
    EXPECT_TRUE(player.process().readAllStandardError().contains("Opslaan van de afspeellijst"));
    EXPECT_TRUE(QFileInfo(player.playlistFile() + "/bezet").isDir());
    EXPECT_EQ(QDir(player.folder()).entryList(QDir::Files), QStringList{"player"});
    EXPECT_EQ(board.state()["openHandles"].toInt(), 0);
}

// An unreadable playlist and no board: the signal closes the first box, and
// the second, which comes after it, does not wait either.
TEST(Shutdown, BoxesAfterTheSignalDoNotWait)
{
    SimBoard board;
    PlayerProgram player(board);
    ASSERT_TRUE(player.copied());
    ASSERT_TRUE(QDir().mkpath(player.playlistFile()));
    ASSERT_EQ(board.ctl({"fail", "open", "always"}).exitCode, 0);
    player.process().setProcessChannelMode(QProcess::SeparateChannels);
    player.setEnv("EXPBORD_DEBUG", "1");
    ASSERT_TRUE(player.start());
    const QByteArray readFailed = "Lezen van de afspeellijst \"" +
                                  QFile::encodeName(player.playlistFile()) + "\" is mislukt!";
    ASSERT_TRUE(player.waitForErrorOutput(boxUp(readFailed), 10000))
        << "the playlist box never came up; stderr:\n"
        << player.errorOutput().toStdString();
    ASSERT_TRUE(board.events("open").empty()) << "the box did not hold up the start";

    ASSERT_NO_FATAL_FAILURE(endsQuicklyOnSigterm(player));
    const QByteArray said = player.errorOutput();
    EXPECT_TRUE(said.contains(boxGone(readFailed))) << said.toStdString();
    // The open failed after the signal: its text went to stderr, never a box.
    EXPECT_TRUE(said.contains("ORLU: " + openFailed + "\n")) << said.toStdString();
    EXPECT_FALSE(said.contains(boxUp(openFailed))) << said.toStdString();
    EXPECT_FALSE(board.events("open").empty());
    EXPECT_TRUE(QFileInfo(player.playlistFile()).isDir()) << "the unreadable playlist stays";
}

// The reader's read is pending and the board will not end it: the abort is
// refused, or no handle can be had to send it on. After a second of asking,
// the read is cut off at our end; the playlist is saved.
struct StuckReadCase {
    const char* name;
    std::function<void(PlayerRun&)> block;
};

void PrintTo(const StuckReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class StuckRead : public ::testing::TestWithParam<StuckReadCase> {};

TEST_P(StuckRead, ShutdownStillEndsAndSaves)
{
    PlayerRun r;
    r.open();
    ASSERT_TRUE(waitUntil([&] { return r.readPending(); }));
    testsupport::component<QListWidget>(r.window.get(), "listBoxPlaylist")->addItem("x");
    testsupport::component<QListWidget>(r.window.get(), "listBoxPlaylist")
        ->item(0)
        ->setData(Qt::UserRole, QByteArray("/m/x.mp3"));
    GetParam().block(r);

    const qint64 took = r.close();
    EXPECT_LT(took, 1500);
    EXPECT_GT(took, 900) << "the board was to leave the read pending";
    EXPECT_EQ(readAll(r.folder.playlistFile()), QByteArray("/m/x.mp3\r\n"));
    EXPECT_TRUE(waitUntil([&] { return r.board.state()["pendingReads"].toInt() == 0; }))
        << "the board still holds the read";
}

INSTANTIATE_TEST_SUITE_P(
    Boards, StuckRead,
    ::testing::Values(StuckReadCase{"AbortAlwaysFails",
                                    [](PlayerRun& r) {
                                        r.arm({"fail", "abort", "always"});
                                    }},
                      StuckReadCase{"NoHandleAndNoOpen",
                                    [](PlayerRun& r) {
                                        ASSERT_TRUE(closeBoard(r.window->device));
                                        r.window->device = INVALID_HANDLE_VALUE;
                                        r.arm({"fail", "open", "always"});
                                    }},
                      // The socket is gone from the folder, while the daemon keeps the
                      // reader's connection: nothing new can reach the board.
                      StuckReadCase{"SocketGone",
                                    [](PlayerRun& r) {
                                        ASSERT_TRUE(closeBoard(r.window->device));
                                        r.window->device = INVALID_HANDLE_VALUE;
                                        ASSERT_EQ(::unlink((r.board.dir() + "/ezusb-0").c_str()),
                                                  0);
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// The virtual board stops answering (its process is stopped) while the
// program is at work on it: the player plays a track, so its timers send a
// request every 100 ms; jog polls every 50 ms. Requests over the socket have
// no time-out of their own, so only the quit can end the one that waits.
struct SilentBoardCase {
    const char* name;
    bool player;
};

void PrintTo(const SilentBoardCase& c, std::ostream* os)
{
    *os << c.name;
}

class SilentBoard : public ::testing::TestWithParam<SilentBoardCase> {};

TEST_P(SilentBoard, OneSigtermEndsTheProgramWithin1500Ms)
{
    SimBoard board;
    PlayerProgram player(board);
    ASSERT_TRUE(player.copied());
    const QByteArray playlist = AUDIO_FIXTURE_DIR "/tone440_4s.mp3\r\n";
    ASSERT_TRUE(writeAll(player.playlistFile(), playlist));
    QProcess jog;
    QProcess& program = GetParam().player ? player.process() : jog;
    if (GetParam().player) {
        ASSERT_TRUE(player.start());
        ASSERT_TRUE(waitUntil([&] { return board.state()["pendingReads"].toInt() == 1; }, 10000));
        ASSERT_EQ(board.ctl({"keys", "05"}).exitCode, 0); // F1: the first entry plays
        ASSERT_EQ(board.ctl({"keys", "F0", "05"}).exitCode, 0);
        ASSERT_TRUE(waitUntil(
            [&] { return board.state()["display"].toArray()[1].toString().startsWith("00:0"); },
            10000))
            << "the track does not play";
    } else {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("EXPBORD_DEVICE_DIR", QString::fromStdString(board.dir()));
        jog.setProcessEnvironment(env);
        jog.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        jog.start(JOG_EXECUTABLE, {});
        ASSERT_TRUE(jog.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return board.events("bulkread").size() > 2; }, 10000))
            << "jog does not poll";
    }
    ASSERT_EQ(::kill(board.pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{board.pid()};
    QThread::msleep(300);

    QElapsedTimer t;
    t.start();
    ::kill(pid_t(program.processId()), SIGTERM);
    const bool ended = program.waitForFinished(10000);
    std::cout << "[ timing   ] " << GetParam().name << " quit from a stopped virtual board: "
              << (ended ? std::to_string(t.elapsed()) + " ms" : "not within 10 s") << "\n";
    ASSERT_TRUE(ended);
    EXPECT_LT(t.elapsed(), 1500);
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    if (GetParam().player) {
        EXPECT_EQ(readAll(player.playlistFile()), playlist);
    }
    if (jog.state() != QProcess::NotRunning) {
        jog.kill();
        jog.waitForFinished(5000);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, SilentBoard,
                         ::testing::Values(SilentBoardCase{"Player", true},
                                           SilentBoardCase{"Jog", false}),
                         [](const auto& info) { return std::string(info.param.name); });
