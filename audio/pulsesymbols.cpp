/*
 * Resolves each function listed in AUDIO_PULSE_SYMBOLS from libpulse.so.0 into one PulseSymbols
 * table, handed out through pulse().
 */
#include "pulsesymbols.h"

#include "dynlib.h"

namespace audio::detail {
namespace {
LoadedOnce<PulseSymbols> library;
} // namespace

const PulseSymbols* pulse()
{
    return library.get("libpulse.so.0", [](const DynLib& lib, PulseSymbols& table) {
        bool ok = true;
// After the first failure, && skips resolving the rest.
#define AUDIO_PULSE_RESOLVE(name) ok = ok && lib.resolve(table.name, #name);
        AUDIO_PULSE_SYMBOLS(AUDIO_PULSE_RESOLVE)
#undef AUDIO_PULSE_RESOLVE
        return ok;
    });
}

} // namespace audio::detail
