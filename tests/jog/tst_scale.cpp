// The jog window on a desktop scaled to 150 % (QT_SCALE_FACTOR=1.5 from the
// test's environment): its keys sit on half device pixels, yet every outline
// stays whole and unblended, and the LEDs sit on whole device pixels.
#include "component.h"
#include "devicepixels.h"
#include "jogtesting.h"

#include "gauge.h"
#include "unitjog.h"

#include <QImage>
#include <QTest>
#include <algorithm>
#include <memory>

namespace {

using testsupport::devicePixels;
using testsupport::edgeFaults;
using testsupport::mirrorDifference;

class JogWindowScaled : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = std::make_unique<TformJog>(std::vector<std::string>{});
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // The window's picture in device pixels, as the screen shows it.
    QImage picture() const
    {
        return window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    jogtesting::NoBoard noBoard;
    jogtesting::Messages messages;
    std::unique_ptr<TformJog> window;
};

// Every key indicator, gray or lit, outlined on whole device pixels.
TEST_F(JogWindowScaled, KeyOutlinesAreWholeAndUnblended)
{
    const qreal ratio = window->devicePixelRatio();
    ASSERT_EQ(ratio, 1.5) << "the test's environment sets QT_SCALE_FACTOR=1.5";
    // One key lit, so both fills are seen.
    static_cast<KeyButton*>(window->indicators[5])->setActive(true);
    const QImage img = picture();
    ASSERT_EQ(img.size(), window->size() * ratio);
    const QColor background = window->palette().color(QPalette::Window);
    int keys = 0;
    for (int i = 0; i < 42; ++i) {
        auto* key = qobject_cast<KeyButton*>(window->indicators[i]);
        if (!key)
            continue;
        ++keys;
        SCOPED_TRACE(i);
        const QStringList wrong =
            edgeFaults(img, devicePixels(key->geometry(), ratio),
                       {gui::fromTColor(key->shape->brushColor())}, background);
        EXPECT_TRUE(wrong.isEmpty())
            << wrong.size() << " pixels, first: " << wrong.first().toStdString();
    }
    EXPECT_EQ(keys, 34);
}

// The jog count's bar: the outline whole, and the bar (done or not) right up
// to it with no line of background between.
TEST_F(JogWindowScaled, BarGaugeFillsUpToItsOutline)
{
    auto* bar = testsupport::component<gui::Gauge>(window.get(), "cGaugeJog");
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->kind(), gui::Gauge::HorizontalBar);
    ASSERT_EQ(bar->borderStyle(), gui::Gauge::BorderSingle);
    const QStringList wrong =
        edgeFaults(picture(), devicePixels(bar->geometry(), window->devicePixelRatio()),
                   {bar->foreColor(), bar->backColor()}, window->palette().color(QPalette::Window));
    EXPECT_TRUE(wrong.isEmpty()) << wrong.size()
                                 << " pixels, first: " << wrong.first().toStdString();
}

// An LED's circle on whole device pixels blends both sides alike: its picture
// is its own mirror image. Half a pixel off, one side is a shade darker.
TEST_F(JogWindowScaled, LedsAreCentredOnDevicePixels)
{
    const qreal ratio = window->devicePixelRatio();
    ASSERT_EQ(ratio, 1.5);
    const QImage img = picture();
    std::vector<QWidget*> leds;
    for (int i = 24; i <= 31; ++i)
        leds.push_back(window->indicators[i]);
    for (int i = 16; i <= 23; ++i)
        leds.push_back(static_cast<LedKeyButton*>(window->indicators[i])->led);
    for (QWidget* led : leds) {
        const QRect d =
            devicePixels(QRect(led->mapTo(window.get(), QPoint(0, 0)), led->size()), ratio);
        SCOPED_TRACE(QString("LED at %1,%2").arg(d.x()).arg(d.y()).toStdString());
        // A few steps of difference are the rasteriser's own.
        EXPECT_LE(mirrorDifference(img, d), 8);
        // The outline is there: the leftmost column's middle is dark.
        EXPECT_LT(img.pixelColor(d.left(), d.center().y()).lightness(), 100);
    }
}

} // namespace
