// A rectangle or circle with a pen and a brush colour that paints itself,
// in place of the form library's shape control.
#pragma once

#include <QColor>
#include <QWidget>
#include <cstdint>

class QPainter;

namespace gui {

// Colour values as the forms store them: 0x00BBGGRR.
QColor fromTColor(uint32_t color);
uint32_t toTColor(const QColor& color);

inline constexpr uint32_t clBlack = 0x000000;
inline constexpr uint32_t clMaroon = 0x000080;
inline constexpr uint32_t clGreen = 0x008000;
inline constexpr uint32_t clNavy = 0x800000;
inline constexpr uint32_t clGray = 0x808080;
inline constexpr uint32_t clRed = 0x0000FF;
inline constexpr uint32_t clLime = 0x00FF00;
inline constexpr uint32_t clWhite = 0xFFFFFF;

// Drawing that stays crisp at any device pixel ratio. At 150 % a widget's
// edge falls on half a device pixel: a logical one-pixel pen there is either
// blended into grey or cut off by the widget's clip. These work in device
// pixels instead: rect (in the painter's coordinates) is snapped to the
// device pixels Qt gives the widget, and the outline is whole device pixels
// (one below 200 %, two from 200 %).
//
// The outline's width in device pixels: one up to 199 %, two from 200 %, as
// a one-pixel line of the form scales at whole factors.
int outlineWidth(const QPainter& painter);
// The device pixels that rect covers, each edge rounded as Qt rounds the
// edges of a widget's clip.
QRect devicePixelRect(const QPainter& painter, const QRectF& rect);
// rect filled with brush (none when brush is transparent) and outlined with
// pen on its outermost device pixels.
void paintOutlinedRect(QPainter& painter, const QRectF& rect, const QColor& pen,
                       const QColor& brush);
// The largest circle that fits in rect, centred on whole device pixels, with
// its outline inside it.
void paintOutlinedCircle(QPainter& painter, const QRectF& rect, const QColor& pen,
                         const QColor& brush);

class Shape : public QWidget {
    Q_OBJECT
public:
    enum class Kind { Rectangle, Circle };

    // owner becomes the Qt parent and frees the shape.
    explicit Shape(QWidget* owner = nullptr);

    Kind shape() const { return kind_; }
    void setShape(Kind kind);
    uint32_t penColor() const { return pen_; }
    void setPenColor(uint32_t color);
    uint32_t brushColor() const { return brush_; }
    void setBrushColor(uint32_t color);

signals:
    // Every release of any mouse button that was pressed on the shape.
    void mouseReleased(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint pos);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Kind kind_ = Kind::Rectangle;
    uint32_t pen_ = clBlack;
    uint32_t brush_ = clWhite;
};

} // namespace gui
