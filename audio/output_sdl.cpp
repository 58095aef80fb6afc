// An SDL2 device: the output on machines with ALSA and no sound server, and
// SDL's disk driver for tests that capture what was played.
#include "output.h"
#include "sdlsymbols.h"

#include <atomic>
#include <dlfcn.h>

namespace audio::detail {
namespace {

// 2048 frames (46 ms at 44.1 kHz) per callback: ALSA's period; deep enough
// that a busy machine does not starve a device without a server in between.
constexpr Uint16 kDeviceFrames = 2048;

// ALSA reports a missing card or configuration on stderr before SDL gets to
// decide anything; the player only wants to know whether the device opened.
// libasound is loaded by SDL at run time, so it is reached the same way.
extern "C" void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

void silenceAlsa()
{
    static const bool done = [] {
        void* lib = dlopen("libasound.so.2", RTLD_LAZY | RTLD_LOCAL);
        if (!lib)
            return false;
        using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
        using SetHandler = int (*)(Handler);
        auto set = reinterpret_cast<SetHandler>(dlsym(lib, "snd_lib_error_set_handler"));
        if (set)
            set(&quietAlsa);
        return set != nullptr; // the library stays loaded, and the handler with it
    }();
    (void)done;
}

class DeviceOutput final : public Output {
public:
    DeviceOutput(const SdlSymbols& sdl, Mixer& mixer) : sdl_(sdl), mixer_(mixer) {}
    ~DeviceOutput() override
    {
        if (device_ != 0)
            sdl_.SDL_CloseAudioDevice(device_); // waits for the callback
        if (subsystemUp_)
            sdl_.SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    bool open(uint32_t rate, const char* driver)
    {
        // SDL's drivers announce themselves on stderr (the disk driver
        // critically); the caller decides what to tell.
        sdl_.SDL_LogSetPriority(SDL_LOG_CATEGORY_AUDIO, SDL_NUM_LOG_PRIORITIES);
        silenceAlsa();
        sdl_.SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, driver ? driver : "alsa",
                                     SDL_HINT_OVERRIDE);
        subsystemUp_ = sdl_.SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
        sdl_.SDL_ResetHint(SDL_HINT_AUDIODRIVER);
        if (!subsystemUp_)
            return false;
        SDL_AudioSpec want{};
        want.freq = int(rate);
        want.format = AUDIO_F32SYS;
        want.channels = kOutputChannels;
        want.samples = kDeviceFrames;
        want.callback = &DeviceOutput::callback;
        want.userdata = this;
        SDL_AudioSpec have{};
        // No changes allowed: SDL converts to whatever the hardware wants, so
        // the mixer always writes float stereo at the engine's rate.
        device_ = sdl_.SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (device_ == 0)
            return false;
        sdl_.SDL_PauseAudioDevice(device_, 0);
        return true;
    }

    bool failed() const override
    {
        return device_ != 0 && sdl_.SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED;
    }
    void flush() override {}                   // one callback's worth is all that is queued
    size_t dropQueued() override { return 0; } // a paused stream is mixed as silence
    void resume() override {}
    Kind kind() const override { return Kind::Device; }

private:
    static void SDLCALL callback(void* userdata, Uint8* out, int len)
    {
        static_cast<DeviceOutput*>(userdata)->mixer_.mix(
            reinterpret_cast<float*>(out), size_t(len) / (sizeof(float) * kOutputChannels));
    }

    const SdlSymbols& sdl_;
    Mixer& mixer_;
    bool subsystemUp_ = false;
    SDL_AudioDeviceID device_ = 0;
};

} // namespace

void endDeviceThread()
{
    if (const SdlSymbols* sdl = sdlIfLoaded())
        sdl->SDL_TLSCleanup();
}

std::unique_ptr<Output> openDeviceOutput(Mixer& mixer, uint32_t rate, const char* driver)
{
    const SdlSymbols* sdl = detail::sdl();
    if (!sdl)
        return nullptr;
    auto out = std::make_unique<DeviceOutput>(*sdl, mixer);
    return out->open(rate, driver) ? std::move(out) : nullptr;
}

} // namespace audio::detail
