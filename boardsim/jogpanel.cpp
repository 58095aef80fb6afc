#include "jogpanel.h"
#include "boardmessages.h"
#include "boardmodel.h"
#include "shape.h"

#include "jogwheel.h"

#include <QLabel>
#include <QPainter>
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

// A key as the jog program draws it, gray while up and white while held, with
// its report bit below the LED's place; the outline whole device pixels at any scale.
class JogKey : public QPushButton {
public:
    JogKey(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        gui::paintOutlinedRect(painter, rect(), Qt::black,
                               gui::fromTColor(isChecked() ? gui::clWhite : gui::clGray));
        painter.setPen(QColor(0x20, 0x20, 0x20));
        painter.drawText(rect().adjusted(0, 14, 0, 0), Qt::AlignCenter, text());
    }
};

gui::Shape* makeLed(QWidget* parent, int x, int y)
{
    auto* led = new gui::Shape(parent);
    led->setShape(gui::Shape::Kind::Circle);
    led->setGeometry(x, y, 10, 10);
    led->setAttribute(Qt::WA_TransparentForMouseEvents);
    return led;
}

// The panel keeps the jog window's places, but a label's height, and where
// its width is short its line breaks, come from its font: a large desktop
// font would otherwise cut the text off. widest is the longest text it will
// show; with growUp the label keeps its bottom edge (it sits on a control).
void fitToFont(QLabel* label, const QString& widest, const QRect& slot, bool growUp = false)
{
    label->setWordWrap(true);
    label->setText(widest);
    const int height = std::max(slot.height(), label->heightForWidth(slot.width()));
    QRect place = slot;
    if (growUp)
        place.setTop(slot.bottom() + 1 - height);
    else
        place.setHeight(height);
    label->setGeometry(place);
}

uint8_t reportByte(const std::vector<uint8_t>& report, int index)
{
    return size_t(index) < report.size() ? report[size_t(index)] : 0;
}

QString hexByte(uint8_t b)
{
    return QString("%1").arg(b, 2, 16, QChar('0')).toUpper();
}

QString ledBytesText(uint8_t leds, uint8_t flags)
{
    return QString("LED-byte %1\nVlagbyte %2").arg(hexByte(leds), hexByte(flags));
}

QString shuttleText(int shuttle)
{
    // Where the line is too short, the break comes before the parenthesis.
    return QString("Shuttle: %1 (loslaten:\u00A0terug\u00A0naar\u00A00)").arg(shuttle);
}

QString leftText(int steps)
{
    return QString("Links: %1").arg(steps);
}

QString rightText(int steps)
{
    return QString("Rechts: %1").arg(steps);
}

} // namespace

JogPanel::JogPanel(BoardModel& board, QWidget* parent)
    : QGroupBox("Jog/shuttle-eenheid", parent), board_(board)
{
    auto* outer = new QVBoxLayout(this);
    auto* area = new QWidget;
    area->setFixedSize(panelWidth, panelHeight);
    outer->addWidget(area);

    for (const board::ReportKey& in : board::reportKeys) {
        auto* key = new JogKey(QString("%1.%2").arg(in.reportByte).arg(bitNumber(in.mask)), area);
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
    fitToFont(ledBytes_, ledBytesText(0xFF, 0xFF), QRect(8, 8, 190, 34));

    shuttleLabel_ = new QLabel(area);
    fitToFont(shuttleLabel_, shuttleText(-128), QRect(210, 146, 265, 18), true);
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

    // Counts stop at 255 until the next report is read; they stand between
    // the shuttle and the wheel.
    leftCount_ = new QLabel(area);
    fitToFont(leftCount_, leftText(255), QRect(208, 198, 132, 23), true);
    rightCount_ = new QLabel(area);
    rightCount_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    fitToFont(rightCount_, rightText(255), QRect(343, 198, 132, 23), true);

    wheel_ = new JogWheel(wheelSteps, area);
    wheel_->setGeometry(288, 222, 100, 100);
    wheel_->setToolTip("Jogwiel: pak de knop en draai eromheen, of gebruik het muiswiel; "
                       "elke klik van het wiel is een stap");
    connect(wheel_, &JogWheel::turned, this, [this](int steps) { board_.addJogSteps(steps); });
    auto* wheelLabel = new QLabel(area);
    wheelLabel->setAlignment(Qt::AlignCenter);
    fitToFont(wheelLabel, "Jogwiel", QRect(288, 322, 100, 16));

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
    ledBytes_->setText(ledBytesText(ledByte, flags));

    int shuttle = int8_t(reportByte(report, 3));
    if (!shuttle_->isSliderDown())
        shuttle_->setValue(shuttle);
    shuttleLabel_->setText(shuttleText(shuttle));
    leftCount_->setText(leftText(board_.jogLeftSteps()));
    rightCount_->setText(rightText(board_.jogRightSteps()));
}

} // namespace boardsim
