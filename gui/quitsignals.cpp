/*
 * Turns SIGTERM, SIGINT, SIGHUP and SIGUSR1 into work on the GUI thread. The handler writes each
 * signal number as one byte into a pipe, and a socket notifier owned by the application reads
 * those bytes in the event loop: SIGUSR1 saves a screenshot, and any other byte marks the quit,
 * closes the modal widgets and queues the target window's close. Quit signals also go to a second
 * pipe read by the hook's thread, which runs the hook once the grace passes without the 0 byte
 * that stop() sends from the static object's destructor.
 */
#include "quitsignals.h"
#include "screenshot.h"

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace gui {

namespace {
// Written by the signal handler and read by the notifier; made once and kept open.
int pipeFds[2] = {-1, -1};
// Set only on the GUI thread, when the notifier reads a quit byte.
bool requested = false;
QPointer<QWidget> target;
QSocketNotifier* notifier = nullptr;

// The hook's thread reads the quit signals from a pipe of its own; a 0 byte
// tells it the program is ending.
class QuitHook {
public:
    ~QuitHook() { stop(); }

    void start(void (*hook)(), std::chrono::milliseconds grace)
    {
        if (thread_.joinable() || ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        hook_ = hook;
        grace_ = grace;
        thread_ = std::thread([this] { run(); });
        // Set after the thread exists, so the handler writes only to a pipe someone reads.
        writeFd_ = fds_[1];
    }

    // From the signal handler.
    void signal(char sig)
    {
        // A single write(), which a signal handler may make; -1 before start() and after stop(),
        // so no byte goes to a closed pipe.
        if (const int fd = writeFd_; fd >= 0) [[maybe_unused]]
            ssize_t n = ::write(fd, &sig, 1);
    }

    void stop()
    {
        if (!thread_.joinable())
            return;
        const char end = 0;
        [[maybe_unused]] ssize_t n = ::write(fds_[1], &end, 1);
        thread_.join();
        writeFd_ = -1;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

private:
    // Waits up to ms (-1: without end) for a byte; -1 when none came.
    int next(int ms)
    {
        pollfd p{fds_[0], POLLIN, 0};
        const int n = ::poll(&p, 1, ms);
        char c = 0;
        if (n > 0 && ::read(fds_[0], &c, 1) == 1)
            return c;
        return -1;
    }

    void run()
    {
        for (;;) {
            const int c = next(-1);
            if (c == 0)
                return;
            if (c > 0)
                break;
        }
        const auto until = std::chrono::steady_clock::now() + grace_;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            // The extra millisecond covers the fraction the cast drops: with 1.4 ms left it waits
            // 2 ms, not 1. More quit bytes in the grace are read and ignored; only a 0 byte ends
            // it.
            if (next(int(left.count()) + 1) == 0)
                return;
        }
        hook_();
        // Drains until stop()'s 0 byte, so its join returns.
        while (next(-1) != 0) {
        }
    }

    void (*hook_)() = nullptr;
    std::chrono::milliseconds grace_{};
    int fds_[2] = {-1, -1};
    std::atomic<int> writeFd_{-1};
    std::thread thread_;
};

QuitHook quitHook;

void onSignal(int sig)
{
    const char c = char(sig);
    [[maybe_unused]] ssize_t n = ::write(pipeFds[1], &c, 1);
    // SIGUSR1 only takes a screenshot, so it must not start the hook's grace.
    if (sig != SIGUSR1)
        quitHook.signal(c);
}
} // namespace

void onQuitSignal(void (*hook)(), std::chrono::milliseconds grace)
{
    quitHook.start(hook, grace);
}

bool quitRequested()
{
    return requested;
}

void closeOnQuitSignals(QWidget* window)
{
    target = window;
    if (notifier)
        return;
    if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char buffer[16];
        bool quit = false;
        // The pipe is non-blocking: this drains every byte that came before the notifier fired,
        // and stops on EAGAIN.
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == SIGUSR1)
                    saveScreenshot(target);
                else
                    quit = true;
            }
        }
        if (!quit)
            return;
        requested = true;
        // Each modal box runs a loop of its own; close them first so the
        // window's close comes back to the main loop.
        while (QWidget* modal = QApplication::activeModalWidget()) {
            modal->close();
            // Hidden when its close was refused; otherwise the loop would find the same widget
            // forever.
            if (QApplication::activeModalWidget() == modal)
                modal->hide();
        }
        if (target)
            QMetaObject::invokeMethod(target, &QWidget::close, Qt::QueuedConnection);
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Calls interrupted by these signals resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaction(sig, &sa, nullptr);
}

} // namespace gui
