/*
 * Runs a test window for the board's jog unit: on each tick of a 50 ms timer, timerTimer reads one
 * control report and mirrors it on labels, gauges and key indicators, then writes the state of the
 * window's LED indicators back to the board. The constructor builds the widgets, the timer and the
 * firmware dialog, and ends with FormCreate, which places the 42 indicators and opens the board.
 * The destructor closes the board through FormDestroy. The device handle and the indicators array
 * are the state timerTimer depends on, and it reaches the indicators by fixed indices. A failed
 * read or write stops the timer, and polling stays off after that.
 */
#include "unitjog.h"

#include "application.h"
#include "boardmessages.h"
#include "firmwarecommand.h"
#include "gauge.h"
#include "message.h"
#include "opendialog.h"
#include "timer.h"
#include "ui_unitjog.h"
#include "unitkeybutton.h"
#include "unitled.h"
#include "unitledkeybutton.h"

TformJog* formJog = nullptr;

namespace {

// Puts the most significant bit first, so 5 gives "00000101".
QString bitString(uint8_t byte)
{
    QString bits;
    for (int mask = 0x80; mask != 0; mask >>= 1)
        bits += (byte & mask) ? '1' : '0';
    return bits;
}

} // namespace

TformJog::TformJog(const std::vector<std::string>& args)
    : args_(args), ui(std::make_unique<Ui::TformJog>())
{
    ui->setupUi(this);
    // The form description holds widgets only; its non-visual components are
    // made here, before the window's creation handler runs.
    timer = new gui::Timer(this, 50, true);
    connect(timer, &QTimer::timeout, this, &TformJog::timerTimer);
    openDialogFirmware = new gui::OpenDialog(this);
    openDialogFirmware->defaultExt = "bix";
    openDialogFirmware->filter = "Binaire firmware bestanden (*.bix)|*.bix";
    openDialogFirmware->options = gui::OpenDialog::HideReadOnly | gui::OpenDialog::PathMustExist |
                                  gui::OpenDialog::FileMustExist | gui::OpenDialog::EnableSizing;

    gui::setFixedWindow(this, {593, 445});

    // The captions were laid out for a narrower font; these labels size
    // themselves to their text.
    for (QLabel* label :
         {ui->label1, ui->label2, ui->label3, ui->labelJogCountLeft, ui->labelJogCountRight})
        showCaption(label, label->text());

    connect(ui->buttonFirmware, &QPushButton::clicked, this, &TformJog::buttonFirmwareClick);
    // Comes last because FormCreate uses the labels made by setupUi.
    FormCreate();
}

TformJog::~TformJog()
{
    FormDestroy();
}

// Right-aligned example: a label whose right edge is at 200 and whose text needs 60 pixels gets
// left 141 and width 60, so its right edge stays at 200.
void TformJog::showCaption(QLabel* label, const QString& text)
{
    label->setText(text);
    const QSize fit = label->sizeHint();
    QRect bounds = label->geometry();
    if (label->alignment() & Qt::AlignRight)
        bounds.setLeft(bounds.right() + 1 - fit.width());
    else
        bounds.setWidth(fit.width());
    bounds.setHeight(fit.height());
    label->setGeometry(bounds);
}

void TformJog::FormCreate()
{
    // Each indicator is made with the window as owner, which also makes it a
    // child of the window.
    auto place = [this](int i, QWidget* indicator, int top, int left) {
        indicators[i] = indicator;
        indicator->move(left, top);
    };
    for (int i = 0; i <= 11; ++i)
        place(i, new KeyButton(this), 155 + 55 * (i / 4), 10 + 45 * (i % 4));
    for (int i = 12; i <= 15; ++i)
        place(i, new KeyButton(this), 100 + 55 * (i - 12), 500);
    for (int i = 16; i <= 17; ++i)
        place(i, new LedKeyButton(this), 100, 10 + 45 * (i - 16));
    for (int i = 18; i <= 23; ++i)
        place(i, new LedKeyButton(this), 10, 210 + 45 * (i - 18));
    for (int i = 24; i <= 31; ++i)
        place(i, new Led(this, gui::clLime, gui::clGreen), 350, 25 + 45 * (i - 24));
    for (int i = 32; i <= 39; ++i)
        place(i, new KeyButton(this), 370, 10 + 45 * (i - 32));
    for (int i = 40; i <= 41; ++i)
        place(i, new KeyButton(this), 370, 455 + 45 * (i - 40));

    bitLabels = {ui->label1, ui->label2, ui->label3};

    // The board number is used byte for byte, as the process got it.
    const std::string number = args_.empty() ? std::string() : args_[0];
    // With no argument, or an empty one, board 0 is used.
    devicePath = "\\\\.\\ezusb-" + (number.empty() ? std::string("0") : number);
    setWindowTitle(windowTitle() + " (" + QString::fromLocal8Bit(devicePath) + ")");

    // On failure the window still opens, and the handle stays INVALID_HANDLE_VALUE.
    device = openBoard(devicePath.c_str());
    if (device == INVALID_HANDLE_VALUE)
        gui::showMessage("Het openen van de VEK driver is mislukt!");
}

void TformJog::FormDestroy()
{
    closeBoard(device);
}

void TformJog::timerTimer()
{
    board::ControlReport report;
    if (!readBoardControls(device, report.keyBytes, report.shuttle, report.jogLeft, report.jogRight,
                           report.keyByte6, report.keyByte7)) {
        // Stopped before the box opens: its modal loop would run further ticks.
        timer->setEnabled(false);
        gui::showMessage("Fout bij het inlezen van besturingselementen.");
        return;
    }
    for (int k = 0; k < 3; ++k)
        showCaption(bitLabels[k], bitString(report.keyBytes[k]));
    showCaption(ui->labelJogCountLeft, QString::number(report.jogLeft));
    showCaption(ui->labelJogCountRight, QString::number(report.jogRight));
    ui->labelRotation->setText(QString::number(report.shuttle));
    ui->cGaugeJogShuttle->setProgress(report.shuttle);
    // Two steps, each held within the range: at 2, left 5 and right 4 end at 4.
    ui->cGaugeJog->setProgress(ui->cGaugeJog->progress() - report.jogLeft);
    ui->cGaugeJog->setProgress(ui->cGaugeJog->progress() + report.jogRight);

    // A key shows as active when any bit of its mask is set in its report byte.
    for (const board::ReportKey& key : board::reportKeys)
        static_cast<KeyButton*>(indicators[key.indicator])
            ->setActive(board::reportByte(report, key.reportByte) & key.mask);

    uint8_t ledByte = 0;
    // The first Led of the row drives bit 7, so n = 2 sets 0x20.
    for (int n = 0; n < 8; ++n)
        if (static_cast<Led*>(indicators[board::firstRowLed + n])->isOn())
            ledByte |= 0x80 >> n;
    uint8_t flagByte = 0;
    // Unlike the Led row, these bits come from a table and need not follow the position.
    for (int n = 0; n < 8; ++n)
        if (static_cast<LedKeyButton*>(indicators[board::firstLedKey + n])->isLedOn())
            flagByte |= board::keyLedFlagBits[size_t(n)];

    if (!writeBoardLeds(device, ledByte, flagByte)) {
        timer->setEnabled(false);
        gui::showMessage("Fout bij het instellen van LEDs.");
    }
}

void TformJog::buttonFirmwareClick()
{
    ::buttonFirmwareClick({device, devicePath, *openDialogFirmware, *ui->progressBar});
}
