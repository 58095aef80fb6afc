#include "simboard.h"
#include "startprogram.h"

#include "ctlclient.h"
#include "ctlprotocol.h"
#include "unixsocket.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

std::function<void(const std::string&)>& failureReporter()
{
    static std::function<void(const std::string&)> report = [](const std::string& message) {
        std::fprintf(stderr, "%s\n", message.c_str());
    };
    return report;
}

void fail(const std::string& message)
{
    failureReporter()(message);
}

std::string describeExit(int status)
{
    if (WIFEXITED(status))
        return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

} // namespace

void setFailureReporter(std::function<void(const std::string&)> report)
{
    failureReporter() = std::move(report);
}

// The folder goes with dir_ when start-up throws.
SimBoard::SimBoard(std::vector<int> boards, std::vector<std::string> extraArgs, bool waitEnumerated)
    : dir_("expbord-sim")
{
    std::string boardList;
    for (int b : boards) {
        if (!boardList.empty())
            boardList += ',';
        boardList += std::to_string(b);
    }
    std::vector<std::string> args = {"--headless", "--dir", dir_.path()};
    if (!boards.empty()) {
        args.push_back("--boards");
        args.push_back(boardList);
    } else {
        boards = {0};
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // Firmware that breaks a rule of the chip makes the daemon end with
    // status 3, which stop() reports.
    ::setenv("EXPBORD_SIM_STRICT", "1", 0);
    pid_ = spawnProgram(EXPBORD_SIM_PATH, args);
    if (pid_ < 0) {
        const int rc = errno;
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start " EXPBORD_SIM_PATH ": ") +
                                 std::strerror(rc));
    }

    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (int b : boards) {
        std::string path = dir_.file(boardsim::controlSocketName(b));
        while (!boardsim::socketServed(path)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("expbord-sim ended at start-up: " + describeExit(status));
            }
            if (Clock::now() > deadline) {
                stop(SIGKILL);
                throw std::runtime_error("expbord-sim did not open " + path);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    if (const char* old = std::getenv("EXPBORD_DEVICE_DIR"))
        savedDeviceDir_ = old;
    ::setenv("EXPBORD_DEVICE_DIR", dir_.path().c_str(), 1);

    const bool firmware = std::any_of(extraArgs.begin(), extraArgs.end(), [](const std::string& a) {
        return a == "--firmware" || a == "--core";
    });
    if (firmware && waitEnumerated)
        for (int b : boards)
            if (!this->waitEnumerated(10000, b))
                fail("board " + std::to_string(b) + "'s firmware did not enumerate");
}

bool SimBoard::waitEnumerated(int timeoutMs, int board)
{
    return waitUntil([&] { return state(board)["usb"].toString() == "configured"; },
                     std::chrono::milliseconds(timeoutMs), {}, std::chrono::milliseconds(5));
}

SimBoard::~SimBoard()
{
    stop(SIGTERM);
    if (savedDeviceDir_)
        ::setenv("EXPBORD_DEVICE_DIR", savedDeviceDir_->c_str(), 1);
    else
        ::unsetenv("EXPBORD_DEVICE_DIR");
}

void SimBoard::stop(int signal)
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, signal);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            fail("expbord-sim did not stop on signal " + std::to_string(signal));
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A daemon asked to stop ends cleanly; anything else is a fault in it.
    if (signal == SIGTERM && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        fail("expbord-sim ended with " + describeExit(status));
    pid_ = -1;
}

void SimBoard::kill()
{
    stop(SIGKILL);
}

const std::string& SimBoard::dir() const
{
    return dir_.path();
}

std::string SimBoard::devicePath(int board) const
{
    return "\\\\.\\ezusb-" + std::to_string(board);
}

CtlResult SimBoard::ctl(const std::vector<std::string>& args, int board)
{
    boardsim::CtlReply reply = boardsim::sendCtlCommand(dir_.path(), board, args);
    return {reply.exitCode, reply.output};
}

QJsonObject SimBoard::state(int board)
{
    CtlResult r = ctl({"state"}, board);
    if (r.exitCode != 0) {
        fail("expbord-sim state: " + r.output);
        return {};
    }
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.output), &error);
    if (!doc.isObject())
        fail("expbord-sim state is no JSON object: " + r.output);
    return doc.object();
}

std::vector<QJsonObject> SimBoard::events(int board, long since)
{
    std::vector<QJsonObject> out;
    CtlResult r = ctl({"events", "--since", std::to_string(since)}, board);
    if (r.exitCode != 0) {
        fail("expbord-sim events: " + r.output);
        return out;
    }
    size_t pos = 0;
    while (pos < r.output.size()) {
        size_t end = r.output.find('\n', pos);
        if (end == std::string::npos)
            end = r.output.size();
        QByteArray line = QByteArray::fromStdString(r.output.substr(pos, end - pos));
        pos = end + 1;
        if (line.isEmpty())
            continue;
        QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject()) {
            fail("event line is no JSON object: " + line.toStdString());
            continue;
        }
        out.push_back(doc.object());
    }
    return out;
}

std::vector<QJsonObject> SimBoard::events(const std::string& op, int board, long since)
{
    std::vector<QJsonObject> all = events(board, since);
    std::vector<QJsonObject> out;
    QString name = QString::fromStdString(op);
    for (QJsonObject& e : all)
        if (e["op"].toString() == name)
            out.push_back(std::move(e));
    return out;
}

long SimBoard::lastSeq(int board)
{
    return long(state(board)["lastSeq"].toInteger());
}

std::optional<QJsonObject> SimBoard::waitForEvent(std::function<bool(const QJsonObject&)> pred,
                                                  int timeoutMs, int board, long since)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    long cursor = since;
    for (;;) {
        for (const QJsonObject& e : events(board, cursor)) {
            cursor = std::max(cursor, long(e["seq"].toInteger()));
            if (pred(e))
                return e;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool SimBoard::waitWheelStill(int timeoutMs, int board)
{
    auto still = [&] {
        const QJsonObject steps = state(board)["jogSteps"].toObject();
        return steps["left"].toInt(-1) == 0 && steps["right"].toInt(-1) == 0;
    };
    auto keepGuiRunning = [] {
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    return waitUntil(still, std::chrono::milliseconds(timeoutMs), keepGuiRunning,
                     std::chrono::milliseconds(2));
}

} // namespace testsupport
