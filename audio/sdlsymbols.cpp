#include "sdlsymbols.h"

#include "dynlib.h"

#include <atomic>
#include <mutex>

namespace audio::detail {
namespace {

SdlSymbols table;
std::atomic<const SdlSymbols*> loaded{nullptr};
std::once_flag once;

} // namespace

const SdlSymbols* sdl()
{
    std::call_once(once, [] {
        DynLib lib("libSDL2-2.0.so.0");
        bool ok = bool(lib);
#define AUDIO_SDL_RESOLVE(name) ok = ok && lib.resolve(table.name, #name);
        AUDIO_SDL_SYMBOLS(AUDIO_SDL_RESOLVE)
#undef AUDIO_SDL_RESOLVE
        if (!ok)
            return;
        lib.keep();
        loaded.store(&table, std::memory_order_release);
    });
    return loaded.load(std::memory_order_acquire);
}

const SdlSymbols* sdlIfLoaded()
{
    return loaded.load(std::memory_order_acquire);
}

} // namespace audio::detail
