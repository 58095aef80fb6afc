// Everything the window shows of one board. It listens to the board model,
// which the device and control sockets change as well, and redraws once per
// turn of the event loop however many changes came in.
#pragma once

#include <QWidget>

class QGridLayout;
class QScrollArea;
class QVBoxLayout;

namespace boardsim {

class BoardModel;
class CorePanel;
class EventLogPanel;
class JogPanel;
class KeyboardPanel;
class PlayerPanel;
class StatePanel;

class BoardTab : public QWidget {
    Q_OBJECT
public:
    BoardTab(BoardModel& board, QWidget* parent = nullptr);
    ~BoardTab() override;

    BoardModel& board() const { return board_; }
    PlayerPanel* playerPanel() const { return player_; }
    KeyboardPanel* keyboardPanel() const { return keyboard_; }
    JogPanel* jogPanel() const { return jog_; }
    StatePanel* statePanel() const { return state_; }
    EventLogPanel* eventLogPanel() const { return log_; }
    // Only for a board that runs firmware on the emulated chip, else null.
    CorePanel* corePanel() const { return core_; }

    void refresh();
    // 1 or 2: how the panels stand now.
    int columns() const { return columns_; }
    // The size at which the panels stand in two columns without scrolling,
    // with the log below them.
    QSize fullSize() const;
    QScrollArea* scrollArea() const { return scroll_; }
    // In one column, the jog/shuttle unit above the player's board (for a
    // jog program beside the window).
    void setJogFirst(bool first);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void arrange(int columns);
    // Adds the chip's panel once the board runs on the chip.
    void addCorePanel();
    // The width the panels need side by side.
    int twoColumnWidth() const;

    BoardModel& board_;
    int listener_ = 0;
    bool refreshPending_ = false;
    PlayerPanel* player_;
    KeyboardPanel* keyboard_;
    JogPanel* jog_;
    StatePanel* state_;
    CorePanel* core_ = nullptr;
    EventLogPanel* log_;
    QWidget* panels_;
    QGridLayout* grid_;
    // The second column in two columns: the jog unit with the chip below it.
    QVBoxLayout* right_ = nullptr;
    QScrollArea* scroll_;
    int columns_ = 0;
    bool jogFirst_ = false;
    // What the log gets of the window's height at first.
    static constexpr int logHeight = 170;
};

} // namespace boardsim
