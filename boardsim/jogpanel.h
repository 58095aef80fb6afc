// The jog/shuttle unit, laid out like the jog program's indicator panel: its
// 34 key inputs as toggle buttons, the shuttle as a spring-loaded slider, the
// jog wheel as a dial, and the 16 LEDs as the program last wrote them.
#pragma once

#include <QGroupBox>
#include <array>
#include <cstdint>

class QLabel;
class QPushButton;
class QSlider;

namespace gui {
class Shape;
}

namespace boardsim {

class BoardModel;
class JogWheel;

class JogPanel : public QGroupBox {
    Q_OBJECT
public:
    JogPanel(BoardModel& board, QWidget* parent = nullptr);

    void refresh();

    // By jog-window indicator index; null for 24..31, which are LEDs.
    QPushButton* keyButton(int indicator) const { return keys_[size_t(indicator)]; }
    // The LED of indicator 16..23 (on its key, flag byte) or 24..31 (LED byte).
    gui::Shape* led(int indicator) const { return leds_[size_t(indicator)]; }
    QSlider* shuttle() const { return shuttle_; }
    JogWheel* jogWheel() const { return wheel_; }
    QLabel* ledBytesLabel() const { return ledBytes_; }
    QLabel* leftCountLabel() const { return leftCount_; }
    QLabel* rightCountLabel() const { return rightCount_; }

    // Detents of the jog wheel per turn.
    static constexpr int wheelSteps = 24;
    // The shuttle slider's travel each way.
    static constexpr int shuttleTravel = 15;

private:
    BoardModel& board_;
    std::array<QPushButton*, 42> keys_{};
    std::array<gui::Shape*, 42> leds_{};
    QSlider* shuttle_;
    QLabel* shuttleLabel_;
    JogWheel* wheel_;
    QLabel* ledBytes_;
    QLabel* leftCount_;
    QLabel* rightCount_;
};

} // namespace boardsim
