/*
 * Turns pointer drags and mouse-wheel notches into signed detent steps. DetentCounter keeps the
 * knob's total angle and reports the detents crossed. JogWheel feeds it pointer angles around its
 * centre, emits turned for nonzero steps and draws the knob rotated by that angle. A press must
 * grab before moves count, so the first move is measured from the grab point.
 */
#include "jogwheel.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <cmath>

namespace boardsim {

namespace {
// The shorter way from one angle to another, in (-180, 180].
double shortest(double delta)
{
    // fmod keeps the sign of delta. A drag across twelve from 175 to -175 gives -350, and adding
    // 360 makes it 10.
    delta = std::fmod(delta, 360.0);
    if (delta > 180)
        delta -= 360;
    else if (delta <= -180)
        delta += 360;
    return delta;
}
} // namespace

void DetentCounter::grab(double angle)
{
    last_ = angle;
}

int DetentCounter::moveTo(double angle)
{
    const double delta = shortest(angle - last_);
    last_ = angle;
    return turn(delta);
}

int DetentCounter::turn(double degrees)
{
    // A detent wheel clicks into the next detent half-way there.
    const long before = std::lround(position_ / detent_);
    position_ += degrees;
    return int(std::lround(position_ / detent_) - before);
}

void DetentCounter::release()
{
    // Snapping to the nearest detent multiple keeps the next turn from starting part-way into a
    // detent.
    position_ = double(std::lround(position_ / detent_)) * detent_;
}

JogWheel::JogWheel(int detentsPerTurn, QWidget* parent)
    : QWidget(parent), detents_(detentsPerTurn), counter_(detentsPerTurn)
{
    setCursor(Qt::OpenHandCursor);
}

double JogWheel::angleAt(QPointF pos) const
{
    const QPointF d = pos - QRectF(rect()).center();
    // atan2(x, -y) gives 0 at twelve o'clock and +90 at three, because widget y grows downward.
    // This matches the counter's clockwise convention.
    return std::atan2(d.x(), -d.y()) * 180.0 / M_PI;
}

void JogWheel::count(int steps)
{
    if (steps != 0)
        emit turned(steps);
    update();
}

void JogWheel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    held_ = true;
    counter_.grab(angleAt(event->position()));
    setCursor(Qt::ClosedHandCursor);
}

void JogWheel::mouseMoveEvent(QMouseEvent* event)
{
    if (held_)
        count(counter_.moveTo(angleAt(event->position())));
}

void JogWheel::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    held_ = false;
    counter_.release();
    setCursor(Qt::OpenHandCursor);
    update();
}

void JogWheel::wheelEvent(QWheelEvent* event)
{
    // 120 units are one notch of a mouse wheel: one detent. Up turns right.
    count(counter_.turn(event->angleDelta().y() / 120.0 * 360.0 / detents_));
    counter_.release();
    event->accept();
}

void JogWheel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    const qreal outer = side / 2 - 1;
    const qreal knob = outer * 0.72;
    // Detent marks around the knob.
    p.setPen(QPen(palette().color(QPalette::WindowText), 1));
    for (int i = 0; i < detents_; ++i) {
        p.save();
        p.rotate(360.0 * i / detents_);
        p.drawLine(QPointF(0, -outer), QPointF(0, -outer + outer * 0.14));
        p.restore();
    }
    QRadialGradient shade(QPointF(-knob / 3, -knob / 3), knob * 1.6);
    shade.setColorAt(0, QColor(250, 250, 250));
    shade.setColorAt(1, QColor(170, 170, 170));
    p.setBrush(shade);
    p.setPen(QPen(QColor(90, 90, 90), 1));
    p.drawEllipse(QPointF(0, 0), knob, knob);
    // The finger dimple turns with the knob.
    p.rotate(counter_.position());
    p.setBrush(QColor(120, 120, 120));
    p.drawEllipse(QPointF(0, -knob * 0.68), knob * 0.14, knob * 0.14);
}

} // namespace boardsim
