// The functions of libSDL2 the engine calls, loaded with the library at their
// first use: the ALSA output and the sample-rate converter.
#pragma once

#include <SDL.h>

namespace audio::detail {

#define AUDIO_SDL_SYMBOLS(X)                                                                       \
    X(SDL_AudioStreamAvailable)                                                                    \
    X(SDL_AudioStreamFlush)                                                                        \
    X(SDL_AudioStreamGet)                                                                          \
    X(SDL_AudioStreamPut)                                                                          \
    X(SDL_CloseAudioDevice)                                                                        \
    X(SDL_FreeAudioStream)                                                                         \
    X(SDL_GetAudioDeviceStatus)                                                                    \
    X(SDL_InitSubSystem)                                                                           \
    X(SDL_LogSetPriority)                                                                          \
    X(SDL_NewAudioStream)                                                                          \
    X(SDL_OpenAudioDevice)                                                                         \
    X(SDL_PauseAudioDevice)                                                                        \
    X(SDL_QuitSubSystem)                                                                           \
    X(SDL_ResetHint)                                                                               \
    X(SDL_SetHintWithPriority)                                                                     \
    X(SDL_TLSCleanup)

// Named like the functions, with their declared types.
struct SdlSymbols {
#define AUDIO_SDL_POINTER(name) decltype(&::name) name = nullptr;
    AUDIO_SDL_SYMBOLS(AUDIO_SDL_POINTER)
#undef AUDIO_SDL_POINTER
};

// Loads the library on the first call (any thread); nullptr when it or one of
// the functions is missing, on every call after that too.
const SdlSymbols* sdl();
// The table if an earlier sdl() call loaded it, without loading anything.
const SdlSymbols* sdlIfLoaded();

} // namespace audio::detail
