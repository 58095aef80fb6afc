#include "message.h"

#include "application.h"
#include "quitsignals.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gui {

namespace {
MessageHandler& handler()
{
    static MessageHandler h;
    return h;
}

// With EXPBORD_DEBUG=1 each box is noted on stderr when it is up and when it
// is gone: a program that seems to hang may be waiting on a box nobody sees
// (offscreen, behind another window), and a script can tell when one is up.
bool tracingBoxes()
{
    const char* value = std::getenv("EXPBORD_DEBUG");
    return value && *value && std::strcmp(value, "0") != 0;
}

void traceBox(const char* state, const QString& text)
{
    // One write, so the line does not interleave with the board traces.
    const QByteArray line =
        "expbord: message box " + QByteArray(state) + ": " + text.toUtf8() + "\n";
    std::fputs(line.constData(), stderr);
}
} // namespace

void setMessageHandler(MessageHandler h)
{
    handler() = std::move(h);
}

void showMessage(const QString& text)
{
    if (handler()) {
        handler()(text);
        return;
    }
    // Once a quit was asked for, nobody is there to dismiss a box: a logout or
    // a service stop must not hang on it. The text still reaches a log.
    if (quitRequested()) {
        std::fprintf(stderr, "%s: %s\n", qUtf8Printable(Application::title()),
                     qUtf8Printable(text));
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, Application::title(), text, QMessageBox::Ok,
                    QApplication::activeWindow());
    const bool tracing = tracingBoxes();
    if (tracing) {
        // Runs in the box's own loop: the box is shown and serving events.
        QTimer::singleShot(0, &box, [&text] { traceBox("up", text); });
    }
    box.exec();
    if (tracing)
        traceBox("gone", text);
}

void showException(const std::exception& e)
{
    QString text = QString::fromLocal8Bit(e.what());
    if (!text.isEmpty() && !text.endsWith('.'))
        text += '.';
    showMessage(text);
}

} // namespace gui
