// The board window's jog unit on a desktop scaled to 150 % (QT_SCALE_FACTOR=1.5
// from the test's environment): keys outlined on whole device pixels like the
// jog window's, LEDs centred on them.
#include "boardmodel.h"
#include "devicepixels.h"
#include "jogpanel.h"
#include "shape.h"

#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

using namespace boardsim;
using testsupport::devicePixels;

class JogPanelScaled : public testing::Test {
protected:
    void SetUp() override
    {
        // Two keys held, so both fills are seen, and two LEDs lit.
        model.setControlBits(0, 0x05, 0x05);
        panel = new JogPanel(model, &window);
        auto* column = new QVBoxLayout(&window);
        column->addWidget(panel);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_EQ(window.devicePixelRatio(), 1.5)
            << "the test's environment sets QT_SCALE_FACTOR=1.5";
        img = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    QRect deviceRect(const QWidget* w) const
    {
        return devicePixels(QRect(w->mapTo(&window, QPoint(0, 0)), w->size()),
                            window.devicePixelRatio());
    }

    BoardModel model;
    QWidget window;
    JogPanel* panel = nullptr;
    QImage img;
};

TEST_F(JogPanelScaled, KeyOutlinesAreWholeAndUnblended)
{
    // The unit's own background (the group box's shade) where nothing stands:
    // left of the top key row, above the keys at the left.
    const QWidget* area = panel->keyButton(0)->parentWidget();
    const QRect empty = deviceRect(area);
    const QColor background =
        img.pixelColor(empty.topLeft() + QPoint(qRound(150 * window.devicePixelRatio()),
                                                qRound(80 * window.devicePixelRatio())));
    int keys = 0, held = 0;
    for (int i = 0; i < 42; ++i) {
        QPushButton* key = panel->keyButton(i);
        if (!key)
            continue;
        ++keys;
        held += key->isChecked();
        SCOPED_TRACE(i);
        const QColor fill = gui::fromTColor(key->isChecked() ? gui::clWhite : gui::clGray);
        const QStringList wrong = testsupport::edgeFaults(img, deviceRect(key), {fill}, background);
        EXPECT_TRUE(wrong.isEmpty())
            << wrong.size() << " pixels, first: " << wrong.first().toStdString();
    }
    EXPECT_EQ(keys, 34);
    EXPECT_EQ(held, 2);
}

TEST_F(JogPanelScaled, LedsAreCentredOnDevicePixels)
{
    for (int i = 16; i < 32; ++i) {
        SCOPED_TRACE(i);
        const QRect d = deviceRect(panel->led(i));
        EXPECT_LE(testsupport::mirrorDifference(img, d), 8);
        EXPECT_LT(img.pixelColor(d.left(), d.center().y()).lightness(), 100);
    }
}

} // namespace
