// The functions of PulseAudio's client library the server output calls,
// loaded with the library when a server output is first opened.
#pragma once

#include <pulse/pulseaudio.h>

namespace audio::detail {

// Each X(name) entry is expanded by whatever macro is passed as X: once to declare a PulseSymbols
// member and once in pulse() to resolve it by its stringified name. Adding one line here therefore
// gives both the field and its lookup. A name added must be declared in pulse/pulseaudio.h, or
// decltype fails to compile. It must also be exported by libpulse.so.0, or the resolve fails and
// pulse() returns nullptr for the whole table. Every line but the last ends in a backslash to keep
// the list one macro.
#define AUDIO_PULSE_SYMBOLS(X)                                                                     \
    X(pa_context_connect)                                                                          \
    X(pa_context_disconnect)                                                                       \
    X(pa_context_get_state)                                                                        \
    X(pa_context_new_with_proplist)                                                                \
    X(pa_context_rttime_new)                                                                       \
    X(pa_context_rttime_restart)                                                                   \
    X(pa_context_set_state_callback)                                                               \
    X(pa_context_unref)                                                                            \
    X(pa_operation_get_state)                                                                      \
    X(pa_operation_unref)                                                                          \
    X(pa_proplist_free)                                                                            \
    X(pa_proplist_new)                                                                             \
    X(pa_proplist_sets)                                                                            \
    X(pa_rtclock_now)                                                                              \
    X(pa_stream_begin_write)                                                                       \
    X(pa_stream_connect_playback)                                                                  \
    X(pa_stream_disconnect)                                                                        \
    X(pa_stream_flush)                                                                             \
    X(pa_stream_get_state)                                                                         \
    X(pa_stream_get_timing_info)                                                                   \
    X(pa_stream_new)                                                                               \
    X(pa_stream_set_state_callback)                                                                \
    X(pa_stream_set_write_callback)                                                                \
    X(pa_stream_unref)                                                                             \
    X(pa_stream_update_timing_info)                                                                \
    X(pa_stream_writable_size)                                                                     \
    X(pa_stream_write)                                                                             \
    X(pa_threaded_mainloop_free)                                                                   \
    X(pa_threaded_mainloop_get_api)                                                                \
    X(pa_threaded_mainloop_in_thread)                                                              \
    X(pa_threaded_mainloop_lock)                                                                   \
    X(pa_threaded_mainloop_new)                                                                    \
    X(pa_threaded_mainloop_set_name)                                                               \
    X(pa_threaded_mainloop_start)                                                                  \
    X(pa_threaded_mainloop_stop)                                                                   \
    X(pa_threaded_mainloop_unlock)

// Named like the functions, with their declared types.
struct PulseSymbols {
// decltype(&::name) takes the pointer type from the header's own declaration, so each member has
// the function's exact signature and calls through it are checked like direct calls. The :: looks
// the name up at global scope, where the library function is, rather than at the member of the
// same name being declared. The nullptr default is what an unresolved entry holds.
#define AUDIO_PULSE_POINTER(name) decltype(&::name) name = nullptr;
    // Expands to one such member per entry of AUDIO_PULSE_SYMBOLS, in the list's order, so members
    // are added or removed only by editing the list.
    AUDIO_PULSE_SYMBOLS(AUDIO_PULSE_POINTER)
#undef AUDIO_PULSE_POINTER
};

// Loads the library on the first call (any thread); nullptr when it or one of
// the functions is missing, on every call after that too.
const PulseSymbols* pulse();

} // namespace audio::detail
