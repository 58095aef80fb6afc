// Both programs take their first argument as the board number, byte for byte:
// arguments that look like Qt's own options, or that are not UTF-8, reach the
// device path unchanged. The board of that name is an alias of board 1 here,
// so an open that arrives there, and none on board 0, proves the path.
#include "simboard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct ArgumentCase {
    const char* name;
    std::vector<std::string> arguments; // after the program name
};

void PrintTo(const ArgumentCase& c, std::ostream* os)
{
    *os << c.name;
}

// Starts program with argv as given, bytes and all.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::string& deviceDir)
{
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "SDL_AUDIODRIVER=dummy",
                                    "EXPBORD_DEVICE_DIR=" + deviceDir};
    // The sanitizer stages' settings, their preload included, go with it.
    for (const char* keep : {"PATH", "HOME", "XDG_RUNTIME_DIR", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                             "LSAN_OPTIONS", "TSAN_OPTIONS", "LD_PRELOAD"})
        if (const char* v = std::getenv(keep))
            env.push_back(std::string(keep) + "=" + v);
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

// Waits up to ms for pid to end; its wait status, or -1.
int waitEnd(pid_t pid, int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

class FirstArgument : public ::testing::TestWithParam<std::tuple<const char*, ArgumentCase>> {};

TEST_P(FirstArgument, ReachesTheDevicePathUnchanged)
{
    const QString source = std::get<0>(GetParam());
    const ArgumentCase& c = std::get<1>(GetParam());
    testsupport::SimBoard board({0, 1});
    const std::string alias = board.dir() + "/ezusb-" + c.arguments[0];
    ASSERT_EQ(::symlink((board.dir() + "/ezusb-1").c_str(), alias.c_str()), 0);
    // A program folder of its own: the player keeps player.m3u beside itself.
    QTemporaryDir folder;
    const QString program = folder.filePath(QFileInfo(source).fileName());
    ASSERT_TRUE(QFile::copy(source, program));

    pid_t pid = spawn(QFile::encodeName(program).toStdString(), c.arguments, board.dir());
    ASSERT_GT(pid, 0);
    const auto open = board.waitForEvent(
        [](const QJsonObject& e) { return e["op"] == "open" && e["ok"].toBool(); }, 10000, 1);
    ::kill(pid, SIGTERM);
    const int status = waitEnd(pid, 5000);
    EXPECT_TRUE(open) << "the program did not reach the board its argument names";
    EXPECT_TRUE(board.events("open", 0).empty()) << "the program took board 0";
    ASSERT_NE(status, -1) << "the program did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FirstArgument,
    ::testing::Combine(::testing::Values(PLAYER_EXECUTABLE, JOG_EXECUTABLE),
                       ::testing::Values(ArgumentCase{"reverse", {"-reverse"}},
                                         ArgumentCase{"style", {"-style", "fusion"}},
                                         ArgumentCase{"platform", {"-platform", "offscreen"}},
                                         ArgumentCase{"windowTitle", {"-qwindowtitle", "X"}},
                                         ArgumentCase{"notUtf8",
                                                      {"\xFF\xFE"
                                                       "7"}})),
    [](const auto& info) {
        return QFileInfo(std::get<0>(info.param)).fileName().toStdString() + "_" +
               std::get<1>(info.param).name;
    });

} // namespace
