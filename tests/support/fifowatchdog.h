// A watchdog for code that must not block on a FIFO: opening one for reading
// waits for a writer without end, which would hold a test until ctest's
// time-out. After the limit, and then every 50 ms until it is destroyed, the
// watchdog opens the FIFO for writing and closes it again. That ends a blocked
// open for reading (the reader then sees an empty file), so the test goes on
// and can name the hang as its failure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

class FifoWatchdog {
public:
    FifoWatchdog(std::string path, std::chrono::milliseconds limit)
        : path_(std::move(path)), guard_([this, limit] { watch(limit); })
    {}
    ~FifoWatchdog()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        guard_.join();
    }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

    // Whether a reader held the FIFO open after the limit and had to be let go.
    bool fired() const { return fired_; }

private:
    void watch(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, limit, [this] { return done_; }))
            return;
        do {
            // Only a FIFO: anything else would take the open as a real write.
            struct stat st {};
            if (::stat(path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
                continue;
            // Without O_NONBLOCK this open would itself wait for a reader; with
            // it, it succeeds only while one has the FIFO open.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                fired_ = true;
                ::close(fd);
            }
        } while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; }));
    }

    const std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread guard_;
};

} // namespace testsupport
