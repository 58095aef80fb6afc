#include "shape.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

namespace gui {

QColor fromTColor(uint32_t color)
{
    return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

uint32_t toTColor(const QColor& color)
{
    const QRgb rgb = color.rgb();
    return uint32_t(qRed(rgb)) | uint32_t(qGreen(rgb)) << 8 | uint32_t(qBlue(rgb)) << 16;
}

namespace {

// Switches painter to device pixels (painter.save() before, restore() after).
void useDevicePixels(QPainter& painter)
{
    painter.setWorldTransform(painter.deviceTransform().inverted(), true);
}

} // namespace

int outlineWidth(const QPainter& painter)
{
    const QPaintDevice* device = painter.device();
    return std::max(1, int(device ? device->devicePixelRatio() : 1.0));
}

QRect devicePixelRect(const QPainter& painter, const QRectF& rect)
{
    const QRectF mapped = painter.deviceTransform().mapRect(rect);
    // qRound, not std::round: the widget's clip rounds halves up, also below
    // zero (a widget scrolled partly out of sight).
    const int left = qRound(mapped.left());
    const int top = qRound(mapped.top());
    return QRect(QPoint(left, top),
                 QPoint(qRound(mapped.right()) - 1, qRound(mapped.bottom()) - 1));
}

void paintOutlinedRect(QPainter& painter, const QRectF& rect, const QColor& pen,
                       const QColor& brush)
{
    const QRect d = devicePixelRect(painter, rect);
    if (d.isEmpty())
        return;
    const int w = outlineWidth(painter);
    painter.save();
    useDevicePixels(painter);
    if (brush.alpha() != 0)
        painter.fillRect(d, brush);
    // Filled strips, not a stroked pen: nothing to round or blend.
    painter.fillRect(QRect(d.left(), d.top(), d.width(), w), pen);
    painter.fillRect(QRect(d.left(), d.bottom() + 1 - w, d.width(), w), pen);
    painter.fillRect(QRect(d.left(), d.top(), w, d.height()), pen);
    painter.fillRect(QRect(d.right() + 1 - w, d.top(), w, d.height()), pen);
    painter.restore();
}

void paintOutlinedCircle(QPainter& painter, const QRectF& rect, const QColor& pen,
                         const QColor& brush)
{
    const QRect d = devicePixelRect(painter, rect);
    const int size = std::min(d.width(), d.height());
    if (size <= 0)
        return;
    const int w = outlineWidth(painter);
    painter.save();
    useDevicePixels(painter);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen outline(pen, w);
    outline.setCosmetic(true);
    painter.setPen(outline);
    painter.setBrush(brush);
    // Whole device pixels for the box, so both sides blend alike; the pen's
    // centre line runs half its width inside it.
    const QPointF corner(d.left() + (d.width() - size) / 2, d.top() + (d.height() - size) / 2);
    painter.drawEllipse(QRectF(corner + QPointF(w / 2.0, w / 2.0), QSizeF(size - w, size - w)));
    painter.restore();
}

Shape::Shape(QWidget* owner) : QWidget(owner) {}

void Shape::setShape(Kind kind)
{
    if (kind_ == kind)
        return;
    kind_ = kind;
    update();
}

void Shape::setPenColor(uint32_t color)
{
    if (pen_ == color)
        return;
    pen_ = color;
    update();
}

void Shape::setBrushColor(uint32_t color)
{
    if (brush_ == color)
        return;
    brush_ = color;
    update();
}

void Shape::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A one-pixel outline on the outermost pixels, as the form library draws
    // it; whole device pixels at any scale.
    if (kind_ == Kind::Rectangle)
        paintOutlinedRect(painter, rect(), fromTColor(pen_), fromTColor(brush_));
    else
        paintOutlinedCircle(painter, rect(), fromTColor(pen_), fromTColor(brush_));
}

void Shape::mousePressEvent(QMouseEvent* event)
{
    // Accepting the press keeps the release with this shape.
    event->accept();
}

void Shape::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    emit mouseReleased(event->button(), event->modifiers(), event->position().toPoint());
}

} // namespace gui
