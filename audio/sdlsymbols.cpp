/*
 * Resolves the functions listed in AUDIO_SDL_SYMBOLS from libSDL2-2.0.so.0 into one SdlSymbols
 * table shared by sdl() and sdlIfLoaded().
 */
#include "sdlsymbols.h"

#include "dynlib.h"

namespace audio::detail {
namespace {
LoadedOnce<SdlSymbols> library;
} // namespace

const SdlSymbols* sdl()
{
    return library.get("libSDL2-2.0.so.0", [](const DynLib& lib, SdlSymbols& table) {
        bool ok = true;
// && stops resolving after the first missing function.
#define AUDIO_SDL_RESOLVE(name) ok = ok && lib.resolve(table.name, #name);
        AUDIO_SDL_SYMBOLS(AUDIO_SDL_RESOLVE)
#undef AUDIO_SDL_RESOLVE
        return ok;
    });
}

const SdlSymbols* sdlIfLoaded()
{
    return library.ifLoaded();
}

} // namespace audio::detail
