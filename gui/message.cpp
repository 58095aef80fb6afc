#include "message.h"

#include "application.h"
#include "quitsignals.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

namespace gui {

namespace {
MessageHandler& handler()
{
    static MessageHandler h;
    return h;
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
    box.exec();
}

void showException(const std::exception& e)
{
    QString text = QString::fromLocal8Bit(e.what());
    if (!text.isEmpty() && !text.endsWith('.'))
        text += '.';
    showMessage(text);
}

} // namespace gui
