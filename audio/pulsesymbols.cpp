#include "pulsesymbols.h"

#include "dynlib.h"

#include <atomic>
#include <mutex>

namespace audio::detail {
namespace {

PulseSymbols table;
std::atomic<const PulseSymbols*> loaded{nullptr};
std::once_flag once;

} // namespace

const PulseSymbols* pulse()
{
    std::call_once(once, [] {
        DynLib lib("libpulse.so.0");
        bool ok = bool(lib);
#define AUDIO_PULSE_RESOLVE(name) ok = ok && lib.resolve(table.name, #name);
        AUDIO_PULSE_SYMBOLS(AUDIO_PULSE_RESOLVE)
#undef AUDIO_PULSE_RESOLVE
        if (!ok)
            return;
        lib.keep();
        loaded.store(&table, std::memory_order_release);
    });
    return loaded.load(std::memory_order_acquire);
}

} // namespace audio::detail
