#include "jogpanel.h"
#include "boardmessages.h"
#include "boardmodel.h"
#include "shape.h"

#include "jogwheel.h"

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace boardsim {

namespace {

// Where the jog window shows each key indicator (0..41), for the same layout.
struct Place {
    int left;
    int top;
};
constexpr std::array<Place, 42> keyPlaces = [] {
    std::array<Place, 42> p{};
    for (int i = 0; i <= 11; ++i)
        p[size_t(i)] = {.left = 10 + 45 * (i % 4), .top = 155 + 55 * (i / 4)};
    for (int i = 12; i <= 15; ++i)
        p[size_t(i)] = {.left = 500, .top = 100 + 55 * (i - 12)};
    for (int i = 16; i <= 17; ++i)
        p[size_t(i)] = {.left = 10 + 45 * (i - 16), .top = 100};
    for (int i = 18; i <= 23; ++i)
        p[size_t(i)] = {.left = 210 + 45 * (i - 18), .top = 10};
    for (int i = 32; i <= 39; ++i)
        p[size_t(i)] = {.left = 10 + 45 * (i - 32), .top = 370};
    for (int i = 40; i <= 41; ++i)
        p[size_t(i)] = {.left = 455 + 45 * (i - 40), .top = 370};
    return p;
}();

} // namespace

namespace {

constexpr int firstFreeLed = board::firstRowLed; // LED byte bits 0x80..0x01
constexpr int panelWidth = 550;
constexpr int panelHeight = 430;

int bitNumber(uint8_t mask)
{
    int bit = 0;
    while (mask > 1) {
        mask >>= 1;
        ++bit;
    }
    return bit;
}

gui::Shape* makeLed(QWidget* parent, int x, int y)
{
    auto* led = new gui::Shape(parent);
    led->setShape(gui::Shape::Kind::Circle);
    led->setGeometry(x, y, 10, 10);
    led->setAttribute(Qt::WA_TransparentForMouseEvents);
    return led;
}

uint8_t reportByte(const std::vector<uint8_t>& report, int index)
{
    return size_t(index) < report.size() ? report[size_t(index)] : 0;
}

QString hexByte(uint8_t b)
{
    return QString("%1").arg(b, 2, 16, QChar('0')).toUpper();
}

} // namespace

JogPanel::JogPanel(BoardModel& board, QWidget* parent)
    : QGroupBox("Jog/shuttle-eenheid", parent), board_(board)
{
    auto* outer = new QVBoxLayout(this);
    auto* area = new QWidget;
    area->setFixedSize(panelWidth, panelHeight);
    outer->addWidget(area);

    // Gray while the key is up, white while it is held, as the jog program shows it.
    area->setStyleSheet("QPushButton#jogKey { background: #808080; border: 1px solid black;"
                        " color: #202020; padding-top: 14px; }"
                        "QPushButton#jogKey:checked { background: white; }");
    for (const board::ReportKey& in : board::reportKeys) {
        auto* key =
            new QPushButton(QString("%1.%2").arg(in.reportByte).arg(bitNumber(in.mask)), area);
        key->setObjectName("jogKey");
        key->setCheckable(true);
        key->setFocusPolicy(Qt::NoFocus);
        const Place& place = keyPlaces[size_t(in.indicator)];
        key->setGeometry(place.left, place.top, 40, 50);
        key->setToolTip(QString("Toets %1: stuurrapport byte %2, bit %3")
                            .arg(in.indicator)
                            .arg(in.reportByte)
                            .arg(hexByte(in.mask)));
        connect(key, &QPushButton::clicked, this, [this, in](bool down) {
            board_.setControlBits(size_t(in.reportByte), in.mask, down ? in.mask : 0);
        });
        keys_[size_t(in.indicator)] = key;
        if (board::keyLedFlagBit(in.indicator) != 0)
            leds_[size_t(in.indicator)] = makeLed(key, 15, 5);
    }
    for (int i = firstFreeLed; i < firstFreeLed + 8; ++i) {
        leds_[size_t(i)] = makeLed(area, 25 + 45 * (i - firstFreeLed), 350);
        leds_[size_t(i)]->setToolTip(QString("LED-byte bit %1").arg(hexByte(0x80 >> (i - 24))));
    }

    ledBytes_ = new QLabel(area);
    ledBytes_->setGeometry(8, 8, 190, 34);

    shuttleLabel_ = new QLabel(area);
    shuttleLabel_->setGeometry(210, 146, 265, 18);
    shuttle_ = new QSlider(Qt::Horizontal, area);
    shuttle_->setGeometry(210, 166, 265, 24);
    // A little beyond the +-11 where the jog window's needle stops, so its clamp
    // shows; the report's whole range stays reachable through ctl controls.
    shuttle_->setRange(-shuttleTravel, shuttleTravel);
    shuttle_->setTickPosition(QSlider::TicksBelow);
    shuttle_->setTickInterval(5);
    // Only a held shuttle leaves the middle: no page or wheel steps, no focus.
    shuttle_->setPageStep(0);
    shuttle_->setSingleStep(0);
    shuttle_->setFocusPolicy(Qt::NoFocus);
    connect(shuttle_, &QSlider::sliderMoved, this,
            [this](int value) { board_.setControlBits(3, 0xFF, uint8_t(int8_t(value))); });
    // The spring: letting go brings the shuttle back to 0.
    connect(shuttle_, &QSlider::sliderReleased, this,
            [this] { board_.setControlBits(3, 0xFF, 0); });

    leftCount_ = new QLabel(area);
    leftCount_->setGeometry(208, 198, 120, 16);
    rightCount_ = new QLabel(area);
    rightCount_->setGeometry(355, 198, 120, 16);
    rightCount_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    wheel_ = new JogWheel(wheelSteps, area);
    wheel_->setGeometry(288, 222, 100, 100);
    wheel_->setToolTip("Jogwiel: pak de knop en draai eromheen, of gebruik het muiswiel; "
                       "elke klik van het wiel is een stap");
    connect(wheel_, &JogWheel::turned, this, [this](int steps) { board_.addJogSteps(steps); });
    auto* wheelLabel = new QLabel("Jogwiel", area);
    wheelLabel->setGeometry(288, 322, 100, 16);
    wheelLabel->setAlignment(Qt::AlignCenter);

    refresh();
}

void JogPanel::refresh()
{
    const std::vector<uint8_t>& report = board_.controlReport();
    for (const board::ReportKey& in : board::reportKeys)
        keys_[size_t(in.indicator)]->setChecked((reportByte(report, in.reportByte) & in.mask) != 0);

    uint8_t flags = board_.jogFlags();
    uint8_t ledByte = board_.jogLeds();
    for (const board::ReportKey& in : board::reportKeys)
        if (const uint8_t bit = board::keyLedFlagBit(in.indicator))
            leds_[size_t(in.indicator)]->setBrushColor((flags & bit) ? gui::clRed : gui::clMaroon);
    for (int n = 0; n < 8; ++n)
        leds_[size_t(firstFreeLed + n)]->setBrushColor(((ledByte << n) & 0x80) ? gui::clLime
                                                                               : gui::clGreen);
    ledBytes_->setText(QString("LED-byte %1\nVlagbyte %2").arg(hexByte(ledByte), hexByte(flags)));

    int shuttle = int8_t(reportByte(report, 3));
    if (!shuttle_->isSliderDown())
        shuttle_->setValue(shuttle);
    shuttleLabel_->setText(QString("Shuttle: %1 (loslaten: terug naar 0)").arg(shuttle));
    leftCount_->setText(QString("Links: %1").arg(board_.jogLeftSteps()));
    rightCount_->setText(QString("Rechts: %1").arg(board_.jogRightSteps()));
}

} // namespace boardsim
