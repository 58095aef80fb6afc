#include "guicall.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace gui {

namespace {

class GuiCalls {
public:
    explicit GuiCalls(int fd) : fd_(fd)
    {
        // Parented to the application: no wake-ups once it is gone.
        auto* notifier = new QSocketNotifier(fd_, QSocketNotifier::Read, qApp);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] { run(); });
    }

    void post(QObject* receiver, std::function<void()> fn)
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({receiver, std::move(fn)});
        }
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }

private:
    struct Call {
        QPointer<QObject> receiver;
        std::function<void()> fn;
    };

    void run()
    {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
        // One at a time, the lock released: a call may open a modal box,
        // whose loop runs the calls that come meanwhile.
        for (;;) {
            Call call;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty())
                    return;
                call = std::move(queue_.front());
                queue_.pop_front();
            }
            if (call.receiver)
                call.fn();
        }
    }

    const int fd_;
    std::mutex mutex_;
    std::deque<Call> queue_;
};

// Made once and kept to the end of the process: a worker may still post
// while the application object goes.
std::atomic<GuiCalls*> calls{nullptr};

} // namespace

void prepareGuiCalls()
{
    if (calls.load(std::memory_order_acquire) || !QCoreApplication::instance())
        return;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return;
    calls.store(new GuiCalls(fd), std::memory_order_release);
}

void callOnGui(QObject* receiver, std::function<void()> fn)
{
    if (GuiCalls* c = calls.load(std::memory_order_acquire))
        c->post(receiver, std::move(fn));
    else
        QMetaObject::invokeMethod(receiver, std::move(fn), Qt::QueuedConnection);
}

} // namespace gui
