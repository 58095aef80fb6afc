// The window of the virtual board: one tab per board that the daemon serves,
// showing and driving the same board models as the sockets.
#pragma once

#include <QMargins>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QTabWidget;

namespace boardsim {

class BoardModel;
class BoardTab;
class HostKeyboard;

class SimWindow : public QWidget {
    Q_OBJECT
public:
    // boards: board number and model, in tab order; deviceDir only for the caption line.
    SimWindow(const std::vector<std::pair<int, BoardModel*>>& boards, const QString& deviceDir,
              QWidget* parent = nullptr);

    BoardTab* boardTab(int number) const;
    QTabWidget* tabs() const { return tabs_; }
    // The board whose tab is shown: it gets the host keyboard's keys.
    BoardTab* currentTab() const;
    // As large as the panels want, within the screen's available area with
    // the window's frame; with roomRight > 0 at the area's left edge, leaving
    // that much room at the right. The frame is only known once the window
    // shows, so it fits itself again then.
    void placeOnScreen(int roomRight);
    // The size at which every panel shows without scrolling.
    QSize fullSize() const;

protected:
    bool event(QEvent* event) override;

private:
    // The window manager's (or, on Wayland, Qt's own) decoration around the window.
    QMargins frame() const;
    static QPoint requestable(QPoint position);
    void fitToScreen(const QMargins& frame);

    // Set by placeOnScreen until the real frame has been fitted.
    std::optional<int> roomRight_;
    std::optional<QMargins> fitted_;
    std::vector<std::pair<int, BoardTab*>> boards_;
    QTabWidget* tabs_;
    HostKeyboard* keyboard_;
};

} // namespace boardsim
