// The outputs the engine can play through: the sound server (PulseAudio's
// client library, also served by PipeWire), an SDL2 device (ALSA machines and
// SDL's test drivers) and a silent output that consumes in real time. Each one
// pulls its frames from a Mixer on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace audio::detail {

// Float stereo at the engine's rate.
constexpr int kOutputChannels = 2;

class Mixer {
public:
    virtual ~Mixer() = default;
    // Frames that can be mixed now without a gap in a playing stream, at most
    // frames; 0 when nothing plays.
    virtual size_t ready(size_t frames) = 0;
    // Some stream is playing.
    virtual bool playing() = 0;
    // Writes frames frames of the playing streams into out (silence where
    // nothing plays) and calls the end procedures of streams that ended. True
    // when an end procedure asked for what is queued to be dropped: the
    // output flushes once the frames are written.
    virtual bool mix(float* out, size_t frames) = 0;
};

class Output {
public:
    enum class Kind { Server, Device, Silent };
    virtual ~Output() = default; // stops the output thread: no mix() call after it
    // The connection or device is gone (sound server restarted, device
    // unplugged); the engine closes the output and opens another.
    virtual bool failed() const = 0;
    // Drops what is queued and not yet heard, so a pause or a track change is
    // heard at once. Any thread, also from inside mix().
    virtual void flush() = 0;
    // Like flush(), for a pause: returns how many of the dropped frames had
    // not been heard yet, so the paused stream can give them again on resume.
    // Not from inside mix().
    virtual size_t dropQueued() = 0;
    // A stream began to play: take its first frames now.
    virtual void resume() = 0;
    virtual Kind kind() const = 0;
};

// nullptr when PulseAudio's client library is not installed or no sound server
// answers within about a second. stalled: a server did not turn the attempt
// away but was not ready in that time, so it is there and busy, not absent.
std::unique_ptr<Output> openServerOutput(Mixer& mixer, uint32_t rate, bool& stalled);
// driver: an SDL driver name, or nullptr for ALSA. nullptr when it does not open
// or libSDL2 is not installed.
std::unique_ptr<Output> openDeviceOutput(Mixer& mixer, uint32_t rate, const char* driver);
// The thread that opened device outputs ends: SDL keeps error texts per
// thread, and only this call frees them for a thread SDL did not start. Does
// not load SDL when nothing did.
void endDeviceThread();
// Always opens (short of a thread to be had).
std::unique_ptr<Output> openSilentOutput(Mixer& mixer, uint32_t rate);

} // namespace audio::detail
