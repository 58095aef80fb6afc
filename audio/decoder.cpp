#include "decoder.h"
#include "sdlsymbols.h"

#include <mpg123.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace audio::detail {
namespace {

// A byte range of a file or of memory, read through libmpg123's handle I/O.
class Region {
public:
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    explicit Region(const Source& source)
    {
        if (source.fromMemory) {
            mem_ = source.bytes.data();
            size_ = source.bytes.size();
            return;
        }
        // Non-blocking, so a FIFO or a device in the playlist is refused here
        // instead of waiting for a writer; only regular files are played.
        fd_ = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
            return;
        const auto fileSize = uint64_t(st.st_size);
        begin_ = std::min(source.offset, fileSize);
        size_ = fileSize - begin_;
        if (source.length != 0)
            size_ = std::min(size_, source.length);
    }
    ~Region()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool empty() const { return size_ == 0; }

    static mpg123_ssize_t read(void* handle, void* buffer, size_t bytes)
    {
        auto* r = static_cast<Region*>(handle);
        const uint64_t left = r->pos_ < r->size_ ? r->size_ - r->pos_ : 0;
        bytes = size_t(std::min<uint64_t>(bytes, left));
        if (r->mem_) {
            std::memcpy(buffer, r->mem_ + r->pos_, bytes);
            r->pos_ += bytes;
            return mpg123_ssize_t(bytes);
        }
        ssize_t got;
        do
            got = ::pread(r->fd_, buffer, bytes, off_t(r->begin_ + r->pos_));
        while (got < 0 && errno == EINTR);
        if (got > 0)
            r->pos_ += uint64_t(got);
        return got;
    }

