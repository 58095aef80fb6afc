// Calls handed from worker threads to the GUI thread.
//
// A queued QMetaObject::invokeMethod from a worker puts an event in the GUI
// thread's posted-event list under Qt's futex-based lock, which
// ThreadSanitizer cannot see: it reports the list's copying as a race with
// the GUI thread's own posts. Here the hand-over is a std::mutex and the wake
// an eventfd that the GUI thread's event loop watches, which the tool sees.
#pragma once

#include <functional>

class QObject;

namespace gui {

// Sets up the hand-over; call it on the GUI thread once the application
// object exists (the thread class and the audio player do, when made).
void prepareGuiCalls();

// Runs fn on the GUI thread from its event loop, unless receiver (an object
// of the GUI thread) is destroyed first. Any thread may call it; the calls of
// one thread run in the order they were made. Before prepareGuiCalls() it
// falls back to Qt's queued call.
void callOnGui(QObject* receiver, std::function<void()> fn);

} // namespace gui
