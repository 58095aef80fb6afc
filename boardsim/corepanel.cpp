#include "corepanel.h"
#include "boardmodel.h"
#include "shape.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace boardsim {

namespace {

constexpr int pinSize = 14;
const QColor pinHigh(0x00, 0xC0, 0x00);
const QColor pinLow(0x50, 0x50, 0x50);
// Longer image names are cut, the whole name in the tooltip.
constexpr int imageChars = 20;
const char* const runningText = "loopt";
const char* const heldText = "in reset gehouden";
const char* const offText = "uit (losgekoppeld)";
const char* const heldStyle = "color: #A00000; font-weight: bold;";

QString hex(uint8_t value)
{
    return QString("%1").arg(value, 2, 16, QChar('0')).toUpper();
}

QString usbText(core8051::UsbHost::State state)
{
    switch (state) {
    case core8051::UsbHost::State::Detached:
        return "niet aangesloten";
    case core8051::UsbHost::State::Enumerating:
        return "wordt opgesomd";
    case core8051::UsbHost::State::Configured:
        return "geconfigureerd";
    case core8051::UsbHost::State::Failed:
        return "opsomming mislukt";
    }
    return {};
}

} // namespace

PinBox::PinBox(QWidget* parent) : QWidget(parent)
{
    setFixedSize(pinSize, pinSize);
}

QSize PinBox::sizeHint() const
{
    return {pinSize, pinSize};
}

void PinBox::setState(bool high, bool output)
{
    if (high == high_ && output == output_)
        return;
    high_ = high;
    output_ = output;
    update();
}

void PinBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QColor level = high_ ? pinHigh : pinLow;
    if (output_) {
        gui::paintOutlinedRect(painter, rect(), Qt::black, level);
    } else {
        gui::paintOutlinedRect(painter, rect(), Qt::black, Qt::white);
        const qreal inset = width() / 3.5;
        gui::paintOutlinedRect(painter, QRectF(rect()).adjusted(inset, inset, -inset, -inset),
                               level, level);
    }
}

CorePanel::CorePanel(const BoardModel& board, QWidget* parent)
    : QGroupBox("EZ-USB-chip", parent), board_(board)
{
    // Text and pins side by side: the panel stands below the jog unit, which
    // is wider than it is, and every line of height there grows the window.
    auto* row = new QHBoxLayout(this);
    auto* form = new QFormLayout;
    row->addLayout(form);
    run_ = new QLabel;
    form->addRow("8051", run_);
    usb_ = new QLabel;
    form->addRow("USB", usb_);
    image_ = new QLabel;
    image_->setTextFormat(Qt::PlainText);
    image_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    image_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    form->addRow("Firmwarebeeld", image_);
    rate_ = new QLabel;
    form->addRow("Snelheid", rate_);
    // What the firmware did that a real chip does not promise to carry out.
    faults_ = new QLabel;
    faults_->setTextFormat(Qt::PlainText);
    form->addRow("Chipfouten", faults_);
    // Room for the longest texts, so the pins keep their place as they change.
    QLabel bold;
    bold.setStyleSheet(heldStyle);
    bold.ensurePolished();
    int runWidth = 0;
    for (const char* text : {runningText, heldText, offText})
        runWidth = std::max(runWidth, bold.fontMetrics().horizontalAdvance(text));
    run_->setMinimumWidth(runWidth);
    int usbWidth = 0;
    for (auto state : {core8051::UsbHost::State::Detached, core8051::UsbHost::State::Enumerating,
                       core8051::UsbHost::State::Configured, core8051::UsbHost::State::Failed})
        usbWidth = std::max(usbWidth, usb_->fontMetrics().horizontalAdvance(usbText(state)));
    usb_->setMinimumWidth(usbWidth);
    image_->setMinimumWidth(image_->fontMetrics().horizontalAdvance(QString(imageChars, 'M')));
    rate_->setMinimumWidth(rate_->fontMetrics().horizontalAdvance(rateText(88.8e6)));
    row->addSpacing(12);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(3);
    grid->setVerticalSpacing(3);
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    for (int bit : {7, 0}) {
        auto* number = new QLabel(QString::number(bit));
        number->setFont(small);
        number->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
        grid->addWidget(number, 0, 8 - bit);
    }
    for (int port = 0; port < PORTS; ++port) {
        auto* letter = new QLabel(QString(QChar('A' + port)));
        letter->setFixedWidth(letter->fontMetrics().horizontalAdvance('M'));
        ports_[size_t(port)] = letter;
        grid->addWidget(letter, port + 1, 0);
        for (int bit = 7; bit >= 0; --bit) {
            auto* box = new PinBox;
            pins_[size_t(port)][size_t(bit)] = box;
            grid->addWidget(box, port + 1, 8 - bit);
        }
    }
    auto* legend = new QLabel("gevuld: uitgang, open: ingang, groen: hoog");
    legend->setFont(small);
    grid->addWidget(legend, PORTS + 1, 0, 1, 10);
    grid->setColumnStretch(9, 1);
    auto* pins = new QVBoxLayout;
    pins->addLayout(grid);
    pins->addStretch();
    row->addLayout(pins, 1);
    refresh();
}

