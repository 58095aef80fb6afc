// The sound server through PulseAudio's client library (PipeWire serves the
// same protocol). The server keeps a deep buffer, so a busy machine does not
// starve the output; a pause or a track change flushes it, so neither waits
// for that buffer to play out, and a pause tells how much was dropped unheard.
#include "output.h"
#include "pulsesymbols.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace audio::detail {
namespace {

constexpr size_t kFrameBytes = sizeof(float) * kOutputChannels;
// 500 ms queued at the server: several scheduler periods of a loaded machine.
// The server asks for more every 100 ms, which keeps its wake-ups (and ours)
// few. Playback starts once 40 ms are queued, so the first frames of a track
// are heard without waiting for the whole target.
constexpr uint32_t kTargetMs = 500;
constexpr uint32_t kRequestMs = 100;
constexpr uint32_t kPrebufferMs = 40;
// A playing stream whose decoder is behind is asked again after this long.
constexpr pa_usec_t kRetryUs = 10000;
// Connecting to a local socket takes a few ms; a server that does not answer
// in this time counts as absent.
constexpr auto kConnectTimeout = std::chrono::seconds(1);

class ServerOutput final : public Output {
public:
    ServerOutput(const PulseSymbols& pa, Mixer& mixer) : pa_(pa), mixer_(mixer) {}
    ~ServerOutput() override
    {
        if (!loop_)
            return;
        pa_.pa_threaded_mainloop_lock(loop_);
        if (retry_)
            api()->time_free(retry_);
        if (stream_) {
            pa_.pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_.pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_.pa_stream_disconnect(stream_);
            pa_.pa_stream_unref(stream_);
        }
        if (context_) {
            pa_.pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_.pa_context_disconnect(context_);
            pa_.pa_context_unref(context_);
        }
        pa_.pa_threaded_mainloop_unlock(loop_);
        pa_.pa_threaded_mainloop_stop(loop_);
        pa_.pa_threaded_mainloop_free(loop_);
    }

    bool open(uint32_t rate)
    {
        loop_ = pa_.pa_threaded_mainloop_new();
        if (!loop_)
            return false;
        pa_.pa_threaded_mainloop_set_name(loop_, "audio-server");
        pa_proplist* props = pa_.pa_proplist_new();
        // What the desktop's mixer shows for this program and its stream.
        pa_.pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "ORLU");
        pa_.pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "audio-x-generic");
        pa_.pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "player");
        pa_.pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
        context_ = pa_.pa_context_new_with_proplist(pa_.pa_threaded_mainloop_get_api(loop_), "ORLU",
                                                    props);
        pa_.pa_proplist_free(props);
        if (!context_)
            return false;
        pa_.pa_context_set_state_callback(context_, &ServerOutput::contextState, this);
        // No autospawn: a machine without a server uses the next output, and
        // starting a server is the desktop's business.
        if (pa_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_.pa_threaded_mainloop_start(loop_) < 0)
            return false;
        if (!waitFor([this] { return pa_.pa_context_get_state(context_); }, PA_CONTEXT_READY))
            return false;

        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, uint8_t(kOutputChannels)};
        const auto bytes = [&](uint32_t ms) {
            return uint32_t(uint64_t(rate) * ms / 1000) * kFrameBytes;
        };
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.tlength = bytes(kTargetMs);
        attr.prebuf = bytes(kPrebufferMs);
        attr.minreq = bytes(kRequestMs);
        attr.fragsize = uint32_t(-1);
        pa_.pa_threaded_mainloop_lock(loop_);
        stream_ = pa_.pa_stream_new(context_, "ORLU", &spec, nullptr);
        if (stream_) {
            pa_.pa_stream_set_state_callback(stream_, &ServerOutput::streamState, this);
            pa_.pa_stream_set_write_callback(stream_, &ServerOutput::writable, this);
            if (pa_.pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY,
                                               nullptr, nullptr) < 0)
                failed_ = true;
        }
        pa_.pa_threaded_mainloop_unlock(loop_);
        if (!stream_ || failed_)
            return false;
        return waitFor([this] { return pa_.pa_stream_get_state(stream_); }, PA_STREAM_READY);
    }

    bool failed() const override { return failed_.load(std::memory_order_acquire); }
    // open() ran out of time without being turned away.
    bool stalled() const { return stalled_; }

    void flush() override
    {
        Locked lock(pa_, loop_);
        pa_operation* op = pa_.pa_stream_flush(stream_, nullptr, nullptr);
        if (op)
            pa_.pa_operation_unref(op);
    }

    size_t dropQueued() override
    {
        // What the server holds unplayed, from fresh timing information: its
        // write index less its read index. The server reads on while the
        // flush is on its way, so a few ms may be given twice; none is lost.
        pa_.pa_threaded_mainloop_lock(loop_);
        int64_t queued = 0;
        if (pa_operation* op = pa_.pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (pa_.pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
                   std::chrono::steady_clock::now() < end) {
                pa_.pa_threaded_mainloop_unlock(loop_);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                pa_.pa_threaded_mainloop_lock(loop_);
            }
            const bool done = pa_.pa_operation_get_state(op) == PA_OPERATION_DONE;
            pa_.pa_operation_unref(op);
            const pa_timing_info* t = done ? pa_.pa_stream_get_timing_info(stream_) : nullptr;
            if (t && t->write_index_corrupt == 0 && t->read_index_corrupt == 0)
                queued = std::max<int64_t>(0, t->write_index - t->read_index);
        }
        if (pa_operation* op = pa_.pa_stream_flush(stream_, nullptr, nullptr))
            pa_.pa_operation_unref(op);
        pa_.pa_threaded_mainloop_unlock(loop_);
        return size_t(queued) / kFrameBytes;
    }

    void resume() override
    {
        Locked lock(pa_, loop_);
        fill();
    }

    Kind kind() const override { return Kind::Server; }