    static off_t seek(void* handle, off_t offset, int whence)
    {
        auto* r = static_cast<Region*>(handle);
        int64_t base = 0;
        if (whence == SEEK_CUR)
            base = int64_t(r->pos_);
        else if (whence == SEEK_END)
            base = int64_t(r->size_);
        else if (whence != SEEK_SET) {
            errno = EINVAL;
            return -1;
        }
        const int64_t to = base + offset;
        if (to < 0) {
            errno = EINVAL;
            return -1;
        }
        r->pos_ = uint64_t(to);
        return off_t(to);
    }

private:
    int fd_ = -1;
    const unsigned char* mem_ = nullptr;
    uint64_t begin_ = 0;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
};

struct Mpg123Closer {
    void operator()(mpg123_handle* h) const
    {
        mpg123_close(h);
        mpg123_delete(h);
    }
};
using Mpg123Ptr = std::unique_ptr<mpg123_handle, Mpg123Closer>;

// A decoder that can only give 16-bit samples, at the file's own rate and
// channel count; the converter does the rest.
Mpg123Ptr newMpg123()
{
    Mpg123Ptr mh(mpg123_new(nullptr, nullptr));
    if (!mh)
        return nullptr;
    mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Search past damage of any length for the next good frame, as the mpg123
    // program does, instead of giving up after 1 KiB.
    mpg123_param(mh.get(), MPG123_RESYNC_LIMIT, -1, 0);
    mpg123_format_none(mh.get());
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
        mpg123_format(mh.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    return mh;
}

// 16-bit source samples to float at the output's rate and channel count.
// SDL's audio stream resamples; without libSDL2 a segment already at the
// output's rate is converted here, and any other does not open.
class Converter {
public:
    static std::unique_ptr<Converter> make(const SdlSymbols* sdl, long rate, int channels,
                                           uint32_t outRate, int outChannels)
    {
        SDL_AudioStream* stream = nullptr;
        if (sdl) {
            stream = sdl->SDL_NewAudioStream(AUDIO_S16SYS, Uint8(channels), int(rate), AUDIO_F32SYS,
                                             Uint8(outChannels), int(outRate));
            if (!stream)
                return nullptr;
        } else if (rate != long(outRate) || channels < 1) {
            return nullptr;
        }
        return std::unique_ptr<Converter>(new Converter(sdl, stream, channels, outChannels));
    }
    ~Converter()
    {
        if (stream_)
            sdl_->SDL_FreeAudioStream(stream_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    void put(const unsigned char* pcm, size_t bytes)
    {
        if (stream_) {
            sdl_->SDL_AudioStreamPut(stream_, pcm, int(bytes));
            return;
        }
        if (taken_ > 0) {
            ready_.erase(ready_.begin(), ready_.begin() + std::ptrdiff_t(taken_));
            taken_ = 0;
        }
        const size_t frames = bytes / (sizeof(int16_t) * size_t(channels_));
        const size_t at = ready_.size();
        ready_.resize(at + frames * size_t(outChannels_));
        for (size_t f = 0; f < frames; ++f) {
            for (int c = 0; c < outChannels_; ++c) {
                // Mono to every output channel; stereo one to one. SDL's scale.
                int16_t sample;
                const int from = std::min(c, channels_ - 1);
                std::memcpy(&sample, pcm + (f * size_t(channels_) + size_t(from)) * 2, 2);
                ready_[at + f * size_t(outChannels_) + size_t(c)] = float(sample) / 32768.0f;
            }
        }
    }
    // Bytes get() can give.
    size_t available() const
    {
        if (stream_)
            return size_t(std::max(0, sdl_->SDL_AudioStreamAvailable(stream_)));
        return (ready_.size() - taken_) * sizeof(float);
    }
    // Up to bytes bytes into out; returns how many.
    size_t get(float* out, size_t bytes)
    {
        if (stream_)
            return size_t(std::max(0, sdl_->SDL_AudioStreamGet(stream_, out, int(bytes))));
        const size_t n = std::min(bytes / sizeof(float), ready_.size() - taken_);
        std::copy_n(ready_.begin() + std::ptrdiff_t(taken_), n, out);
        taken_ += n;
        return n * sizeof(float);
    }
    // The source ends: what the resampler holds back comes out.
    void flush()
    {
        if (stream_)
            sdl_->SDL_AudioStreamFlush(stream_);
    }

private:
    Converter(const SdlSymbols* sdl, SDL_AudioStream* stream, int channels, int outChannels)
        : sdl_(sdl), stream_(stream), channels_(channels), outChannels_(outChannels)
    {}

    const SdlSymbols* sdl_;
    SDL_AudioStream* stream_;
    const int channels_;
    const int outChannels_;
    std::vector<float> ready_; // without SDL: converted samples, from taken_ on
    size_t taken_ = 0;
};

// 16 KiB of 16-bit PCM is at least one MPEG frame (1152 stereo samples = 4.5 KiB).
constexpr size_t kPcmChunkBytes = 16384;
// Frames converted per step.
constexpr size_t kOutChunkFrames = 1024;

} // namespace

Decoder::Decoder(std::shared_ptr<const Source> source, uint32_t outRate, int outChannels)
    : source_(std::move(source)), outRate_(outRate), outChannels_(outChannels),
      // A second ahead; behind, more than a server output keeps queued.
      ring_(outRate, outRate * 3 / 4, outChannels)
{}

Decoder::~Decoder() = default; // thread_ is requested to stop and joined

std::unique_ptr<Decoder> Decoder::start(std::shared_ptr<const Source> source, uint32_t outRate,
                                        int outChannels)
{
    std::unique_ptr<Decoder> d(new Decoder(std::move(source), outRate, outChannels));
    std::promise<bool> opened;
    auto result = opened.get_future();
    try {
        d->thread_ =
            std::jthread([raw = d.get(), p = std::move(opened)](std::stop_token stop) mutable {
                raw->run(std::move(stop), std::move(p));
            });
    } catch (const std::system_error&) {
        return nullptr; // no thread to be had: the stream does not open
    }
    if (!result.get())
        return nullptr; // the thread has ended; the destructor joins it
    return d;
}

void Decoder::run(std::stop_token stop, std::promise<bool> opened)
{
    pthread_setname_np(pthread_self(), "audio-decode");
    Region region(*source_);
    Mpg123Ptr mh = region.empty() ? nullptr : newMpg123();
    if (!mh ||
        mpg123_replace_reader_handle(mh.get(), &Region::read, &Region::seek, nullptr) !=
            MPG123_OK ||
        mpg123_open_handle(mh.get(), &region) != MPG123_OK) {
        opened.set_value(false);
        return;
    }

    // The source counts as playable once real samples come out: text or random
    // bytes end here without a single frame.
    std::vector<unsigned char> pcm(kPcmChunkBytes);
    size_t got = 0;
    int rc = MPG123_OK;
    while (got == 0 && (rc == MPG123_OK || rc == MPG123_NEW_FORMAT))
        rc = mpg123_read(mh.get(), pcm.data(), pcm.size(), &got);
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (got == 0 || mpg123_getformat(mh.get(), &rate, &channels, &encoding) != MPG123_OK ||
        encoding != MPG123_ENC_SIGNED_16) {
        opened.set_value(false);
        return;
    }
    sourceRate_ = uint32_t(rate);
    sourceFrameBytes_ = uint32_t(channels) * 2;
    // libSDL2 is loaded here, at the first track, if anything loads it.
    const SdlSymbols* sdl = detail::sdl();
    auto converter = Converter::make(sdl, rate, channels, outRate_, outChannels_);
    if (!converter) {
        opened.set_value(false);
        return;
    }
    opened.set_value(true);

    const size_t outFrameBytes = sizeof(float) * size_t(outChannels_);
    std::vector<float> out(kOutChunkFrames * size_t(outChannels_));
    // A file is played as segments of one format each: a change of rate or
    // channels ends the segment, its converter is emptied, and a new one
    // takes the rest.
    bool inputDone = false;
    bool segmentEnds = false;
    bool flushed = false;
    long nextRate = rate;
    int nextChannels = channels;
    uint64_t segmentFrames = 0; // source frames fed to this segment's converter
    uint64_t outFrames = 0;     // output frames taken from it
    uint64_t outLimit = UINT64_MAX;
    // Decoded length in seconds over all segments, reported as bytes of the
    // first segment's format.
    double decodedSeconds = 0;
    auto feed = [&](size_t bytes) {
        const int frameBytes = channels * 2;
        converter->put(pcm.data(), bytes);
        segmentFrames += bytes / size_t(frameBytes);
        decodedSeconds += double(bytes / size_t(frameBytes)) / double(rate);
        decodedBytes_.store(uint64_t(std::llround(decodedSeconds * double(sourceRate_))) *
                                sourceFrameBytes_,
                            std::memory_order_release);
    };
    feed(got);

    // A full ring is topped up once a quarter of it (250 ms) has played, so
    // the thread wakes four times a second and still stays 750 ms ahead. When
    // nothing was taken for half a second (the stream is paused or not yet
    // started, or the server holds off), it sleeps until the stream plays or
    // the output takes again.
    const size_t refill = size_t(outRate_) / 4;
    constexpr auto kStill = std::chrono::milliseconds(500);
    bool topUp = true;
    uint64_t lastTaken = ring_.taken();
    auto lastMove = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        const size_t room = ring_.freeFrames();
        if (room < kOutChunkFrames || (!topUp && room < refill)) {
            topUp = false;
            const uint64_t taken = ring_.taken();
            const auto now = std::chrono::steady_clock::now();
            std::unique_lock lock(wakeMutex_);
            if (taken != lastTaken || std::exchange(woken_, false)) {
                lastTaken = taken;
                lastMove = now;
            }
            if (now - lastMove < kStill) {
                const auto playing = std::chrono::microseconds(
                    uint64_t(refill - std::min(room, refill)) * 1000000 / outRate_);
                // Outputs take in bursts (the server's every 100 ms): a
                // shorter wait would mostly find nothing taken yet.
                wake_.wait_for(lock, stop, std::max(playing, std::chrono::microseconds(40000)),
                               [] { return false; });
            } else {
                // Until the stream plays again or the output takes again: a
                // sound server may ask for nothing for over a second. A take
                // between the look at the ring above and this flag is seen
                // by the second look: the take's exchange of the flag comes
                // before ours (and we see the take) or after (and it wakes us).
                sleeping_.exchange(1, std::memory_order_acq_rel);
                if (ring_.taken() == taken)
                    wake_.wait(lock, stop, [this] { return woken_; });
                sleeping_.store(0, std::memory_order_relaxed);
            }
            continue;
        }
        topUp = true;
        const size_t ready = converter->available();
        if (ready >= outFrameBytes && outFrames < outLimit) {
            const uint64_t frames =
                std::min<uint64_t>({kOutChunkFrames, ready / outFrameBytes, outLimit - outFrames});
            const size_t bytes = converter->get(out.data(), size_t(frames) * outFrameBytes);
            if (bytes > 0)
                outFrames += ring_.write(out.data(), bytes / outFrameBytes);
            continue;
        }
        if (segmentEnds) {
            if (!flushed) {
                // SDL 2.26's flush keeps the resampler's look-ahead (512 source
                // frames at 22.05 -> 44.1 kHz) back: push it out with a tenth
                // of a second of silence and stop at the length the source has.
                std::fill(pcm.begin(), pcm.end(), 0);
                for (uint64_t pad = uint64_t(rate) / 10 * uint64_t(channels) * 2; pad > 0;) {
                    const size_t n = size_t(std::min<uint64_t>(pad, pcm.size()));
                    converter->put(pcm.data(), n);
                    pad -= n;
                }
                converter->flush();
                outLimit = (segmentFrames * outRate_ + uint64_t(rate) / 2) / uint64_t(rate);
                flushed = true;
                continue;
            }
            if (inputDone)
                break;
            converter = Converter::make(sdl, nextRate, nextChannels, outRate_, outChannels_);
            if (!converter)
                break;
            rate = nextRate;
            channels = nextChannels;
            segmentEnds = flushed = false;
            segmentFrames = outFrames = 0;
            outLimit = UINT64_MAX;
            continue;
        }
        rc = mpg123_read(mh.get(), pcm.data(), pcm.size(), &got);
        if (rc == MPG123_NEW_FORMAT) {
            long r = 0;
            int c = 0;
            int e = 0;
            mpg123_getformat(mh.get(), &r, &c, &e);
            if (e != encoding) {
                inputDone = segmentEnds = true;
            } else if (r != rate || c != channels) {
                nextRate = r;
                nextChannels = c;
                segmentEnds = true;
            }
            continue;
        }
        if (got > 0)
            feed(got);
        // MPG123_DONE or a read error: damage is skipped inside mpg123_read.
        if (rc != MPG123_OK)
            inputDone = segmentEnds = true;
    }
    finished_.store(true, std::memory_order_release);
}

size_t Decoder::mixInto(float* dst, size_t frames)
{
    const size_t n = ring_.mixInto(dst, frames);
    playedFrames_.store(playedFrames_.load(std::memory_order_relaxed) + n,
                        std::memory_order_release);
    if (n > 0 && sleeping_.fetch_add(0, std::memory_order_acq_rel) != 0)
        wake();
    return n;
}

size_t Decoder::rewind(size_t frames)
{
    const size_t n = ring_.rewind(frames);
    playedFrames_.store(playedFrames_.load(std::memory_order_relaxed) - n,
                        std::memory_order_release);
    return n;
}

void Decoder::wake()
{
    {
        std::lock_guard lock(wakeMutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

size_t Decoder::readyFrames() const
{
    if (finished_.load(std::memory_order_acquire))
        return SIZE_MAX;
    return ring_.availableFrames();
}

bool Decoder::drained() const
{
    return finished_.load(std::memory_order_acquire) && ring_.availableFrames() == 0;
}

uint64_t Decoder::playedBytes() const
{
    const uint64_t decoded = decodedBytes_.load(std::memory_order_acquire);
    if (drained())
        return decoded;
    // Output frames back to source frames; the resampler keeps the ratio.
    const uint64_t sourceFrames =
        playedFrames_.load(std::memory_order_acquire) * sourceRate_ / outRate_;
    return std::min(sourceFrames * sourceFrameBytes_, decoded);
}

} // namespace audio::detail
