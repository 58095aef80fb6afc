// A virtual board for tests and benchmarks: a real expbord-sim daemon in a
// private folder, reached by openBoard() in this process and driven through its
// control socket.
#pragma once

#include "tempdir.h"

#include <QJsonObject>

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Where SimBoard reports what goes wrong after start-up (a daemon that does not
// stop cleanly, a reply that does not parse). Standard error unless set; test
// programs linking simfixture make each report a test failure.
void setFailureReporter(std::function<void(const std::string&)> report);

struct CtlResult {
    int exitCode;
    std::string output;
};

class SimBoard {
public:
    // Starts build's expbord-sim --headless in a fresh temporary folder for the given
    // boards, waits until its sockets accept, and setenv("EXPBORD_DEVICE_DIR") so that
    // openBoard() in this process reaches it.
    // A board running firmware (--firmware, --core) serves its device path only
    // once the firmware has enumerated; unless told not to, the constructor
    // waits for that ("usb": "configured" in ctl state), as a user waits for
    // the board to appear.
    explicit SimBoard(std::vector<int> boards = {0}, std::vector<std::string> extraArgs = {},
                      bool waitEnumerated = true);
    ~SimBoard(); // stops the daemon (SIGTERM, waits), removes the folder
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    const std::string& dir() const;
    pid_t pid() const { return pid_; }
    std::string devicePath(int board = 0) const; // "\\\\.\\ezusb-N"
    CtlResult ctl(const std::vector<std::string>& args, int board = 0);
    QJsonObject state(int board = 0);
    std::vector<QJsonObject> events(int board = 0, long since = 0);
    std::vector<QJsonObject> events(const std::string& op, int board = 0, long since = 0);
    long lastSeq(int board = 0);
    // Polls events after `since` until pred holds for one (returns it) or timeoutMs
    // passes; while polling it calls QCoreApplication::processEvents() if an
    // application object exists, so GUI timers in the test keep running.
    std::optional<QJsonObject> waitForEvent(std::function<bool(const QJsonObject&)> pred,
                                            int timeoutMs = 3000, int board = 0, long since = 0);
    // Polls `ctl state` until the wheel has no steps on their way (on a board
    // running firmware: all made on the pins, on the board's own clock, however
    // far it trails the wall clock); false after timeoutMs.
    bool waitWheelStill(int timeoutMs = 10000, int board = 0);
    // Polls `ctl state` until the chip is configured; false after timeoutMs.
    bool waitEnumerated(int timeoutMs = 10000, int board = 0);
    void kill(); // SIGKILL the daemon (for "daemon gone" tests)

private:
    void stop(int signal);

    TempDir dir_;
    pid_t pid_ = -1;
    std::optional<std::string> savedDeviceDir_;
};

} // namespace testsupport
