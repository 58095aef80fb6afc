#include "simwindow.h"
#include "boardtab.h"
#include "hostkeys.h"
#include "keyboardpanel.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boardsim {

namespace {

// With EXPBORD_DEBUG=1 each fit is noted on stderr: where a window ends up is
// the window system's choice, and this says what it was asked for and with
// which frame.
void traceFit(const QMargins& frame, const QRect& free, const QSize& size)
{
    const char* value = std::getenv("EXPBORD_DEBUG");
    if (!value || !*value || std::strcmp(value, "0") == 0)
        return;
    const QByteArray line = QString("expbord: board window %1x%2 on %3, frame %4,%5,%6,%7, "
                                    "available %8x%9+%10+%11\n")
                                .arg(size.width())
                                .arg(size.height())
                                .arg(QGuiApplication::platformName())
                                .arg(frame.left())
                                .arg(frame.top())
                                .arg(frame.right())
                                .arg(frame.bottom())
                                .arg(free.width())
                                .arg(free.height())
                                .arg(free.x())
                                .arg(free.y())
                                .toUtf8();
    std::fputs(line.constData(), stderr);
}

} // namespace

SimWindow::SimWindow(const std::vector<std::pair<int, BoardModel*>>& boards,
                     const QString& deviceDir, QWidget* parent)
    : QWidget(parent)
{
    setWindowTitle("Virtueel experimenteerbord");
    auto* column = new QVBoxLayout(this);
    tabs_ = new QTabWidget;
    tabs_->setFocusPolicy(Qt::NoFocus);
    for (const auto& [number, model] : boards) {
        auto* tab = new BoardTab(*model);
        boards_.emplace_back(number, tab);
        tabs_->addTab(tab, QString("Bord %1  (\\\\.\\ezusb-%1)").arg(number));
    }
    column->addWidget(tabs_);
    auto* folder = new QLabel("Apparaatmap: " + deviceDir);
    folder->setTextFormat(Qt::PlainText);
    column->addWidget(folder);

    keyboard_ = new HostKeyboard(this);
    connect(keyboard_, &HostKeyboard::keyEvent, this,
            [this](const PhysicalKey* key, bool press, const std::vector<uint8_t>& bytes) {
                if (BoardTab* tab = currentTab())
                    tab->keyboardPanel()->sendKey(key, press, bytes);
            });
}

QSize SimWindow::fullSize() const
{
    QSize panels(0, 0);
    for (const auto& [n, tab] : boards_)
        panels = panels.expandedTo(tab->fullSize());
    // Tab bar, margins and the folder line.
    return panels + QSize(40, 110);
}

void SimWindow::placeOnScreen(int roomRight)
{
    roomRight_ = roomRight;
    fitted_.reset();
    fitToScreen(frame());
}

QMargins SimWindow::frame() const
{
    const QWindow* window = windowHandle();
    return window ? window->frameMargins() : QMargins();
}

// weston's X window manager takes a window that asks to be mapped at 0,0 for
// one that asks nothing, and places it where it likes (over the program's
// window, say). One pixel down is a position it keeps; only under XWayland.
QPoint SimWindow::requestable(QPoint position)
{
    if (position.isNull() && QGuiApplication::platformName() == QLatin1String("xcb") &&
        qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        position.ry() += 1;
    return position;
}

void SimWindow::fitToScreen(const QMargins& frame)
{
    QScreen* s = screen();
    if (!s || !roomRight_)
        return;
    fitted_ = frame;
    const QRect free = s->availableGeometry();
    const QSize frameSize(frame.left() + frame.right(), frame.top() + frame.bottom());
    const QSize fits = QSize(free.width() - *roomRight_, free.height()) - frameSize;
    resize(fullSize().boundedTo(fits).expandedTo(minimumSizeHint()));
    // A window's position is its frame's; Wayland ignores it and lets the
    // compositor choose.
    if (*roomRight_ > 0)
        move(requestable(free.topLeft()));
    else
        move(free.center() -
             QPoint(width() + frameSize.width(), height() + frameSize.height()) / 2);
    traceFit(frame, free, size());
}

bool SimWindow::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    // The frame comes with the window manager's reparenting on X11 (which
    // moves the window) or with the decoration Qt makes on Wayland when it
    // shows. Fit once more then; after that the user's moves are left alone.
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Paint:
        if (roomRight_ && fitted_ != frame()) {
            fitToScreen(frame());
            if (!fitted_->isNull())
                roomRight_.reset();
        }
        break;
    default:
        break;
    }
    return handled;
}

BoardTab* SimWindow::boardTab(int number) const
{
    for (const auto& [n, tab] : boards_)
        if (n == number)
            return tab;
    return nullptr;
}

BoardTab* SimWindow::currentTab() const
{
    return qobject_cast<BoardTab*>(tabs_->currentWidget());
}

} // namespace boardsim
