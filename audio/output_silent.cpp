// The silent output: consumes frames at the output rate against the monotonic
// clock, so headless runs and tests keep real time. Frames due are computed
// from the time since the start, never by adding up fixed sleeps, so late
// wake-ups under load do not add up to drift.
#include "output.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <vector>

namespace audio::detail {
namespace {

// 20 ms a step: 50 wake-ups a second while the output is open (it closes when
// nothing plays); the position moves in steps of at most this much.
constexpr auto kStep = std::chrono::milliseconds(20);

class SilentOutput final : public Output {
public:
    SilentOutput(Mixer& mixer, uint32_t rate) : mixer_(mixer), rate_(rate) {}
    ~SilentOutput() override
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    bool start()
    {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    bool failed() const override { return false; }
    void flush() override {}                   // nothing is queued beyond the current step
    size_t dropQueued() override { return 0; } // a paused stream is mixed as silence
    void resume() override {}
    Kind kind() const override { return Kind::Silent; }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "audio-silent");
        using Clock = std::chrono::steady_clock;
        const auto t0 = Clock::now();
        uint64_t consumed = 0;
        std::vector<float> buffer;
        std::unique_lock lock(mutex_);
        for (auto next = t0 + kStep; !stopping_; next += kStep) {
            if (wake_.wait_until(lock, next, [this] { return stopping_; }))
                break;
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
            const uint64_t due = uint64_t(elapsed.count()) * rate_ / 1000000000u;
            if (due <= consumed)
                continue;
            const size_t frames = size_t(due - consumed);
            buffer.resize(frames * kOutputChannels);
            lock.unlock();
            mixer_.mix(buffer.data(), frames);
            lock.lock();
            consumed = due;
        }
    }

    Mixer& mixer_;
    const uint32_t rate_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

std::unique_ptr<Output> openSilentOutput(Mixer& mixer, uint32_t rate)
{
    auto out = std::make_unique<SilentOutput>(mixer, rate);
    return out->start() ? std::move(out) : nullptr;
}

} // namespace audio::detail
