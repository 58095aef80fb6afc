// The player installed where its user cannot write (as a package puts it):
// run as another user, it keeps the playlist in that user's data folder
// across restarts, starting from the file beside the program; with nowhere to
// write, it says so at the start and not again at the end.
#include "faulttesting.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace faulttest;

namespace {

constexpr uid_t nobody = 65534;

class InstalledPlayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run the player as another user";
        if (!QFileInfo::exists("/usr/bin/setpriv"))
            GTEST_SKIP() << "needs setpriv (util-linux) to run the player as another user";
        ASSERT_TRUE(scene.isValid());
        ASSERT_EQ(::chmod(path("").constData(), 0755), 0);
        ASSERT_TRUE(QDir(scene.path()).mkpath("bin"));
        ASSERT_TRUE(QDir(scene.path()).mkpath("home"));
        ASSERT_EQ(::chown(path("home").constData(), nobody, nobody), 0);
        ASSERT_TRUE(QFile::copy(PLAYER_EXECUTABLE, scene.filePath("bin/player")));
        ASSERT_EQ(::chmod(path("bin/player").constData(), 0755), 0);
    }

    QByteArray path(const char* relative) const
    {
        return QFile::encodeName(scene.filePath(relative));
    }

    // One run as nobody, with no board: it waits in its first message box
    // until SIGTERM, which closes that one and lets no other wait. Returns
    // what it said on stderr.
    QByteArray run(const QString& home)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("XDG_DATA_HOME");
        env.insert("HOME", home);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("SDL_AUDIODRIVER", "dummy");
        env.insert("EXPBORD_TRANSPORT", "sim");
        env.insert("EXPBORD_DEVICE_DIR", scene.filePath("home/geen-bord"));
        env.insert("EXPBORD_DEBUG", "1");
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start("/usr/bin/setpriv",
                {"--reuid=65534", "--regid=65534", "--clear-groups", scene.filePath("bin/player")});
        if (!p.waitForStarted())
            return "<not started>";
        QByteArray said;
        QElapsedTimer t;
        t.start();
        while (!said.contains("message box up: ") && t.elapsed() < 10000 &&
               p.state() == QProcess::Running) {
            p.waitForReadyRead(50);
            said += p.readAllStandardError();
        }
        ::kill(pid_t(p.processId()), SIGTERM);
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(5000);
            ADD_FAILURE() << "the player did not end";
        }
        said += p.readAllStandardError();
        return said;
    }

    QTemporaryDir scene;
};

TEST_F(InstalledPlayer, KeepsThePlaylistInTheUsersDataFolder)
{
    ASSERT_TRUE(writeAll(scene.filePath("bin/player.m3u"), "/m/een.mp3\r\n/m/twee.mp3\r\n"));
    const QString data = scene.filePath("home/.local/share/expbord/player.m3u");

    const QByteArray first = run(scene.filePath("home"));
    EXPECT_FALSE(first.contains("Opslaan van de afspeellijst")) << first.toStdString();
    EXPECT_EQ(readAll(data), QByteArray("/m/een.mp3\r\n/m/twee.mp3\r\n")) << first.toStdString();
    EXPECT_EQ(QFileInfo(data).ownerId(), nobody);

    // From now on the user's own file counts, whatever the one beside says.
    ASSERT_TRUE(writeAll(data, "/m/drie.mp3\r\n"));
    ASSERT_TRUE(writeAll(scene.filePath("bin/player.m3u"), "/m/nieuw.mp3\r\n"));
    const QByteArray second = run(scene.filePath("home"));
    EXPECT_EQ(readAll(data), QByteArray("/m/drie.mp3\r\n")) << second.toStdString();
    EXPECT_EQ(readAll(scene.filePath("bin/player.m3u")), QByteArray("/m/nieuw.mp3\r\n"));
}

TEST_F(InstalledPlayer, WithNowhereToWriteItSaysSoAtTheStart)
{
    // A home the user cannot write.
    ASSERT_TRUE(QDir(scene.path()).mkpath("closed"));
    const QByteArray said = run(scene.filePath("closed"));
    EXPECT_TRUE(said.contains("message box up: De afspeellijst kan niet worden bewaard"))
        << said.toStdString();
    // Not again at the end, and nothing was written.
    EXPECT_FALSE(said.contains("Opslaan van de afspeellijst")) << said.toStdString();
    EXPECT_EQ(QDir(scene.filePath("bin")).entryList(QDir::Files), QStringList{"player"});
    EXPECT_FALSE(QFileInfo::exists(scene.filePath("closed/.local")));
}

} // namespace
