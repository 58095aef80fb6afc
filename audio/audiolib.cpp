#include "audiolib.h"

#include "decoder.h"
#include "output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace audio {
namespace {

using detail::Decoder;
using detail::Output;
using detail::Source;

constexpr uint32_t kDefaultRate = 44100;
// An output with nothing to play is closed after this long (the tail of the
// last track is heard by then), so the sound server spends nothing on us and
// the output thread no longer wakes.
constexpr auto kIdleClose = std::chrono::milliseconds(1750);
// How often the output is looked after while something plays: a failed
// connection is replaced and a stream's end noticed within this time.
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);

struct Sync {
    SyncHandle handle;
    bool once;
    EndProc proc;
    void* user;
};

struct Stream {
    std::shared_ptr<const Source> source;
    std::unique_ptr<Decoder> decoder;
    uint32_t state = STATE_STOPPED;
    bool ended = false;
    std::vector<Sync> syncs;
};

struct PendingCall {
    Sync sync;
    StreamHandle stream;
};

// Handles of all engines of the process come from one counter, so a handle of
// a released output does not name a stream of the next one either.
uint32_t nextHandle()
{
    static std::atomic<uint32_t> counter{0};
    uint32_t h;
    do
        h = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    while (h == 0);
    return h;
}

// Set on an output thread while it mixes: what an end procedure asks of the
// output there is done by the output itself once the frames are written.
thread_local bool t_mixing = false;