private:
    // The loop's lock, unless this is the loop's own thread, which holds it
    // already while it runs our callbacks.
    class Locked {
    public:
        Locked(const PulseSymbols& pa, pa_threaded_mainloop* loop)
            : pa_(pa), loop_(pa.pa_threaded_mainloop_in_thread(loop) ? nullptr : loop)
        {
            if (loop_)
                pa_.pa_threaded_mainloop_lock(loop_);
        }
        ~Locked()
        {
            if (loop_)
                pa_.pa_threaded_mainloop_unlock(loop_);
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        const PulseSymbols& pa_;
        pa_threaded_mainloop* loop_;
    };

    pa_mainloop_api* api() const { return pa_.pa_threaded_mainloop_get_api(loop_); }

    template <typename State, typename Get> bool waitFor(Get get, State ready)
    {
        const auto end = std::chrono::steady_clock::now() + kConnectTimeout;
        while (std::chrono::steady_clock::now() < end) {
            pa_.pa_threaded_mainloop_lock(loop_);
            const State s = get();
            pa_.pa_threaded_mainloop_unlock(loop_);
            if (s == ready)
                return true;
            if (failed())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stalled_ = !failed();
        return false;
    }

    static void contextState(pa_context* c, void* self)
    {
        auto* out = static_cast<ServerOutput*>(self);
        const pa_context_state_t s = out->pa_.pa_context_get_state(c);
        if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED)
            out->failed_.store(true, std::memory_order_release);
    }

    static void streamState(pa_stream* st, void* self)
    {
        auto* out = static_cast<ServerOutput*>(self);
        const pa_stream_state_t s = out->pa_.pa_stream_get_state(st);
        if (s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED)
            out->failed_.store(true, std::memory_order_release);
    }

    static void writable(pa_stream*, size_t, void* self)
    {
        static_cast<ServerOutput*>(self)->fill();
    }

    static void retry(pa_mainloop_api*, pa_time_event*, const timeval*, void* self)
    {
        static_cast<ServerOutput*>(self)->fill();
    }

    // Loop thread, lock held. Writes only frames that play without a gap: what
    // a late decoder has not produced yet is asked for again shortly, instead
    // of being padded with silence. With nothing playing nothing is written,
    // and the server plays silence on its own.
    void fill()
    {
        if (!stream_ || pa_.pa_stream_get_state(stream_) != PA_STREAM_READY)
            return;
        const size_t writable = pa_.pa_stream_writable_size(stream_);
        if (writable == size_t(-1))
            return;
        const size_t wanted = writable / kFrameBytes;
        if (wanted == 0)
            return;
        const size_t frames = mixer_.ready(wanted);
        bool flushAfter = false;
        if (frames > 0) {
            void* data = nullptr;
            size_t bytes = frames * kFrameBytes;
            if (pa_.pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data)
                return;
            const size_t n = bytes / kFrameBytes;
            flushAfter = mixer_.mix(static_cast<float*>(data), n);
            pa_.pa_stream_write(stream_, data, n * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE);
        }
        if (flushAfter) {
            flush();
            return;
        }
        if (frames < wanted && mixer_.playing())
            armRetry();
    }

    void armRetry()
    {
        const pa_usec_t at = pa_.pa_rtclock_now() + kRetryUs;
        if (retry_)
            pa_.pa_context_rttime_restart(context_, retry_, at);
        else
            retry_ = pa_.pa_context_rttime_new(context_, at, &ServerOutput::retry, this);
    }

    const PulseSymbols& pa_;
    Mixer& mixer_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_time_event* retry_ = nullptr;
    std::atomic<bool> failed_{false};
    bool stalled_ = false; // opening thread only
};

} // namespace

std::unique_ptr<Output> openServerOutput(Mixer& mixer, uint32_t rate, bool& stalled)
{
    stalled = false;
    // Without the client library there is no server to reach.
    const PulseSymbols* pa = pulse();
    if (!pa)
        return nullptr;
    auto out = std::make_unique<ServerOutput>(*pa, mixer);
    if (out->open(rate))
        return out;
    stalled = out->stalled();
    return nullptr;
}

} // namespace audio::detail