QString CorePanel::rateText(double instructionsPerSecond)
{
    const QLocale dutch(QLocale::Dutch, QLocale::Netherlands);
    const qlonglong whole = std::llround(instructionsPerSecond);
    if (whole >= 1'000'000)
        return dutch.toString(instructionsPerSecond / 1e6, 'f', 1) + " miljoen instructies/s";
    return dutch.toString(whole) + " instructies/s";
}

void CorePanel::refresh()
{
    const CoreBoard* core = board_.core();
    if (!core)
        return;
    const bool running = core->running();
    run_->setText(!core->powered() ? offText : running ? runningText : heldText);
    run_->setStyleSheet(running ? "" : heldStyle);
    usb_->setText(usbText(core->usbState()));
    const QString name = QString::fromStdString(core->imageName());
    image_->setText(name.isEmpty()              ? QString("geen")
                    : name.size() <= imageChars ? name
                                                : name.left(imageChars - 1) + QChar(0x2026));
    image_->setToolTip(name.size() > imageChars ? name : QString());
    // Without power the chip keeps the rate of its last second; nothing runs.
    rate_->setText(rateText(core->powered() ? core->instructionRate() : 0));
    if (const auto& last = core->lastChipFault()) {
        faults_->setText(QString("%1, laatste: %2 op %3h")
                             .arg(core->chipFaults())
                             .arg(core8051::ruleName(last->rule))
                             .arg(hex(uint8_t(last->address >> 8)) + hex(uint8_t(last->address))));
        faults_->setToolTip(QString("pc %1h, cyclus %2")
                                .arg(hex(uint8_t(last->pc >> 8)) + hex(uint8_t(last->pc)))
                                .arg(last->cycle));
        faults_->setStyleSheet(heldStyle);
    } else {
        faults_->setText("geen");
        faults_->setToolTip(QString());
        faults_->setStyleSheet("");
    }

    for (int port = 0; port < PORTS; ++port) {
        const core8051::PortPins p = core->pins(port);
        const QChar letter('A' + port);
        const QString registers = QString("OUT%1 %2, OE%1 %3, PINS%1 %4, PORT%1CFG %5")
                                      .arg(letter)
                                      .arg(hex(p.out), hex(p.enable), hex(p.levels), hex(p.config));
        ports_[size_t(port)]->setToolTip(registers);
        for (int bit = 0; bit < 8; ++bit) {
            const bool high = (p.levels >> bit) & 1;
            const bool output = (p.enable >> bit) & 1;
            PinBox* box = pins_[size_t(port)][size_t(bit)];
            box->setState(high, output);
            box->setToolTip(
                QString("P%1%2: %3, %4\n%5")
                    .arg(letter)
                    .arg(bit)
                    .arg(output ? "uitgang" : "ingang", high ? "hoog" : "laag", registers));
        }
    }
}

} // namespace boardsim
