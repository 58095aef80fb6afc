// The jog window on a desktop scaled to 150 % (QT_SCALE_FACTOR=1.5 from the
// test's environment): its keys sit on half device pixels, yet every outline
// stays whole and unblended, and the LEDs sit on whole device pixels.
#include "jogtesting.h"

#include "unitjog.h"

#include <QImage>
#include <QTest>
#include <memory>

namespace {

// The device pixels Qt gives a widget: each logical edge scaled and rounded.
QRect devicePixels(const QRect& logical, qreal ratio)
{
    const auto scaled = [ratio](int v) { return qRound(v * ratio); };
    return QRect(QPoint(scaled(logical.left()), scaled(logical.top())),
                 QPoint(scaled(logical.right() + 1) - 1, scaled(logical.bottom() + 1) - 1));
}

QString name(const QColor& c)
{
    return c.name();
}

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

// Every key indicator: its outermost device pixels all black, the ring just
// inside all its fill, the ring just outside all the window's background.
// A blended edge shows as a third colour, a lost edge as fill or background.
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
        const QRect d = devicePixels(key->geometry(), ratio);
        const QColor fill = gui::fromTColor(key->shape->brushColor());
        QStringList wrong;
        auto expect = [&](int x, int y, const QColor& colour, const char* where) {
            const QColor seen = img.pixelColor(x, y);
            if (seen != colour)
                wrong << QString("%1 (%2,%3) %4 instead of %5")
                             .arg(where)
                             .arg(x)
                             .arg(y)
                             .arg(name(seen), name(colour));
        };
        for (int x = d.left(); x <= d.right(); ++x) {
            expect(x, d.top(), Qt::black, "top edge");
            expect(x, d.bottom(), Qt::black, "bottom edge");
            if (x > d.left() && x < d.right()) {
                expect(x, d.top() + 1, fill, "inside top");
                expect(x, d.bottom() - 1, fill, "inside bottom");
            }
            expect(x, d.top() - 1, background, "above");
            expect(x, d.bottom() + 1, background, "below");
        }
        for (int y = d.top(); y <= d.bottom(); ++y) {
            expect(d.left(), y, Qt::black, "left edge");
            expect(d.right(), y, Qt::black, "right edge");
            if (y > d.top() && y < d.bottom()) {
                expect(d.left() + 1, y, fill, "inside left");
                expect(d.right() - 1, y, fill, "inside right");
            }
            expect(d.left() - 1, y, background, "left of it");
            expect(d.right() + 1, y, background, "right of it");
        }
        EXPECT_TRUE(wrong.isEmpty())
            << wrong.size() << " pixels, first: " << wrong.first().toStdString();
    }
    EXPECT_EQ(keys, 34);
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
        int worst = 0;
        for (int y = d.top(); y <= d.bottom(); ++y)
            for (int x = d.left(); x <= d.right(); ++x) {
                const QColor a = img.pixelColor(x, y);
                const int mx = d.left() + d.right() - x;
                const int my = d.top() + d.bottom() - y;
                for (const QColor& b : {img.pixelColor(mx, y), img.pixelColor(x, my)})
                    worst =
                        std::max({worst, std::abs(a.red() - b.red()),
                                  std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
            }
        // A few steps of difference are the rasteriser's own.
        EXPECT_LE(worst, 8);
        // The outline is there: the leftmost column's middle is dark.
        EXPECT_LT(img.pixelColor(d.left(), d.center().y()).lightness(), 100);
    }
}

} // namespace