class Engine final : public detail::Mixer {
public:
    Engine() { calls_.reserve(64); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() override { shutdown(); }

    // Chooses the outputs to try; none is opened before the first play.
    bool open(int device, uint32_t rate)
    {
        rate_ = rate ? rate : kDefaultRate;
        const char* driver = std::getenv("SDL_AUDIODRIVER");
        if (device == 0 || (driver && std::string_view(driver) == "dummy"))
            preferred_ = Output::Kind::Silent; // SDL's dummy driver drifts; ours does not
        else if (driver && *driver) {
            preferred_ = Output::Kind::Device;
            sdlDriver_ = driver;
        } else
            preferred_ = Output::Kind::Server;
        try {
            control_ = std::thread([this] { control(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Closes the output, then frees every stream. Called where no end
    // procedure can be running on the calling thread.
    void shutdown()
    {
        {
            std::lock_guard lock(controlMutex_);
            stopping_ = true;
        }
        controlWake_.notify_all();
        if (control_.joinable())
            control_.join();
        std::map<StreamHandle, std::unique_ptr<Stream>> doomed;
        {
            std::lock_guard lock(table_);
            doomed.swap(streams_);
        }
        doomed.clear(); // joins the decoder threads
    }

    uint32_t rate() const { return rate_; }

    const char* outputName()
    {
        std::lock_guard lock(outputMutex_);
        if (!output_)
            return "";
        switch (output_->kind()) {
        case Output::Kind::Server:
            return "server";
        case Output::Kind::Device:
            return "device";
        case Output::Kind::Silent:
            return "silent";
        }
        return "";
    }

    StreamHandle add(std::unique_ptr<Stream> stream)
    {
        const StreamHandle h = nextHandle();
        std::lock_guard lock(table_);
        streams_.emplace(h, std::move(stream));
        return h;
    }

    std::unique_ptr<Stream> remove(StreamHandle h)
    {
        std::unique_ptr<Stream> gone;
        {
            std::lock_guard lock(table_);
            auto it = streams_.find(h);
            if (it == streams_.end())
                return nullptr;
            gone = std::move(it->second);
            streams_.erase(it);
        }
        {
            // An end procedure of this stream may have been collected just
            // before; it has returned once the dispatch lock is ours.
            std::lock_guard wait(dispatch_);
        }
        // What is queued of a stream that was heard goes with it: the next
        // track starts at once instead of after the server's buffer.
        if (gone->state != STATE_STOPPED)
            flushOutput();
        poke();
        return gone;
    }

    // Runs f(stream) under the table lock; false when h names no stream.
    template <typename F> bool with(StreamHandle h, F&& f)
    {
        std::lock_guard lock(table_);
        auto it = streams_.find(h);
        if (it == streams_.end())
            return false;
        f(*it->second);
        return true;
    }

    // A stream is about to be set playing. Unless the preferred output is
    // open, this play replaces the output (or opens one); until the control
    // thread has done so, no stream advances, or an output on its way out
    // would take the start of the track with it (a device that ALSA lets run
    // ahead takes a lot). True when this play holds them: the caller then
    // passes that on to started() or unhold(), and the control thread's round
    // after that ends the hold once no other play holds.
    bool beforePlay()
    {
        if (openKind_.load(std::memory_order_acquire) == int(preferred_))
            return false;
        std::lock_guard lock(controlMutex_);
        ++heldPlays_;
        holding_.store(true, std::memory_order_release);
        return true;
    }

    // A play that held the streams did not start after all.
    void unhold(bool held)
    {
        if (!held)
            return;
        {
            std::lock_guard lock(controlMutex_);
            --heldPlays_;
            holdDone_ = true;
        }
        controlWake_.notify_all();
    }

    // A stream began or went on playing: open the output if it is closed,
    // and take the stream's frames now. held: from beforePlay().
    void started(bool flushFirst, bool held)
    {
        if (flushFirst)
            flushOutput();
        {
            std::lock_guard lock(controlMutex_);
            kicked_ = true;
            if (held) {
                --heldPlays_;
                holdDone_ = true;
            }
        }
        controlWake_.notify_all();
        if (t_mixing)
            return;
        std::lock_guard lock(outputMutex_);
        if (output_)
            output_->resume();
    }

    // Stream h was paused: it is heard to stop at once. What the output had
    // queued of it is dropped and given back to the stream, to be played on
    // resume. With other streams playing the queue is theirs too, and stays.
    void paused(StreamHandle h)
    {
        if (t_mixing || anyPlaying())
            return;
        size_t dropped = 0;
        {
            std::lock_guard lock(outputMutex_);
            if (output_)
                dropped = output_->dropQueued();
        }
        if (dropped > 0)
            with(h, [&](Stream& s) {
                if (s.state == STATE_PAUSED)
                    s.decoder->rewind(dropped);
            });
    }

    // Something changed that may let the output close.
    void poke()
    {
        {
            std::lock_guard lock(controlMutex_);
            poked_ = true;
        }
        controlWake_.notify_all();
    }

    // Mixer, called on the output's thread.
    size_t ready(size_t frames) override
    {
        std::lock_guard lock(table_);
        if (holding_.load(std::memory_order_acquire))
            return 0;
        bool any = false;
        for (auto& [handle, s] : streams_)
            if (s->state == STATE_PLAYING) {
                any = true;
                frames = std::min(frames, s->decoder->readyFrames());
            }
        return any ? frames : 0;
    }

    bool playing() override { return anyPlaying(); }

    // Holds the table lock only while copying decoded frames; end procedures
    // run after it is released.
    bool mix(float* out, size_t frames) override
    {
        const size_t samples = frames * detail::kOutputChannels;
        std::fill_n(out, samples, 0.0f);
        // Taken before the table lock and kept through the end procedures, so
        // remove() can wait for a procedure of the stream it frees.
        std::lock_guard dispatching(dispatch_);
        {
            std::lock_guard lock(table_);
            // Looked at under the table lock: a play holds the streams before
            // it sets its stream playing under this lock, so a mix that began
            // just before the hold cannot take the start of that stream.
            if (holding_.load(std::memory_order_acquire))
                return false;
            calls_.clear();
            for (auto& [handle, s] : streams_) {
                if (s->state != STATE_PLAYING)
                    continue;
                s->decoder->mixInto(out, frames);
                if (!s->decoder->drained())
                    continue;
                s->state = STATE_STOPPED;
                s->ended = true;
                // No allocation here: calls beyond the reserved room are dropped.
                for (const Sync& sync : s->syncs)
                    if (calls_.size() < calls_.capacity())
                        calls_.push_back({sync, handle});
                std::erase_if(s->syncs, [](const Sync& sync) { return sync.once; });
            }
        }
        t_mixing = true;
        flushWanted_ = false;
        for (const PendingCall& c : calls_)
            c.sync.proc(c.sync.handle, c.stream, 0, c.sync.user);
        t_mixing = false;
        for (size_t i = 0; i < samples; ++i)
            out[i] = std::clamp(out[i], -1.0f, 1.0f);
        return flushWanted_;
    }

private:
    bool anyPlaying()
    {
        std::lock_guard lock(table_);
        return std::any_of(streams_.begin(), streams_.end(),
                           [](const auto& e) { return e.second->state == STATE_PLAYING; });
    }

    void flushOutput()
    {
        if (t_mixing) {
            flushWanted_ = true;
            return;
        }
        std::lock_guard lock(outputMutex_);
        if (output_)
            output_->flush();
    }

    // The preferred output, else the next one down; the silent one always opens.
    std::unique_ptr<Output> openOutput()
    {
        std::unique_ptr<Output> out;
        bool serverStalled = false;
        if (preferred_ == Output::Kind::Server)
            out = detail::openServerOutput(*this, rate_, serverStalled);
        // A stalled server is no reason to try ALSA: its default device
        // usually leads to that same server, through a plugin that waits for
        // it without a time-out, on opening and again on closing. The silent
        // output keeps time until the next play tries the server again.
        if (!out && !serverStalled && preferred_ != Output::Kind::Silent)
            out = detail::openDeviceOutput(*this, rate_,
                                           sdlDriver_.empty() ? nullptr : sdlDriver_.c_str());
        if (!out)
            out = detail::openSilentOutput(*this, rate_);
        return out;
    }

    // Swapped under outputMutex_ and destroyed outside it: an output stops its
    // thread on destruction, and that thread may be waiting for outputMutex_.
    void setOutput(std::unique_ptr<Output> out)
    {
        {
            std::lock_guard lock(outputMutex_);
            std::swap(output_, out);
            openKind_.store(output_ ? int(output_->kind()) : kNoOutput, std::memory_order_release);
        }
        out.reset();
    }

    // Ends the hold unless another play holds the streams still: its own
    // start ends it at a later round.
    void endHold()
    {
        std::lock_guard lock(controlMutex_);
        if (heldPlays_ == 0)
            holding_.store(false, std::memory_order_release);
    }

    // The control thread opens the output on the first play, replaces it when
    // it fails (or, at a play, when a better one may be back) and closes it
    // when nothing has played for a while. It owns output_; other threads
    // only use it under outputMutex_.
    void control()
    {
        pthread_setname_np(pthread_self(), "audio-control");
        using Clock = std::chrono::steady_clock;
        auto idleSince = Clock::now();
        std::unique_lock lock(controlMutex_);
        while (!stopping_) {
            const bool kick = std::exchange(kicked_, false);
            const bool hold = std::exchange(holdDone_, false);
            poked_ = false;
            lock.unlock();
            const bool play = anyPlaying();
            const auto now = Clock::now();
            if (play)
                idleSince = now;
            if (output_ && (output_->failed() || (kick && play && output_->kind() != preferred_)))
                setOutput(nullptr);
            if (!output_ && play) {
                setOutput(openOutput());
                if (hold)
                    endHold(); // before the new output is asked for frames
                std::lock_guard out(outputMutex_);
                if (output_)
                    output_->resume();
            } else if (output_ && !play && now - idleSince >= kIdleClose)
                setOutput(nullptr);
            if (hold)
                endHold();
            lock.lock();
            if (stopping_ || kicked_ || poked_ || holdDone_)
                continue;
            if (!output_)
                controlWake_.wait(lock); // until the next play
            else if (play)
                controlWake_.wait_for(lock, kWatchPeriod);
            else
                controlWake_.wait_until(lock, idleSince + kIdleClose);
        }
        lock.unlock();
        setOutput(nullptr);
        detail::endDeviceThread();
    }

    uint32_t rate_ = kDefaultRate;
    Output::Kind preferred_ = Output::Kind::Server;
    std::string sdlDriver_;
    std::mutex table_; // streams_ and every Stream in it
    std::map<StreamHandle, std::unique_ptr<Stream>> streams_;
    // Held by the output thread while it mixes and calls end procedures
    // (which may free streams: hence recursive), and briefly by remove().
    // Always taken before table_ or alone.
    std::recursive_mutex dispatch_;
    std::vector<PendingCall> calls_; // output thread only
    bool flushWanted_ = false;       // output thread only

    std::mutex outputMutex_; // output_ for threads other than control_
    std::unique_ptr<Output> output_;
    std::mutex controlMutex_;
    std::condition_variable controlWake_;
    bool kicked_ = false; // a stream began to play
    bool poked_ = false;  // a stream went
    // A play holds the streams until the output it replaces is gone (see
    // beforePlay): heldPlays_ have not started yet, holdDone_ when one has
    // (both under controlMutex_); holding_ is read by the outputs under table_.
    int heldPlays_ = 0;
    bool holdDone_ = false;
    std::atomic<bool> holding_{false};
    static constexpr int kNoOutput = -1;
    std::atomic<int> openKind_{kNoOutput}; // output_->kind(), for any thread
    bool stopping_ = false;
    std::thread control_;
};

// g_lifeMutex orders audioInit and audioRelease; g_engineMutex guards only the
// pointer, so an end procedure on the output thread never waits for an
// output being opened or closed.
std::mutex g_lifeMutex;
std::mutex g_engineMutex;
std::shared_ptr<Engine> g_engine;

// The current engine; a caller keeps it alive while it uses it.
std::shared_ptr<Engine> engine()
{
    std::lock_guard lock(g_engineMutex);
    return g_engine;
}

} // namespace

bool audioInit(int device, uint32_t rate, uint32_t /*flags*/, void* /*window*/, void* /*clsid*/)
{
    std::lock_guard life(g_lifeMutex);
    if (engine())
        return false;
    auto e = std::make_shared<Engine>();
    if (!e->open(device, rate))
        return false;
    std::lock_guard lock(g_engineMutex);
    g_engine = std::move(e);
    return true;
}

bool audioRelease()
{
    std::lock_guard life(g_lifeMutex);
    std::shared_ptr<Engine> e;
    {
        std::lock_guard lock(g_engineMutex);
        e.swap(g_engine);
    }
    if (!e)
        return false;
    e->shutdown();
    return true;
}

StreamHandle audioOpenFile(bool fromMemory, const char* path, uint64_t offset, uint64_t length,
                           uint32_t /*flags*/)
{
    auto e = engine();
    if (!e || !path)
        return 0;
    auto source = std::make_shared<Source>();
    source->fromMemory = fromMemory;
    if (fromMemory) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(path);
        source->bytes.assign(bytes, bytes + length);
    } else {
        source->path = path;
        source->offset = offset;
        source->length = length;
    }
    auto decoder = Decoder::start(source, e->rate(), detail::kOutputChannels);
    if (!decoder)
        return 0;
    auto stream = std::make_unique<Stream>();
    stream->source = std::move(source);
    stream->decoder = std::move(decoder);
    return e->add(std::move(stream));
}

SyncHandle audioOnEnd(StreamHandle s, uint32_t type, uint64_t /*param*/, EndProc proc, void* user)
{
    auto e = engine();
    if (!e || !proc || (type & ~SYNC_ONETIME) != SYNC_END)
        return 0;
    const SyncHandle h = nextHandle();
    const bool known = e->with(s, [&](Stream& stream) {
        stream.syncs.push_back({h, (type & SYNC_ONETIME) != 0, proc, user});
    });
    return known ? h : 0;
}

bool audioPlay(StreamHandle s, bool restart)
{
    auto e = engine();
    if (!e)
        return false;
    std::shared_ptr<const Source> reopen;
    bool held = !restart && e->beforePlay();
    bool known = e->with(s, [&](Stream& stream) {
        if (restart || stream.ended)
            reopen = stream.source;
        else {
            stream.state = STATE_PLAYING;
            stream.decoder->wake();
        }
    });
    if (!reopen) {
        if (known)
            e->started(false, held);
        else
            e->unhold(held);
        return known;
    }
    // From the beginning: a fresh decoder, opened outside the table lock so
    // the output goes on meanwhile.
    e->unhold(held);
    auto fresh = Decoder::start(reopen, e->rate(), detail::kOutputChannels);
    if (!fresh)
        return false;
    bool wasHeard = false;
    held = e->beforePlay();
    known = e->with(s, [&](Stream& stream) {
        std::swap(stream.decoder, fresh);
        wasHeard = stream.state != STATE_STOPPED;
        stream.ended = false;
        stream.state = STATE_PLAYING;
    });
    if (known)
        e->started(wasHeard, held); // what is queued of the old run goes
    else
        e->unhold(held);
    return known; // fresh now holds the old decoder and stops it here
}

uint32_t audioState(StreamHandle s)
{
    uint32_t state = STATE_STOPPED;
    if (auto e = engine())
        e->with(s, [&](Stream& stream) { state = stream.state; });
    return state;
}

bool audioPause(StreamHandle s)
{
    bool paused = false;
    auto e = engine();
    if (e)
        e->with(s, [&](Stream& stream) {
            if (stream.state == STATE_PLAYING) {
                stream.state = STATE_PAUSED;
                paused = true;
            }
        });
    if (paused)
        e->paused(s);
    return paused;
}

bool audioFree(StreamHandle s)
{
    auto e = engine();
    return e && e->remove(s) != nullptr; // the stream and its decoder thread end here
}

uint64_t audioPositionBytes(StreamHandle s)
{
    uint64_t pos = POSITION_INVALID;
    if (auto e = engine())
        e->with(s, [&](Stream& stream) { pos = stream.decoder->playedBytes(); });
    return pos;
}

float audioBytesToSeconds(StreamHandle s, uint64_t bytes)
{
    double rate = 0;
    if (auto e = engine())
        e->with(s, [&](Stream& stream) { rate = stream.decoder->byteRate(); });
    return rate > 0 ? float(double(bytes) / rate) : -1.0f;
}

const char* audioOutputName()
{
    auto e = engine();
    return e ? e->outputName() : "";
}

} // namespace audio
