// The jog wheel as a hand turns it: dragging around the knob (or the mouse
// wheel over it) counts steps by the angle turned, one per detent. A click
// that does not move counts nothing, and the knob never jumps to the pointer.
#pragma once

#include <QWidget>

namespace boardsim {

// Angles are in degrees, clockwise from twelve o'clock; a step to the right
// (clockwise) is +1.
class DetentCounter {
public:
    explicit DetentCounter(int detentsPerTurn) : detent_(360.0 / detentsPerTurn) {}
    // Where the hand takes hold; nothing is counted yet.
    void grab(double angle);
    // The hand moved to angle, the shorter way round: the detents the knob
    // clicked into since the last call (back and forth cancel out).
    int moveTo(double angle);
    // Turned by degrees (the mouse wheel).
    int turn(double degrees);
    // The hand lets go: the knob settles in its detent.
    void release();
    // How far the knob has turned in all, for drawing it.
    double position() const { return position_; }

private:
    double detent_;
    double last_ = 0;
    double position_ = 0;
};

class JogWheel : public QWidget {
    Q_OBJECT
public:
    explicit JogWheel(int detentsPerTurn, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {100, 100}; }

signals:
    // steps > 0: to the right.
    void turned(int steps);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    double angleAt(QPointF pos) const;
    void count(int steps);

    int detents_;
    DetentCounter counter_;
    bool held_ = false;
};

} // namespace boardsim
