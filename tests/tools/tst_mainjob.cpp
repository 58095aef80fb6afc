// scripts/main-job.sh, the job behind ./run, on a virtual board that already
// serves board 0: it starts its program only on a board no program holds.
#include "simboard.h"
#include "unitexpbordlib.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using testsupport::SimBoard;

namespace {

// The script in a process group of its own, so that ending it also ends the
// program it started; whatever is left runs no longer than the test.
class MainJob {
public:
    // Without a display the jog program runs offscreen instead of a window;
    // the player needs one (else the script runs its demo), which the
    // offscreen platform stands in for.
    explicit MainJob(const SimBoard& board, const QString& program = "jog",
                     const QString& bin = EXPBORD_BIN_DIR)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        if (program == "player")
            env.insert("DISPLAY", ":offscreen");
        env.insert("EXPBORD_BIN", bin);
        env.insert("EXPBORD_DEVICE_DIR", QString::fromStdString(board.dir()));
        process_.setProcessEnvironment(env);
        process_.setChildProcessModifier([] { ::setpgid(0, 0); });
        process_.start("bash", {MAIN_JOB_SCRIPT, program});
        if (process_.waitForStarted())
            group_ = pid_t(process_.processId());
    }
    ~MainJob()
    {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(-group_, SIGKILL);
            process_.waitForFinished(5000);
        }
        if (group_ > 0 && !waitForGroup(5000)) {
            ::kill(-group_, SIGKILL);
            waitForGroup(5000);
        }
    }
    QProcess& process() { return process_; }
    // SIGTERM to the script and its program, as Ctrl-C would send it; true
    // once both have ended.
    bool stop()
    {
        if (group_ <= 0)
            return false;
        ::kill(-group_, SIGTERM);
        return process_.waitForFinished(10000) && waitForGroup(10000);
    }

private:
    // The program outlives the script by its own shutdown. This process is
    // the subreaper (see main), so the orphaned program becomes its child and
    // is waited for here: nothing the job started runs past the test, where
    // it would go on writing to files the next test or a sanitizer stage's
    // scan of its report folder may already be looking at.
    bool waitForGroup(int ms)
    {
        for (int waited = 0;; waited += 10) {
            int status = 0;
            const pid_t ended = ::waitpid(-group_, &status, WNOHANG);
            if (ended < 0 && errno == ECHILD)
                return true;
            if (ended == 0) {
                if (waited >= ms)
                    return false;
                ::usleep(10000);
            }
        }
    }

    QProcess process_;
    pid_t group_ = 0;
};

class MainJobOnServedBoard : public testing::TestWithParam<int> {};

// A program already on the board (the jog window holds one handle, the player
// two): a second one is not started, and the user is told why.
TEST_P(MainJobOnServedBoard, RefusesABoardInUse)
{
    SimBoard board;
    std::vector<BoardHandle> held;
    for (int i = 0; i < GetParam(); ++i) {
        held.push_back(openBoard(board.devicePath().c_str()));
        ASSERT_NE(held.back(), INVALID_HANDLE_VALUE);
    }
    const long since = board.lastSeq();
    MainJob job(board);
    ASSERT_TRUE(job.process().waitForFinished(10000)) << "the script started a second program";
    EXPECT_EQ(job.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(job.process().exitCode(), 1);
    const std::string err = job.process().readAllStandardError().toStdString();
    EXPECT_NE(err.find("Bord 0 is al in gebruik door een programma"), std::string::npos) << err;
    EXPECT_TRUE(board.events("open", 0, since).empty()) << "something opened the busy board";
    EXPECT_EQ(board.state()["openHandles"].toInt(), GetParam());
    for (BoardHandle h : held)
        closeBoard(h);
}

INSTANTIATE_TEST_SUITE_P(Handles, MainJobOnServedBoard, testing::Values(1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "Open"; });

// A served board that no program holds is used as it is.
TEST(MainJob, StartsTheProgramOnAFreeBoard)
{
    SimBoard board;
    const long since = board.lastSeq();
    MainJob job(board);
    const auto opened = board.waitForEvent(
        [](const QJsonObject& e) { return e["op"] == "open" && e["ok"].toBool(); }, 15000, 0,
        since);
    ASSERT_TRUE(opened) << job.process().readAllStandardError().toStdString();
    EXPECT_TRUE(board.waitForEvent(
        [](const QJsonObject& e) { return e["op"] == "bulkread" && e["ok"].toBool(); }, 5000, 0,
        since))
        << "the jog program does not poll the board";
    ASSERT_TRUE(job.stop());
    EXPECT_TRUE(
        board.waitForEvent([](const QJsonObject& e) { return e["op"] == "close"; }, 5000, 0, since))
        << "the program did not close its handle";
    EXPECT_EQ(board.state()["openHandles"].toInt(), 0);
}

// The player's first start: no player.m3u beside it yet. The script makes two
// sample tracks and a playlist of them, says so once, and leaves an existing
// playlist alone the next time.
TEST(MainJob, FirstPlayerStartGetsSampleTracks)
{
    QTemporaryDir root;
    QDir(root.path()).mkdir("bin");
    const QString bin = root.filePath("bin");
    // The player keeps its playlist beside its real program file: a copy.
    ASSERT_TRUE(QFile::copy(QString(EXPBORD_BIN_DIR) + "/player", bin + "/player"));
    for (const char* tool : {"expbord-sim", "audiofixturegen"})
        ASSERT_TRUE(QFile::link(QString(EXPBORD_BIN_DIR) + "/" + tool, bin + "/" + tool));
    SimBoard board;
    for (int run = 0; run < 2; ++run) {
        const long since = board.lastSeq();
        MainJob job(board, "player", bin);
        ASSERT_TRUE(board.waitForEvent(
            [](const QJsonObject& e) { return e["op"] == "open" && e["ok"].toBool(); }, 30000, 0,
            since))
            << job.process().readAllStandardError().toStdString();
        ASSERT_TRUE(job.stop());
        // The player may still be closing its handles when the script ends.
        for (int i = 0; i < 500 && board.state()["openHandles"].toInt() != 0; ++i)
            ::usleep(10000);
        const QString said = job.process().readAllStandardOutput();
        EXPECT_EQ(said.contains("met twee voorbeeldnummers"), run == 0) << said.toStdString();
        QFile list(bin + "/player.m3u");
        ASSERT_TRUE(list.open(QIODevice::ReadOnly));
        const QStringList entries = QString(list.readAll()).split("\r\n", Qt::SkipEmptyParts);
        ASSERT_EQ(entries.size(), 2);
        for (const QString& entry : entries) {
            EXPECT_TRUE(entry.endsWith(".mp3"));
            EXPECT_GT(QFileInfo(entry).size(), 50000) << entry.toStdString();
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Programs the scripts leave behind become this process's children.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
