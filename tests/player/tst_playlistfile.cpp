/*
 * Tests the playlist module: the line parser and formatter, and loading at window start and saving
 * at window end. It checks that a save keeps links and permission bits, which symbolic links a
 * save follows according to who owns them and their folders, that non-regular files load as
 * unreadable, and where player.m3u is placed for a user. Tests that hand files to other users need
 * root and skip otherwise. They build scenes with chown and run the code under test as another uid
 * in a forked child through asUser. Several tests also require that no file whose name contains
 * ".m3u." is left after a save.
 */
#include "playertesting.h"
#include "playlistfile.h"
#include "playlistplace.h"
#include "statusbar.h"

#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include "fifowatchdog.h"
#include "printrows.h"
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <csignal>

#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using playertest::Answers;
using playertest::NoBoard;
using playertest::ProgramFolder;

using testsupport::PrintTo;

namespace {

// A file that cannot be opened gives the marker text "<unreadable>" instead of empty bytes, so a
// missing file never compares equal to an empty playlist.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// The ASSERT only leaves this helper on failure. The calling test goes on, with the failure
// already recorded.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

struct ParseCase {
    const char* name;
    std::string text;
    playlist::Entries entries;
};

class PlaylistParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PlaylistParse, SplitsLines)
{
    // Cases: any CR, LF or CRLF ends a line, and CRLF counts once. "a\r\n\nb" therefore has an
    // empty middle entry. A last line with no line end still counts. "\n" gives one empty entry,
    // while "" gives none. Nothing is trimmed, "#" lines are entries like any other, and non-ASCII
    // bytes come through unchanged.
    EXPECT_EQ(playlist::parse(GetParam().text), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaylistParse,
    ::testing::Values(
        ParseCase{"Empty", "", {}}, ParseCase{"CrLf", "a\r\nb\r\n", {"a", "b"}},
        ParseCase{"LfOnly", "a\nb\n", {"a", "b"}},
        ParseCase{"NoFinalLineEnd", "a\r\nb", {"a", "b"}},
        ParseCase{"LoneCr", "a\rb\r", {"a", "b"}},
        ParseCase{"MixedEnds", "a\r\nb\nc\rd", {"a", "b", "c", "d"}},
        ParseCase{"BlankLines", "\r\n\r\nx\r\n", {"", "", "x"}},
        ParseCase{"CrThenLfIsOneEnd", "a\r\n\nb", {"a", "", "b"}},
        ParseCase{"NothingTrimmed", "  a b \t\r\n#EXTM3U\r\n", {"  a b \t", "#EXTM3U"}},
        ParseCase{"EightBit", "caf\xE9\r\n\xC3\xA9t\xC3\xA9\r\n", {"caf\xE9", "\xC3\xA9t\xC3\xA9"}},
        ParseCase{"LoneLineEnd", "\n", {""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaylistFormat, EveryEntryEndsInCrLfAndEmptyListIsEmpty)
{
    // Every entry, the last one included, gets CRLF, so an empty list formats to no bytes at all.
    // Parsing the formatted text gives back the same entries, blanks included.
    EXPECT_EQ(playlist::format({}), "");
    EXPECT_EQ(playlist::format({"a", "", "#b"}), "a\r\n\r\n#b\r\n");
    const playlist::Entries entries{"", "#x", " y ", "caf\xE9", "\xC3\xA9"};
    EXPECT_EQ(playlist::parse(playlist::format(entries)), entries);
}

TEST(PlaylistFile, WindowLoadsInFileOrderAndSavesOnShutdown)
{
    NoBoard board;
    Answers answers;
    ProgramFolder folder;
    // The input mixes LF, a blank line, CRLF, and a last line with no line end. All four lines
    // load as tracks in file order.
    writeFile(folder.playlistFile(), "/m/one.mp3\n\n#two\r\ncaf\xE9.mp3");
    {
        auto window = folder.open();
        ASSERT_EQ(window->trackCount(), 4);
        EXPECT_EQ(window->trackPath(0), "/m/one.mp3");
        EXPECT_EQ(window->trackPath(1), "");
        EXPECT_EQ(window->trackPath(2), "#two");
        EXPECT_EQ(window->trackPath(3), "caf\xE9.mp3");
        EXPECT_EQ(window->itemIndex(), -1);
        answers.files.push_back(QString::fromUtf8("/m/\xC3\xA9t\xC3\xA9.mp3"));
        // The window is destroyed at the end of this block, and that is when the list is saved.
        window->buttonTrackAddClick();
    }
    // The saved file has CRLF throughout. The added path is written as its UTF-8 bytes, next to
    // the loaded entry's raw byte.
    EXPECT_EQ(readAll(folder.playlistFile()),
              QByteArray("/m/one.mp3\r\n\r\n#two\r\ncaf\xE9.mp3\r\n/m/\xC3\xA9t\xC3\xA9.mp3\r\n"));
    EXPECT_EQ(QDir(folder.dir.path()).entryList(QDir::Files),
              QStringList{"player.m3u"}); // no temporary file left behind
}

TEST(PlaylistFile, EmptyListWritesZeroBytesAndMissingFileIsCreated)
{
    NoBoard board;
    Answers answers;
    ProgramFolder folder;
    // reset() destroys the window at once, so the save of the empty list runs before the checks.
    folder.open().reset();
    ASSERT_TRUE(QFile::exists(folder.playlistFile()));
    EXPECT_EQ(readAll(folder.playlistFile()), QByteArray());
    // Creating a missing playlist is no error. The only message is the board one.
    EXPECT_EQ(answers.messages, QStringList{"Het openen van de VEK driver is mislukt!"});
}

TEST(PlaylistFile, FailedSaveTellsOnceAndLeavesTheOldFile)
{
    NoBoard board;
    Answers answers;
    ProgramFolder folder;
    const QByteArray old = "/m/old.mp3\r\n";
    writeFile(folder.playlistFile(), old);
    auto window = folder.open();
    // 2000 long paths make the saved text far larger than the 4096-byte limit set below.
    for (int i = 0; i < 2000; ++i) {
        answers.files.push_back(QString("/m/a-rather-long-path-for-a-track-%1.mp3").arg(i));
        window->buttonTrackAddClick();
    }
    answers.messages.clear();
    // A file-size limit makes the write fail half-way, as a full disk would.
    rlimit saved{};
    // The soft RLIMIT_FSIZE limit makes writes past 4096 bytes fail. SIGXFSZ is ignored because it
    // would otherwise end the process.
    getrlimit(RLIMIT_FSIZE, &saved);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    // The save runs inside the window's destruction, so the limit must be in force across reset().
    // It is restored at once afterwards for the rest of the test run.
    window.reset();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    // Exactly one message, naming the file. The old file keeps its old bytes and nothing else is
    // left beside it.
    ASSERT_EQ(answers.messages.size(), 1);
    EXPECT_TRUE(answers.messages[0].startsWith("Opslaan van de afspeellijst \""));
    EXPECT_TRUE(answers.messages[0].contains(folder.playlistFile()));
    EXPECT_EQ(readAll(folder.playlistFile()), old);
    EXPECT_EQ(QDir(folder.dir.path()).entryList(QDir::Files), QStringList{"player.m3u"});
}

TEST(PlaylistFile, UnreadablePlaylistIsNotOverwritten)
{
    NoBoard board;
    Answers answers;
    ProgramFolder folder;
    // A folder in the playlist's place cannot be read as a playlist, not even by root.
    ASSERT_TRUE(QDir().mkdir(folder.playlistFile()));
    QFile inside(folder.playlistFile() + "/keep");
    ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
    inside.close();
    folder.open().reset();
    EXPECT_TRUE(QFileInfo(folder.playlistFile()).isDir());
    EXPECT_TRUE(QFile::exists(folder.playlistFile() + "/keep"));
    // Two messages: the board failure and the read failure. The directory and its contents are
    // left in place at shutdown.
    ASSERT_EQ(answers.messages.size(), 2);
    EXPECT_TRUE(answers.messages.contains(
        QString("Lezen van de afspeellijst \"%1\" is mislukt!").arg(folder.playlistFile())));
}

TEST(PlaylistFile, SigtermSavesThePlaylist)
{
    ProgramFolder folder;
    QTemporaryDir devices;
    // Runs the built executable as a separate process, from a copy placed in the program folder so
    // that it uses this folder's playlist.
    ASSERT_TRUE(QFile::copy(PLAYER_EXECUTABLE, folder.programFile()));
    writeFile(folder.playlistFile(), "/m/one.mp3\n/m/two.mp3");
    QProcess player;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("SDL_AUDIODRIVER", "dummy");
    // The device folder given is a fresh, empty temporary folder, so the board's open-failure box
    // comes up.
    env.insert("EXPBORD_DEVICE_DIR", devices.path());
    // Notes on stderr when a message box is up.
    env.insert("EXPBORD_DEBUG", "1");
    player.setProcessEnvironment(env);
    player.setReadChannel(QProcess::StandardError);
    player.start(folder.programFile(), {});
    ASSERT_TRUE(player.waitForStarted());
    // The signal must close the open-failure box and the window.
    const QByteArray boxUp = "expbord: message box up: Het openen van de VEK driver is mislukt!\n";
    QByteArray said;
    QElapsedTimer t;
    t.start();
    // Reads stderr in 20 ms steps until the box line appears, 10 seconds pass, or the process
    // stops.
    while (!said.contains(boxUp) && t.elapsed() < 10000 && player.state() == QProcess::Running) {
        player.waitForReadyRead(20);
        said += player.readAllStandardError();
    }
    ASSERT_TRUE(said.contains(boxUp)) << said.toStdString();
    ::kill(pid_t(player.processId()), SIGTERM);
    ASSERT_TRUE(player.waitForFinished(5000));
    EXPECT_EQ(player.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(player.exitCode(), 0);
    EXPECT_EQ(readAll(folder.playlistFile()), QByteArray("/m/one.mp3\r\n/m/two.mp3\r\n"));
}

// What the user made of player.m3u survives a save: a link stays a link and
// the file it leads to gets the list, a file keeps its permission bits.
struct SaveShapeCase {
    const char* name;
    // Prepares dir; returns the path the save is given.
    std::function<QString(const QDir& dir)> prepare;
    const char* savedAt; // file that must hold the list, relative to dir
    int mode;            // its expected permission bits
    const char* linkAt;  // a link that must still be a link, or null
};

// Prints the case name in failure output.
void PrintTo(const SaveShapeCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlaylistSaveShape : public ::testing::TestWithParam<SaveShapeCase> {};

TEST_P(PlaylistSaveShape, KeepsLinksAndMode)
{
    const SaveShapeCase& c = GetParam();
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    QDir dir(temp.path());
    ASSERT_TRUE(dir.mkdir("shared"));
    // A fixed umask for the save gives new files 0666 & ~022 = 0644. The old mask is restored
    // right after the save, before any ASSERT can end the test.
    const mode_t mask = ::umask(022);
    const QString path = c.prepare(dir);
    const bool saved =
        playlist::save(QFile::encodeName(path).toStdString(), {"/m/a.mp3", "/m/b.mp3"});
    ::umask(mask);
    ASSERT_TRUE(saved);
    const QString file = dir.filePath(c.savedAt);
    EXPECT_EQ(readAll(file), QByteArray("/m/a.mp3\r\n/m/b.mp3\r\n"));
    struct stat st {};
    // lstat looks at the named file itself, so a link at savedAt would fail S_ISREG. Masking with
    // 07777 also compares the setuid, setgid and sticky bits.
    ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(int(st.st_mode & 07777), c.mode);
    if (c.linkAt) {
        EXPECT_TRUE(QFileInfo(dir.filePath(c.linkAt)).isSymLink());
    }
    // No temporary file is left anywhere.
    for (const QString& sub : {QString("."), QString("shared")})
        for (const QString& name : QDir(dir.filePath(sub)).entryList(QDir::Files | QDir::System))
            EXPECT_FALSE(name.contains(".m3u.")) << name.toStdString();
}

// Makes a file holding one old entry and applies mode with chmod, which the umask does not affect.
// Returns its path.
QString withFile(const QDir& dir, const char* name, int mode)
{
    writeFile(dir.filePath(name), "/m/old.mp3\r\n");
    ::chmod(QFile::encodeName(dir.filePath(name)).constData(), mode_t(mode));
    return dir.filePath(name);
}

// The target is stored as given, so a relative target resolves from the link's own folder. In
// LinkToALink, "list.m3u" means shared/list.m3u.
QString linkTo(const QDir& dir, const char* link, const QString& target)
{
    QFile::link(target, dir.filePath(link));
    return dir.filePath(link);
}

// A new file takes 0644 from the umask. Existing files keep 0600, 0640 or 0664. The list is
// written where the chain of links ends, and each link stays a link. A dangling link gets its
// target created at 0644.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PlaylistSaveShape,
    ::testing::Values(SaveShapeCase{"NewFileFollowsTheUmask",
                                    [](const QDir& d) { return d.filePath("player.m3u"); },
                                    "player.m3u", 0644, nullptr},
                      SaveShapeCase{"PrivateFileStaysPrivate",
                                    [](const QDir& d) { return withFile(d, "player.m3u", 0600); },
                                    "player.m3u", 0600, nullptr},
                      SaveShapeCase{"GroupReadableStays",
                                    [](const QDir& d) { return withFile(d, "player.m3u", 0640); },
                                    "player.m3u", 0640, nullptr},
                      SaveShapeCase{"AbsoluteLink",
                                    [](const QDir& d) {
                                        return linkTo(d, "player.m3u",
                                                      withFile(d, "shared/list.m3u", 0664));
                                    },
                                    "shared/list.m3u", 0664, "player.m3u"},
                      SaveShapeCase{"RelativeLink",
                                    [](const QDir& d) {
                                        withFile(d, "shared/list.m3u", 0600);
                                        return linkTo(d, "player.m3u", "shared/list.m3u");
                                    },
                                    "shared/list.m3u", 0600, "player.m3u"},
                      SaveShapeCase{"LinkToALink",
                                    [](const QDir& d) {
                                        withFile(d, "shared/list.m3u", 0640);
                                        linkTo(d, "shared/current.m3u", "list.m3u");
                                        return linkTo(d, "player.m3u", "shared/current.m3u");
                                    },
                                    "shared/list.m3u", 0640, "shared/current.m3u"},
                      SaveShapeCase{
                          "DanglingLinkMakesItsTarget",
                          [](const QDir& d) { return linkTo(d, "player.m3u", "shared/new.m3u"); },
                          "shared/new.m3u", 0644, "player.m3u"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaylistSave, LinkLoopFailsAndChangesNothing)
{
    QTemporaryDir temp;
    QDir dir(temp.path());
    // Two links that lead to each other, with no regular file at either name.
    QFile::link(dir.filePath("b.m3u"), dir.filePath("player.m3u"));
    QFile::link(dir.filePath("player.m3u"), dir.filePath("b.m3u"));
    EXPECT_FALSE(
        playlist::save(QFile::encodeName(dir.filePath("player.m3u")).toStdString(), {"/m/a.mp3"}));
    EXPECT_TRUE(QFileInfo(dir.filePath("player.m3u")).isSymLink());
    // The save fails and creates nothing: only the two links remain. System is needed to list
    // them, since they resolve to nothing.
    EXPECT_EQ(dir.entryList(QDir::Files | QDir::System | QDir::Hidden).size(), 2);
}

// Which links a save follows depends on who could have put them there: root
// must not be steered into replacing a file by a link another user planted.
// The scenes are built as root; the save runs as `follower`.
constexpr uid_t nobody = 65534;
// A second non-root uid, used to own a link that neither the folder owner nor the follower owns.
constexpr uid_t someoneElse = 65533;

// One scene, built as root. The save runs as follower. followed says whether the save must succeed
// and rewrite target; otherwise the target must keep its old entry.
struct LinkTrustCase {
    const char* name;
    uid_t follower;
    // Builds folders, files and links in dir; returns the path the save is given.
    std::function<QString(const QDir& dir)> prepare;
    const char* target; // the file the links lead to, relative to dir
    bool followed;
};

// mkdir's mode is cut by the umask, so chmod sets the exact mode, sticky bit included, after
// chown. A failing step is recorded with ADD_FAILURE and the test checks HasFailure() afterwards.
QString folderOwnedBy(const QDir& dir, const char* name, uid_t owner, int mode)
{
    const QByteArray path = QFile::encodeName(dir.filePath(name));
    if (::mkdir(path.constData(), 0700) != 0 || ::chown(path.constData(), owner, owner) != 0 ||
        ::chmod(path.constData(), mode_t(mode)) != 0)
        ADD_FAILURE() << "cannot make " << path.constData();
    return dir.filePath(name);
}

// The old entry written here is what the tests compare against to see whether the file was left
// alone.
QString fileOwnedBy(const QDir& dir, const char* name, uid_t owner, int mode)
{
    writeFile(dir.filePath(name), "/m/old.mp3\r\n");
    const QByteArray path = QFile::encodeName(dir.filePath(name));
    if (::chown(path.constData(), owner, owner) != 0 ||
        ::chmod(path.constData(), mode_t(mode)) != 0)
        ADD_FAILURE() << "cannot hand " << path.constData() << " over";
    return dir.filePath(name);
}

// lchown changes the owner of the link itself, not of the file it leads to.
QString linkOwnedBy(const QDir& dir, const char* link, const QString& target, uid_t owner)
{
    const QByteArray path = QFile::encodeName(dir.filePath(link));
    if (::symlink(QFile::encodeName(target).constData(), path.constData()) != 0 ||
        ::lchown(path.constData(), owner, owner) != 0)
        ADD_FAILURE() << "cannot plant " << path.constData();
    return dir.filePath(link);
}

// Runs f as user in a child process; what f returns comes back as text.
std::string asUser(uid_t user, const std::function<std::string()>& f)
{
    int fds[2];
    // The child writes its result into this pipe and the parent reads it.
    if (::pipe(fds) != 0)
        return "<no pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // Supplementary groups are dropped and the gid is set before the uid, because once the uid
        // is no longer root, setresgid would fail. Exit code 2 reports that the ids could not be
        // changed.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
            ::setresuid(user, user, user) != 0)
            ::_exit(2);
        const std::string out = f();
        // _exit skips exit handlers and destructors that belong to the parent's test run.
        [[maybe_unused]] ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, size_t(n));
    ::close(fds[0]);
    int status = 0;
    // A failed fork, a failed wait, or any exit other than 0 gives a marker text in place of the
    // result.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return "<the child did not run>";
    return out;
}

// playlist::save with the effective ids of user (in a child when that is not us).
bool saveAs(uid_t user, const std::string& path, const playlist::Entries& entries)
{
    // Already the right user: the save runs in this process with no fork.
    if (user == ::geteuid())
        return playlist::save(path, entries);
    const std::string saved =
        asUser(user, [&] { return std::string(playlist::save(path, entries) ? "1" : "0"); });
    // Any text other than "0" or "1" is one of asUser's markers. It is recorded as a failure and
    // counts as an unsaved list.
    if (saved != "0" && saved != "1")
        ADD_FAILURE() << "the save as uid " << user << " did not run: " << saved;
    return saved == "1";
}

class PlaylistSaveLinkTrust : public ::testing::TestWithParam<LinkTrustCase> {};

TEST_P(PlaylistSaveLinkTrust, FollowsOnlyLinksNoOtherUserPlanted)
{
    // chown to other uids needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files and links to other users";
    const LinkTrustCase& c = GetParam();
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // Every user may pass through to the folders below.
    ASSERT_EQ(::chmod(QFile::encodeName(temp.path()).constData(), 0755), 0);
    const QDir dir(temp.path());
    const QString path = c.prepare(dir);
    // Stops if any scene builder recorded a failure, before lstat depends on its files.
    ASSERT_FALSE(HasFailure());
    const QByteArray target = QFile::encodeName(dir.filePath(c.target));
    struct stat before {};
    ASSERT_EQ(::lstat(target.constData(), &before), 0);
    ASSERT_TRUE(S_ISREG(before.st_mode));

    const bool saved =
        saveAs(c.follower, QFile::encodeName(path).toStdString(), {"/m/a.mp3", "/m/b.mp3"});

    EXPECT_EQ(saved, c.followed);
    EXPECT_EQ(readAll(dir.filePath(c.target)),
              c.followed ? QByteArray("/m/a.mp3\r\n/m/b.mp3\r\n") : QByteArray("/m/old.mp3\r\n"));
    struct stat after {};
    ASSERT_EQ(::lstat(target.constData(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    // Followed or not, the target keeps its owner, group and mode, and the given path is still a
    // link.
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    // Searches every subfolder of the scene for temporary files, because a save may have written
    // into any folder along the chain.
    QDirIterator it(dir.path(), QDir::Files | QDir::System | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = it.next();
        EXPECT_FALSE(name.contains(".m3u.")) << "temporary file left: " << name.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlaylistSaveLinkTrust,
    ::testing::Values(
        LinkTrustCase{"PlantedInAnotherUsersFolderAsRoot", 0,
                      [](const QDir& d) {
                          // Root saves through a link that nobody planted in nobody's own folder,
                          // and the save fails.
                          folderOwnedBy(d, "pub", nobody, 0755);
                          return linkOwnedBy(d, "pub/player.m3u",
                                             fileOwnedBy(d, "secret.m3u", 0, 0600), nobody);
                      },
                      "secret.m3u", false},
        LinkTrustCase{"RootsOwnLinkInAnOpenFolder", 0,
                      [](const QDir& d) {
                          // The folder is world-writable, but the link is root's own, so root
                          // follows it.
                          folderOwnedBy(d, "pub", nobody, 0777);
                          return linkOwnedBy(d, "pub/player.m3u",
                                             fileOwnedBy(d, "secret.m3u", 0, 0640), 0);
                      },
                      "secret.m3u", true},
        LinkTrustCase{"OwnLinkInOwnFolderAsNobody", nobody,
                      [](const QDir& d) {
                          folderOwnedBy(d, "home", nobody, 0755);
                          fileOwnedBy(d, "home/list.m3u", nobody, 0644);
                          return linkOwnedBy(d, "home/player.m3u", "list.m3u", nobody);
                      },
                      "home/list.m3u", true},
        LinkTrustCase{"RootsLinkInRootsClosedFolderAsNobody", nobody,
                      [](const QDir& d) {
                          folderOwnedBy(d, "home", nobody, 0755);
                          // A link owned by root in root's folder, which nobody cannot write, is
                          // followed by nobody.
                          folderOwnedBy(d, "etc", 0, 0755);
                          fileOwnedBy(d, "home/list.m3u", nobody, 0644);
                          return linkOwnedBy(d, "etc/player.m3u", "../home/list.m3u", 0);
                      },
                      "home/list.m3u", true},
        LinkTrustCase{"AnotherUsersLinkInRootsClosedFolder", 0,
                      [](const QDir& d) {
                          folderOwnedBy(d, "etc", 0, 0755);
                          return linkOwnedBy(d, "etc/player.m3u",
                                             fileOwnedBy(d, "secret.m3u", 0, 0600), nobody);
                      },
                      "secret.m3u", true},
        LinkTrustCase{"AnotherUsersLinkInStickyFolder", 0,
                      [](const QDir& d) {
                          // Root's sticky folder holds a link that nobody owns, and root does not
                          // follow it.
                          folderOwnedBy(d, "tmp", 0, 01777);
                          return linkOwnedBy(d, "tmp/player.m3u",
                                             fileOwnedBy(d, "secret.m3u", 0, 0600), nobody);
                      },
                      "secret.m3u", false},
        LinkTrustCase{"AnotherUsersLinkInStickyFolderAsNobody", nobody,
                      [](const QDir& d) {
                          folderOwnedBy(d, "home", nobody, 0755);
                          folderOwnedBy(d, "tmp", 0, 01777);
                          return linkOwnedBy(d, "tmp/player.m3u",
                                             fileOwnedBy(d, "home/list.m3u", nobody, 0644),
                                             someoneElse);
                      },
                      "home/list.m3u", false},
        LinkTrustCase{"StickyFolderOwnersLink", 0,
                      [](const QDir& d) {
                          // Here the sticky folder belongs to nobody, who also owns the link, and
                          // root follows it.
                          folderOwnedBy(d, "tmp", nobody, 01777);
                          return linkOwnedBy(d, "tmp/player.m3u",
                                             fileOwnedBy(d, "secret.m3u", 0, 0600), nobody);
                      },
                      "secret.m3u", true},
        // The kernel would follow these two; another user may have planted them.
        LinkTrustCase{"AnotherUsersLinkInWorldWritableFolder", 0,
                      [](const QDir& d) {
                          folderOwnedBy(d, "pub", 0, 0777);
                          return linkOwnedBy(d, "pub/player.m3u",
                                             fileOwnedBy(d, "secret.m3u", 0, 0600), nobody);
                      },
                      "secret.m3u", false},
        LinkTrustCase{"FolderOwnersLinkInGroupWritableFolder", 0,
                      [](const QDir& d) {
                          folderOwnedBy(d, "pub", nobody, 0775);
                          return linkOwnedBy(d, "pub/player.m3u",
                                             fileOwnedBy(d, "secret.m3u", 0, 0600), nobody);
                      },
                      "secret.m3u", false},
        // Root's own link is trusted, the one it leads to is not.
        LinkTrustCase{"PlantedLinkFurtherOnInTheChain", 0,
                      [](const QDir& d) {
                          // The first link is root's own, but the second lies in nobody's folder
                          // and is owned by nobody, so the save fails at the second link.
                          folderOwnedBy(d, "pub", nobody, 0755);
                          linkOwnedBy(d, "pub/current.m3u", fileOwnedBy(d, "secret.m3u", 0, 0600),
                                      nobody);
                          return linkOwnedBy(d, "player.m3u", "pub/current.m3u", 0);
                      },
                      "secret.m3u", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaylistFile, RefusedLinkIsAFailedSave)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant another user's link";
    NoBoard board;
    Answers answers;
    ProgramFolder folder;
    // The program folder is made sticky and world-writable, owned by root. The link nobody plants
    // there must be refused, as in AnotherUsersLinkInStickyFolder.
    ASSERT_EQ(::chmod(QFile::encodeName(folder.dir.path()).constData(), 01777), 0);
    QTemporaryDir elsewhere;
    const QDir other(elsewhere.path());
    const QString secret = fileOwnedBy(other, "secret.m3u", 0, 0600);
    linkOwnedBy(QDir(folder.dir.path()), "player.m3u", secret, nobody);
    folder.open().reset();
    // Inside the window, a refused link shows the same message as any failed save, and the file it
    // leads to keeps its old entry.
    EXPECT_TRUE(answers.messages.contains(
        QString("Opslaan van de afspeellijst \"%1\" is mislukt!").arg(folder.playlistFile())))
        << answers.messages.join('\n').toStdString();
    EXPECT_EQ(readAll(secret), QByteArray("/m/old.mp3\r\n"));
}

// Whatever a user puts in the playlist's place that is not a regular file
// holds up nothing and loads nothing: it is an unreadable playlist.
struct SpecialPlaylistCase {
    const char* name;
    // Makes the special file in dir; returns the path to load.
    std::function<std::string(const QDir& dir)> make;
};

void PrintTo(const SpecialPlaylistCase& c, std::ostream* os)
{
    *os << c.name;
}

// Returns an empty string if mkfifo fails, which the test treats as a failed setup.
std::string fifoIn(const QDir& dir, const char* name)
{
    const std::string path = QFile::encodeName(dir.filePath(name)).toStdString();
    return ::mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
}

class PlaylistLoadSpecial : public ::testing::TestWithParam<SpecialPlaylistCase> {};

TEST_P(PlaylistLoadSpecial, IsUnreadableAtOnce)
{
    QTemporaryDir temp;
    const QDir dir(temp.path());
    const std::string path = GetParam().make(dir);
    ASSERT_FALSE(path.empty());
    // Pre-filled, so the test can show that an unreadable load leaves the caller's entries
    // untouched.
    playlist::Entries entries{"kept"};
    playlist::LoadResult result;
    {
        // The watchdog lives only around the load. fired() tells whether it had to act within its
        // two seconds, and the load must finish before it does.
        testsupport::FifoWatchdog dog(path, std::chrono::seconds(2));
        result = playlist::load(path, entries);
        EXPECT_FALSE(dog.fired()) << "the load blocked until the watchdog opened the FIFO";
    }
    EXPECT_EQ(result, playlist::LoadResult::Unreadable);
    EXPECT_EQ(entries, playlist::Entries{"kept"});
}

// A FIFO, a relative link to a FIFO, a character device and a folder each load as Unreadable.
INSTANTIATE_TEST_SUITE_P(
    Files, PlaylistLoadSpecial,
    ::testing::Values(
        SpecialPlaylistCase{"Fifo", [](const QDir& d) { return fifoIn(d, "player.m3u"); }},
        SpecialPlaylistCase{"LinkToFifo",
                            [](const QDir& d) {
                                if (fifoIn(d, "shared.m3u").empty() ||
                                    !QFile::link("shared.m3u", d.filePath("player.m3u")))
                                    return std::string();
                                return QFile::encodeName(d.filePath("player.m3u")).toStdString();
                            }},
        // Reads as empty, so only the file type tells it from an empty playlist.
        SpecialPlaylistCase{"Device", [](const QDir&) { return std::string("/dev/null"); }},
        SpecialPlaylistCase{
            "Folder",
            [](const QDir& d) {
                return d.mkdir("player.m3u")
                           ? QFile::encodeName(d.filePath("player.m3u")).toStdString()
                           : std::string();
            }}),
    [](const auto& info) { return std::string(info.param.name); });

// Where player.m3u lives, seen by a user who cannot write everywhere (root
// can, so the look is taken as nobody): beside the program where its folder
// is writable, else in the user's data folder, seeded from the file beside
// the program, and never a place that cannot be saved without saying so.
struct PlaceCase {
    const char* name;
    bool programFolderOurs;   // nobody may write the program's folder
    bool fileBeside;          // a player.m3u lies beside the program
    const char* dataHome;     // relative to the scene; nullptr: unset
    const char* home;         // relative to the scene; nullptr: unset
    bool dataFileThere;       // expbord/player.m3u exists under the data home
    const char* expectedPath; // relative to the scene
    const char* expectedSeed; // relative to the scene; "" none
    bool saveable;
};

void PrintTo(const PlaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlaylistPlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaylistPlace, IsWhereTheUserCanKeepIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make folders the user cannot write";
    const PlaceCase& c = GetParam();
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // Lets nobody enter the scene. Beneath it, "closed" is root's and nobody cannot write it,
    // "home" is nobody's, and "bin" is owned by nobody only when programFolderOurs is set.
    ASSERT_EQ(::chmod(QFile::encodeName(temp.path()).constData(), 0755), 0);
    const QDir scene(temp.path());
    // Root's folder the user cannot write, and the user's own home.
    folderOwnedBy(scene, "closed", 0, 0755);
    folderOwnedBy(scene, "home", nobody, 0755);
    folderOwnedBy(scene, "bin", c.programFolderOurs ? nobody : 0, 0755);
    if (c.fileBeside)
        fileOwnedBy(scene, "bin/player.m3u", 0, 0644);
    if (c.dataFileThere) {
        folderOwnedBy(scene, "home/data", nobody, 0755);
        folderOwnedBy(scene, "home/data/expbord", nobody, 0755);
        fileOwnedBy(scene, "home/data/expbord/player.m3u", nobody, 0644);
    }
    ASSERT_FALSE(HasFailure());
    // Turns a scene-relative name into a full path. nullptr gives an empty string.
    auto at = [&](const char* relative) {
        return relative ? QFile::encodeName(scene.filePath(relative)).toStdString() : std::string();
    };
    // "" stands for a relative value, which the base directory rules ignore.
    const std::string dataHome = c.dataHome && !*c.dataHome ? std::string("data") : at(c.dataHome),
                      home = at(c.home);
    // placeOf runs in a child as nobody, so every writability check sees that user's rights. The
    // result comes back as "path|seed|saveable".
    const std::string seen = asUser(nobody, [&] {
        const playlist::Place p = playlist::placeOf(
            at("bin"), c.dataHome ? dataHome.c_str() : nullptr, c.home ? home.c_str() : nullptr);
        return p.path + "|" + p.seed + "|" + (p.saveable ? "saveable" : "not saveable");
    });
    // An expected seed of "" means no seed, which comes back as an empty field.
    const std::string expected = at(c.expectedPath) + "|" +
                                 (*c.expectedSeed ? at(c.expectedSeed) : std::string()) + "|" +
                                 (c.saveable ? "saveable" : "not saveable");
    EXPECT_EQ(seen, expected);
}

// When nobody can write bin, the list stays beside the program. Otherwise it goes to
// expbord/player.m3u under the data home, seeded from bin's file when one exists and there is no
// data file yet. A data folder that cannot be created is reported as not saveable at once. With no
// data home and no home, the path falls back to beside the program, still not saveable.
INSTANTIATE_TEST_SUITE_P(
    Places, PlaylistPlace,
    ::testing::Values(
        // A folder of the user's own (a build tree): beside the program, as always.
        PlaceCase{"WritableFolderBesideTheProgram", true, true, "home/data", "home", false,
                  "bin/player.m3u", "", true},
        // Installed: the data folder, first filled from the file beside.
        PlaceCase{"ReadOnlyFolderWithAFileBeside", false, true, "home/data", "home", false,
                  "home/data/expbord/player.m3u", "bin/player.m3u", true},
        PlaceCase{"ReadOnlyFolderWithoutAFile", false, false, "home/data", "home", false,
                  "home/data/expbord/player.m3u", "", true},
        // The user's own playlist wins over the file beside from then on.
        PlaceCase{"DataFileThereAlready", false, true, "home/data", "home", true,
                  "home/data/expbord/player.m3u", "", true},
        // No XDG_DATA_HOME (or a relative one, which does not count): ~/.local/share.
        PlaceCase{"DefaultDataFolderUnderHome", false, false, nullptr, "home", false,
                  "home/.local/share/expbord/player.m3u", "", true},
        PlaceCase{"RelativeDataHomeIsIgnored", false, false, "", "home", false,
                  "home/.local/share/expbord/player.m3u", "", true},
        // Nowhere to write: known at the start.
        PlaceCase{"DataFolderNotWritable", false, true, "closed/data", "home", false,
                  "closed/data/expbord/player.m3u", "bin/player.m3u", false},
        PlaceCase{"NoHomeAtAll", false, true, nullptr, nullptr, false, "bin/player.m3u", "",
                  false}),
    [](const auto& info) { return std::string(info.param.name); });
