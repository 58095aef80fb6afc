/*
 * Tests the TColor-to-QColor conversion, how a Shape widget paints a rectangle or circle with its
 * pen and brush, the outline helpers at fractional device pixel ratios, and the mouseReleased
 * signal. The painting tests grab a widget into an RGB32 image and check single pixels. The scale
 * tests paint into an image that has a device pixel ratio and check it against the rectangle
 * testsupport::devicePixels gives for the same logical rectangle. Each parameterised suite has a
 * PrintTo, so gtest names a failing case by its value.
 */
#include "devicepixels.h"
#include "shape.h"

#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// One packed colour and the channel values it must give. 0x123456 gives red 0x56, green 0x34 and
// blue 0x12, so red is the low byte.
struct ColorCase {
    uint32_t tcolor;
    int r, g, b;
};

// Prints the packed value in hex, so a failing case reads like its colour constant.
void PrintTo(const ColorCase& c, std::ostream* os)
{
    *os << std::hex << c.tcolor;
}

class TColorConversion : public ::testing::TestWithParam<ColorCase> {};

TEST_P(TColorConversion, RedIsTheLowByteAndConvertsBack)
{
    const ColorCase c = GetParam();
    const QColor color = gui::fromTColor(c.tcolor);
    EXPECT_EQ(color.red(), c.r);
    EXPECT_EQ(color.green(), c.g);
    EXPECT_EQ(color.blue(), c.b);
    // Converting back must give the same packed value, so nothing is lost either way for these
    // values.
    EXPECT_EQ(gui::toTColor(color), c.tcolor);
}

INSTANTIATE_TEST_SUITE_P(
    Shape, TColorConversion,
    ::testing::Values(ColorCase{gui::clRed, 255, 0, 0}, ColorCase{gui::clMaroon, 128, 0, 0},
                      ColorCase{gui::clLime, 0, 255, 0}, ColorCase{gui::clGreen, 0, 128, 0},
                      ColorCase{gui::clNavy, 0, 0, 128}, ColorCase{gui::clGray, 128, 128, 128},
                      ColorCase{0x123456, 0x56, 0x34, 0x12}));

