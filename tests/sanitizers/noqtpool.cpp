// Preloaded into every process of the ThreadSanitizer stage. Qt's GUI library
// hands the drawing and conversion of large images to Qt's global thread pool;
// Qt is not instrumented, so the tool cannot see the futex-based locks that
// order that work with the thread that handed it over, and reports races that
// are Qt's own, with no function of ours in either stack. Without a global
// pool, Qt does the same work on the calling thread, as it does for small
// images. Every thread left then is one the project starts itself, and stays
// fully checked: no suppression has to name Qt's libraries.
#include <QThreadPool>

QThreadPool* QThreadPool::globalInstance()
{
    return nullptr;
}