QImage picture(QWidget& w)
{
    // Renders the widget off screen and converts the result to RGB32, so every pixel compared is
    // in one known format.
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

TEST(Shape, RectangleHasItsPenOnTheEdgeAndItsBrushInside)
{
    gui::Shape shape;
    shape.resize(40, 50);
    shape.setPenColor(gui::clBlack);
    shape.setBrushColor(gui::clGray);
    const QImage img = picture(shape);
    // The four corners and the middle of the bottom edge: in a 40 by 50 widget the last column is
    // 39 and the last row 49, so the pen covers the outermost pixels.
    for (QPoint edge : {QPoint(0, 0), QPoint(39, 0), QPoint(0, 49), QPoint(39, 49), QPoint(20, 49)})
        EXPECT_EQ(img.pixelColor(edge), QColor(Qt::black)) << edge.x() << "," << edge.y();
    // Pixels one step in from each edge already show the brush, so the pen is one pixel wide in
    // this grab.
    for (QPoint inside : {QPoint(1, 1), QPoint(20, 25), QPoint(38, 48)})
        EXPECT_EQ(img.pixelColor(inside), gui::fromTColor(gui::clGray))
            << inside.x() << "," << inside.y();
    EXPECT_EQ(shape.brushColor(), gui::clGray);
}

TEST(Shape, CircleFillsItsCentreAndLeavesTheCorners)
{
    QWidget parent;
    // The yellow parent background shows wherever the circle paints nothing.
    parent.setAutoFillBackground(true);
    parent.setPalette(QPalette(Qt::yellow));
    parent.resize(20, 20);
    auto* shape = new gui::Shape(&parent);
    shape->setGeometry(5, 5, 10, 10);
    shape->setShape(gui::Shape::Kind::Circle);
    shape->setBrushColor(gui::clLime);
    const QImage img = picture(parent);
    // The centre of the 10 by 10 shape placed at 5,5 is parent pixel 10,10.
    EXPECT_EQ(img.pixelColor(10, 10), gui::fromTColor(gui::clLime));
    // The shape's top-left and bottom-right corners lie outside the circle, so the parent's yellow
    // stays there.
    EXPECT_EQ(img.pixelColor(5, 5), QColor(Qt::yellow));
    EXPECT_EQ(img.pixelColor(14, 14), QColor(Qt::yellow));
    // The outline stays inside the widget.
    EXPECT_EQ(img.pixelColor(4, 10), QColor(Qt::yellow));
    EXPECT_EQ(img.pixelColor(15, 10), QColor(Qt::yellow));
    // The shape's leftmost column at mid height is painted, so the circle reaches the widget's
    // edge.
    EXPECT_NE(img.pixelColor(5, 10), QColor(Qt::yellow));
}

TEST(Shape, BrushChangeRepaints)
{
    gui::Shape shape;
    shape.resize(20, 20);
    shape.setBrushColor(gui::clGray);
    const QImage before = picture(shape);
    shape.setBrushColor(gui::clWhite);
    // The same widget grabbed again after setBrushColor alone must show the new fill at its
    // centre.
    const QImage after = picture(shape);
    EXPECT_EQ(before.pixelColor(10, 10), gui::fromTColor(gui::clGray));
    EXPECT_EQ(after.pixelColor(10, 10), QColor(Qt::white));
}

// The outline helpers at the scales desktops offer, on a rectangle whose
// edges fall between device pixels at all but whole factors: the outline on
// the device pixels Qt gives that rectangle, whole device pixels wide (two
// from 200 %), the fill right inside it, nothing outside.
struct ScaleCase {
    qreal ratio;
    // The outline width expected in device pixels. The table gives 1 below ratio 2 and the ratio
    // rounded down from there, so 2.5 gives 2.
    int outline;
};

void PrintTo(const ScaleCase& c, std::ostream* os)
{
    *os << c.ratio;
}

class OutlineAtScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(OutlineAtScale, RectangleOnWholeDevicePixels)
{
    const ScaleCase c = GetParam();
    // The image is sized in device pixels, and setDevicePixelRatio makes the painter work in
    // logical ones. At 1.25, 60 by 70 becomes 75 by 88, since qRound(87.5) is 88.
    QImage img(QSize(qRound(60 * c.ratio), qRound(70 * c.ratio)), QImage::Format_RGB32);
    img.setDevicePixelRatio(c.ratio);
    img.fill(Qt::yellow);
    // The odd origin and size put the edges between device pixels at fractional ratios: at 1.25
    // the left edge falls at 3.75.
    const QRect logical(3, 5, 41, 51);
    {
        QPainter painter(&img);
        EXPECT_EQ(gui::outlineWidth(painter), c.outline);
        // The helper must pick the same device rectangle as the test support's reference
        // conversion for this ratio.
        EXPECT_EQ(gui::devicePixelRect(painter, logical),
                  testsupport::devicePixels(logical, c.ratio));
        gui::paintOutlinedRect(painter, logical, Qt::black, Qt::gray);
    }
    const QStringList wrong =
        testsupport::edgeFaults(img, testsupport::devicePixels(logical, c.ratio),
                                {QColor(Qt::gray)}, Qt::yellow, c.outline);
    // The streamed message is evaluated only when the expectation fails, so wrong.first() is read
    // only when the list is not empty.
    EXPECT_TRUE(wrong.isEmpty()) << wrong.size()
                                 << " pixels, first: " << wrong.first().toStdString();
}

TEST_P(OutlineAtScale, CircleCentredOnWholeDevicePixels)
{
    const ScaleCase c = GetParam();
    QImage img(QSize(qRound(30 * c.ratio), qRound(30 * c.ratio)), QImage::Format_RGB32);
    img.setDevicePixelRatio(c.ratio);
    img.fill(Qt::yellow);
    // The same phase on both axes, so the device box is square at every scale.
    const QRect logical(3, 3, 11, 11);
    {
        QPainter painter(&img);
        gui::paintOutlinedCircle(painter, logical, Qt::black, Qt::red);
    }
    const QRect d = testsupport::devicePixels(logical, c.ratio);
    // The painted circle must be close to symmetric within its device box, with a difference of at
    // most 8 as testsupport::mirrorDifference counts it.
    EXPECT_LE(testsupport::mirrorDifference(img, d), 8);
    // The outline is there, the fill inside it, nothing outside the box.
    for (int i = 0; i < c.outline; ++i)
        EXPECT_LT(img.pixelColor(d.left() + i, d.center().y()).lightness(), 100);
    EXPECT_EQ(img.pixelColor(d.center()), QColor(Qt::red));
    EXPECT_EQ(img.pixelColor(d.left() - 1, d.center().y()), QColor(Qt::yellow));
    EXPECT_EQ(img.pixelColor(d.center().x(), d.bottom() + 1), QColor(Qt::yellow));
}

INSTANTIATE_TEST_SUITE_P(Shape, OutlineAtScale,
                         ::testing::Values(ScaleCase{1.0, 1}, ScaleCase{1.25, 1}, ScaleCase{1.5, 1},
                                           ScaleCase{1.75, 1}, ScaleCase{2.0, 2}, ScaleCase{2.5, 2},
                                           ScaleCase{3.0, 3}));

// Parameterised over mouse buttons, so each button's release is checked on its own.
class ShapeRelease : public ::testing::TestWithParam<Qt::MouseButton> {};

TEST_P(ShapeRelease, EveryButtonsReleaseIsReportedOnce)
{
    gui::Shape shape;
    shape.resize(10, 10);
    QSignalSpy spy(&shape, &gui::Shape::mouseReleased);
    QTest::mousePress(&shape, GetParam(), Qt::ShiftModifier, QPoint(9, 0));
    // A press alone emits nothing; the signal comes only with the release.
    EXPECT_EQ(spy.count(), 0);
    QTest::mouseRelease(&shape, GetParam(), Qt::ShiftModifier, QPoint(9, 0));
    ASSERT_EQ(spy.count(), 1);
    // Signal argument 0 is the button and argument 2 the position. The Shift modifier sent with
    // the press and release is not checked.
    EXPECT_EQ(spy.at(0).at(0).value<Qt::MouseButton>(), GetParam());
    EXPECT_EQ(spy.at(0).at(2).toPoint(), QPoint(9, 0));
}

INSTANTIATE_TEST_SUITE_P(Shape, ShapeRelease,
                         ::testing::Values(Qt::LeftButton, Qt::RightButton, Qt::MiddleButton));

} // namespace
