// The virtual board's window over a served board in this process: what the
// programs write shows up in it, and what is done in it reaches the programs
// through the board library. Widget state is read, not pixels.
#include "boardserver.h"
#include "boardtab.h"
#include "ctlcommands.h"
#include "daemon.h"
#include "eventlogpanel.h"
#include "jogpanel.h"
#include "jogwheel.h"
#include "keyboardpanel.h"
#include "message.h"
#include "playerpanel.h"
#include "shape.h"
#include "simwindow.h"
#include "statepanel.h"
#include "unitexpbordlib.h"
#include "unitjog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <future>

using namespace boardsim;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// Holds the out-parameters of readBoardControls in the order it takes them: three key bytes, the
// signed shuttle position, the step counts to the left and right, and two more key bytes. Every
// field starts at zero, so a failed read hands back an all-zero report.
struct Report {
    uint8_t keys[3] = {};
    int8_t shuttle = 0;
    uint8_t jogLeft = 0, jogRight = 0, key6 = 0, key7 = 0;
};

// Each test gets a fresh temporary device folder, a BoardServer serving board 0 from it, a
// SimWindow showing that board, and a board-library handle opened against it. EXPBORD_DEVICE_DIR
// must name the folder before openBoard runs. TearDown works in reverse order: it closes the
// handle, then drops the window, then the server, then clears the variable.
class SimWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The folder must exist before its path is exported and served; the later steps all depend
        // on it.
        ASSERT_TRUE(folder.isValid());
        ::setenv("EXPBORD_DEVICE_DIR", qPrintable(folder.path()), 1);
        server = std::make_unique<BoardServer>(folder.path().toStdString());
        std::string error;
        // Serves only board 0. On failure, start fills error, and the assertion prints it.
        ASSERT_TRUE(server->start({0}, error)) << error;
        // A raw pointer that the tests use only while server is alive. TearDown resets the window,
        // which shows this board, before it resets the server.
        board = server->board(0);
        window = std::make_unique<SimWindow>(std::vector<std::pair<int, BoardModel*>>{{0, board}},
                                             folder.path());
        window->show();
        // Most tests dereference tab straight away, so a window without a tab for board 0 must
        // stop the test here.
        tab = window->boardTab(0);
        ASSERT_NE(tab, nullptr);
        // The library takes the device in this backslash-escaped form. The call goes through
        // onClient because opening talks to the server that this thread serves.
        handle = onClient([] { return openBoard("\\\\.\\ezusb-0"); });
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    }

    void TearDown() override
    {
        // SetUp may stop before the handle is opened; only an opened handle is closed.
        if (handle != INVALID_HANDLE_VALUE)
            onClient([this] { return closeBoard(handle); });
        // The window goes first and the server after, the reverse of the order they were made in.
        window.reset();
        server.reset();
        ::unsetenv("EXPBORD_DEVICE_DIR");
    }

    // Board library calls block on the socket that this thread serves, so
    // they run on a thread of their own while this one turns the event loop.
    template <typename F> std::invoke_result_t<F> onClient(F f)
    {
        // std::launch::async forces a real thread. A deferred task would run f inside get() on
        // this thread, where nothing turns the event loop, so the server would never answer.
        auto result = std::async(std::launch::async, f);
        // Five seconds is the budget for one library call before the test reports a hang.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // wait_for(0ms) only polls, so this thread keeps serving the socket between checks.
        while (result.wait_for(0ms) != std::future_status::ready) {
            // Each pass handles events for at most 5 ms, then checks the future again.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            // Once the board is unplugged, plugged() is false. The failure is then added only
            // once, and the loop keeps turning until the call returns. For example, a key read
            // that waits for keys: after 5 s it gets one failure and an unplug, then ends.
            if (board->plugged() && std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "board call did not return";
                // A key read waits for keys; unplugging the board ends it.
                board->unplug();
            }
        }
        // Lets the widgets take in whatever the call changed before the test looks at them.
        settle();
        // get() also rethrows any exception that f threw on the other thread.
        return result.get();
    }

    // Lets the window redraw after the model changed.
    static void settle()
    {
        // Runs several passes, so events posted while an earlier pass ran are handled too.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    // Makes one control-report read. It uses EXPECT rather than ASSERT, so a failed read still
    // returns the zeroed report and the test goes on.
    Report readControls()
    {
        Report r;
        bool ok = onClient([&] {
            return readBoardControls(handle, r.keys, r.shuttle, r.jogLeft, r.jogRight, r.key6,
                                     r.key7);
        });
        EXPECT_TRUE(ok);
        return r;
    }

    // Reads the key blocks queued so far, one read per block.
    std::vector<Bytes> readKeyBlocks()
    {
        std::vector<Bytes> blocks;
        // The count is taken once, before reading. Blocks queued while the loop runs are left for
        // a later call.
        size_t queued = board->queuedKeyBlocks();
        for (size_t i = 0; i < queued; ++i) {
            // One block per read. count is set to that block's length, and only that many bytes
            // are kept.
            uint8_t buffer[64];
            uint32_t count = 0;
            EXPECT_TRUE(onClient([&] { return readBoardKeys(handle, buffer, count); }));
            blocks.emplace_back(buffer, buffer + count);
        }
        return blocks;
    }

    PlayerPanel* player() const { return tab->playerPanel(); }
    JogPanel* jog() const { return tab->jogPanel(); }

    // Members are destroyed in reverse order, so the temporary folder is removed last, after the
    // server and the window.
    QTemporaryDir folder;
    std::unique_ptr<BoardServer> server;
    BoardModel* board = nullptr;
    std::unique_ptr<SimWindow> window;
    BoardTab* tab = nullptr;
    // INVALID_HANDLE_VALUE means no board was opened, which TearDown checks.
    BoardHandle handle = INVALID_HANDLE_VALUE;
};

// Compares the shape's brush to the one on-colour. Any other colour, including a different lit
// colour, counts as off.
bool lit(const gui::Shape* led, uint32_t onColor)
{
    return led->brushColor() == onColor;
}

TEST_F(SimWindowTest, ShowsTheLedsAndDisplayTheProgramWrote)
{
    // 0xA1 is binary 10100001, so bits 0, 5 and 7 must be lit and the other five dark.
    EXPECT_TRUE(onClient([this] { return setBoardLeds(handle, 0xA1); }));
    // The first character picks the field, and the rest is its text: "0Trein.mp3" puts "Trein.mp3"
    // in field 0.
    EXPECT_TRUE(onClient([this] { return writeBoardText(handle, "0Trein.mp3"); }));
    EXPECT_TRUE(onClient([this] { return writeBoardText(handle, "103:07"); }));
    EXPECT_TRUE(onClient([this] { return writeBoardText(handle, "2HALLO\t\xE9"); }));

    for (int bit = 0; bit < 8; ++bit)
        EXPECT_EQ(lit(player()->led(bit), gui::clRed), ((0xA1 >> bit) & 1) != 0) << "bit " << bit;
    // Bit 7 is the leftmost LED.
    EXPECT_LT(player()->led(7)->x(), player()->led(6)->x());
    // The LEDs run right to left, bit 0 on the right.
    EXPECT_LT(player()->led(1)->x(), player()->led(0)->x());
    EXPECT_EQ(player()->field(0)->text(), "Trein.mp3");
    EXPECT_EQ(player()->field(1)->text(), "03:07");
    // Tab as its control picture, 0xE9 as Latin-1.
    EXPECT_EQ(player()->field(2)->text(), QString("HALLO") + QChar(0x2409) + QChar(0xE9));

    // A later text replaces only its own field.
    EXPECT_TRUE(onClient([this] { return writeBoardText(handle, "2"); }));
    // A text made of only the field digit empties that field and leaves the others alone.
    EXPECT_EQ(player()->field(2)->text(), "");
    EXPECT_EQ(player()->field(0)->text(), "Trein.mp3");
}

// The LED byte maps bit n to jog LED 24+n in lime. The flag byte lights key LEDs in red.
TEST_F(SimWindowTest, ShowsTheJogLedsTheProgramWrote)
{
    // LED byte 0x81, flag byte 0x05.
    EXPECT_TRUE(onClient([this] { return writeBoardLeds(handle, 0x81, 0x05); }));
    // 0x81 has bits 0 and 7 set, which are LEDs 24 and 31.
    for (int i = 24; i < 32; ++i)
        EXPECT_EQ(lit(jog()->led(i), gui::clLime), i == 24 || i == 31) << "LED " << i;
    // Flag bits 0x01 and 0x04 are the LEDs on keys 18 and 20.
    for (int i = 16; i < 24; ++i)
        EXPECT_EQ(lit(jog()->led(i), gui::clRed), i == 18 || i == 20) << "key LED " << i;
    // The label shows both bytes as written, in hex.
    EXPECT_TRUE(jog()->ledBytesLabel()->text().contains("81"));
    EXPECT_TRUE(jog()->ledBytesLabel()->text().contains("05"));

    // Flag 0xC0 has bits 6 and 7 set, which light key LEDs 16 and 17. LED byte 0x00 turns off
    // every lime LED.
    EXPECT_TRUE(onClient([this] { return writeBoardLeds(handle, 0x00, 0xC0); }));
    for (int i = 16; i < 24; ++i)
        EXPECT_EQ(lit(jog()->led(i), gui::clRed), i == 16 || i == 17) << "key LED " << i;
    // LED 24 was lit by the previous write, so this shows the zero byte cleared it.
    EXPECT_FALSE(lit(jog()->led(24), gui::clLime));
}

TEST_F(SimWindowTest, ShowsFirmwareStateAndThePlug)
{
    StatePanel* state = tab->statePanel();
    // Before any download, the image label shows its text for no image loaded.
    EXPECT_EQ(state->imageLabel()->text(), "geen geladen");

    // 300 bytes, with byte i set to i*7 truncated to a char. The content is fixed, so its SHA-256
    // can be computed here and compared below.
    QByteArray image(300, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 7);
    QString path = folder.filePath("image.bix");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(image);
    }
    // isVisibleTo(window) asks whether the label would show relative to the window, whether or not
    // the window is mapped.
    EXPECT_FALSE(state->heldLabel()->isVisibleTo(window.get()));
    // Reset value 1 holds the 8051. The CPUCS label then shows 01 and the held warning appears.
    EXPECT_TRUE(onClient([&] { return setBoardReset(handle, 1); }));
    EXPECT_EQ(state->cpucsLabel()->text(), "01 - 8051 in reset gehouden");
    EXPECT_TRUE(state->heldLabel()->isVisibleTo(window.get()));
    EXPECT_TRUE(state->heldLabel()->text().startsWith("De firmware draait niet"));
    // A key pressed in the window meanwhile reaches no firmware, and says so.
    QTest::mouseClick(tab->keyboardPanel()->screenKey("F3"), Qt::LeftButton);
    EXPECT_TRUE(
        tab->keyboardPanel()->lastKeyLabel()->text().endsWith("genegeerd, de 8051 staat in reset"))
        << tab->keyboardPanel()->lastKeyLabel()->text().toStdString();
    // The click in reset queued nothing for the program to read.
    EXPECT_EQ(board->queuedKeyBlocks(), 0u);
    // The download ends with the 8051 running, so CPUCS goes back to 00 and the warning hides.
    EXPECT_TRUE(onClient([&] { return downloadFirmware(handle, qPrintable(path)); }));
    EXPECT_EQ(state->cpucsLabel()->text(), "00 - 8051 loopt");
    EXPECT_FALSE(state->heldLabel()->isVisibleTo(window.get()));
    QString sha = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex().toUpper();
    // Spaces and newlines are stripped so the label's line wrapping doesn't matter: "300 bytes,
    // draait" becomes "300bytes,draait".
    QString shown = state->imageLabel()->text().remove(' ').remove('\n');
    EXPECT_TRUE(shown.startsWith("300bytes,draait")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("sha256" + sha)) << shown.toStdString();
    // One open connection: the handle the fixture opened.
    EXPECT_TRUE(state->connectionsLabel()->text().startsWith("1 open"));

    // The control interface and the window work on the same board.
    EXPECT_TRUE(state->plugButton()->isChecked());
    // runCtlCommand acts on the same model the window shows. Unplugging there must uncheck the
    // window's plug button.
    EXPECT_EQ(runCtlCommand(*board, {"unplug"}).exitCode, CtlOk);
    settle();
    EXPECT_FALSE(state->plugButton()->isChecked());
    EXPECT_TRUE(state->connectionsLabel()->text().startsWith("0 open"));
    // Each click toggles the plug: the first plugs the board back in, the second pulls it out
    // again.
    QTest::mouseClick(state->plugButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(board->plugged());
    QTest::mouseClick(state->plugButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(board->plugged());
    // The old handle named the board that went away.
    EXPECT_FALSE(onClient([this] { return setBoardLeds(handle, 1); }));
}

// One row of the indicator table. mask is the single bit that the indicator's key sets in byte
// reportByte of the report.
struct JogKeyCase {
    int indicator;
    int reportByte; // 0..2 key bytes, 6, 7
    uint8_t mask;
};

// Lets gtest name a failing case by its indicator instead of dumping raw bytes.
void PrintTo(const JogKeyCase& c, std::ostream* os)
{
    *os << "indicator " << c.indicator;
}

class SimWindowJogKeys : public SimWindowTest, public testing::WithParamInterface<JogKeyCase> {};

// Picks a report byte by the index JogKeyCase uses: 0 to 2 are the key array, 6 and 7 the two
// extra key bytes. Any other index, such as 3 to 5, gives 0.
uint8_t reportByte(const Report& r, int index)
{
    switch (index) {
    case 0:
    case 1:
    case 2:
        return r.keys[index];
    case 6:
        return r.key6;
    case 7:
        return r.key7;
    }
    return 0;
}

// The key buttons toggle. The first click holds the key, and the report must show only its mask.
// The second click releases it and clears that bit.
TEST_P(SimWindowJogKeys, ClickingAKeySetsItsBitInTheNextReport)
{
    const JogKeyCase& c = GetParam();
    QPushButton* key = jog()->keyButton(c.indicator);
    ASSERT_NE(key, nullptr);
    QTest::mouseClick(key, Qt::LeftButton);
    settle();
    EXPECT_TRUE(key->isChecked());
    Report r = readControls();
    // Every key byte is checked, so a key that sets a stray bit elsewhere also fails.
    for (int b : {0, 1, 2, 6, 7})
        EXPECT_EQ(reportByte(r, b), b == c.reportByte ? c.mask : 0) << "byte " << b;
    // Holding a key must not move the shuttle.
    EXPECT_EQ(r.shuttle, 0);

    QTest::mouseClick(key, Qt::LeftButton);
    settle();
    EXPECT_FALSE(key->isChecked());
    EXPECT_EQ(reportByte(readControls(), c.reportByte), 0);
}

// The jog program's indicator table: which report bit each position shows.
INSTANTIATE_TEST_SUITE_P(Indicators, SimWindowJogKeys,
                         testing::Values(JogKeyCase{0, 0, 0x01}, JogKeyCase{4, 2, 0x80},
                                         JogKeyCase{11, 2, 0x08}, JogKeyCase{12, 1, 0x02},
                                         JogKeyCase{13, 1, 0x08}, JogKeyCase{15, 1, 0x01},
                                         JogKeyCase{16, 0, 0x80}, JogKeyCase{18, 0, 0x20},
                                         JogKeyCase{23, 1, 0x10}, JogKeyCase{32, 6, 0x01},
                                         JogKeyCase{39, 6, 0x80}, JogKeyCase{40, 7, 0x02},
                                         JogKeyCase{41, 7, 0x01}));

// The unit stands as the jog window shows it: every key and LED where the jog
// window puts the indicator of the same number.
TEST_F(SimWindowTest, JogKeysStandWhereTheJogWindowShowsThem)
{
    // The jog window reports that it found no board; an empty handler keeps that from stopping the
    // test. nullptr then restores the default handler.
    gui::setMessageHandler([](const QString&) {}); // no board for the jog window
    // A board name that doesn't exist gives a jog window with its indicators laid out but nothing
    // connected.
    TformJog jogWindow({"no-such-board"});
    gui::setMessageHandler(nullptr);
    int keys = 0;
    for (int i = 0; i < 42; ++i) {
        if (QPushButton* key = jog()->keyButton(i)) {
            ++keys;
            // Positions are compared in each widget's own parent, so the panel must lay out its
            // keys at the same coordinates as the jog window.
            EXPECT_EQ(key->pos(), jogWindow.indicators[size_t(i)]->pos()) << "indicator " << i;
        }
    }
    // 34 of the 42 indicator numbers have a key; keyButton returns null for the rest.
    EXPECT_EQ(keys, 34);
    // The free LEDs sit centred over the keys below them in both.
    for (int i = 24; i < 32; ++i)
        EXPECT_EQ(jog()->led(i)->geometry().center().x(),
                  jog()->keyButton(i + 8)->geometry().center().x())
            << "indicator " << i;
}

// A larger desktop font: every label of the jog unit shows its whole text at
// its widest (shuttle -128, counts 255) and still keeps clear of the controls
// beside it.
class JogPanelFont : public testing::TestWithParam<int> {};

// The font is set before the panel is built, so its layout measures with it. It is put back right
// after refresh, so later tests get the default font.
TEST_P(JogPanelFont, LabelsShowTheirWholeText)
{
    const QFont before = QApplication::font();
    QFont font = before;
    font.setPointSize(GetParam());
    QApplication::setFont(font);
    BoardModel model;
    // Puts the model at the widest values the labels must show, as the comment above the class
    // says.
    model.setControlBits(3, 0xFF, 0x80);
    // 1000 steps each way is far past 255, so both counts stop at their limit, as
    // JogCountsStopAt255 also shows.
    model.addJogSteps(1000);
    model.addJogSteps(-1000);
    JogPanel panel(model);
    panel.refresh();
    QApplication::setFont(before);

    const QList<QLabel*> labels = panel.findChildren<QLabel*>();
    // Exactly five labels. A new label would have to be added to this check.
    ASSERT_EQ(labels.size(), 5);
    QList<QWidget*> controls = {panel.shuttle(), panel.jogWheel()};
    for (int i = 0; i < 42; ++i)
        if (QPushButton* key = panel.keyButton(i))
            controls << key;
    for (QLabel* label : labels) {
        SCOPED_TRACE(label->text().toStdString());
        const QRect room = label->contentsRect();
        // Lays the text out inside the label's contents rectangle with the label's own alignment
        // and wrapping. Text that doesn't fit gives a rectangle that reaches past room.
        const QRect needed =
            QFontMetrics(label->font())
                .boundingRect(room,
                              int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0),
                              label->text());
        EXPECT_TRUE(room.contains(needed)) << "needs " << needed.width() << "x" << needed.height()
                                           << ", has " << room.width() << "x" << room.height();
        // Every label is checked against the shuttle, the wheel and every key, using each widget's
        // geometry rectangle.
        for (QWidget* control : controls)
            EXPECT_FALSE(label->geometry().intersects(control->geometry()))
                << control->metaObject()->className() << " at " << control->x() << ","
                << control->y();
    }
    EXPECT_TRUE(panel.ledBytesLabel()->text().contains("LED-byte"));
    EXPECT_EQ(panel.leftCountLabel()->text(), "Links: 255");
    EXPECT_EQ(panel.rightCountLabel()->text(), "Rechts: 255");
}

// The suffix names each case by its point size, for example "12pt".
INSTANTIATE_TEST_SUITE_P(PointSizes, JogPanelFont, testing::Values(9, 12, 16),
                         [](const auto& info) { return std::to_string(info.param) + "pt"; });

TEST_F(SimWindowTest, ReportSetByControlCommandShowsOnTheKeysAndShuttle)
{
    // The eight bytes follow the Report order: three key bytes, shuttle, two jog counts, key6 and
    // key7. 05 holds indicators 0 and 2, F5 read as signed is 245-256 = -11, and 02 in key7 holds
    // indicator 40, matching the indicator table.
    EXPECT_EQ(runCtlCommand(*board, {"controls", "05", "00", "00", "F5", "00", "00", "00", "02"})
                  .exitCode,
              CtlOk);
    settle();
    for (int i : {0, 1, 2, 3, 40, 41})
        EXPECT_EQ(jog()->keyButton(i)->isChecked(), i == 0 || i == 2 || i == 40) << i;
    EXPECT_EQ(jog()->shuttle()->value(), -11);
}

TEST_F(SimWindowTest, ShuttleFollowsTheHandAndSpringsBackToZero)
{
    QSlider* shuttle = jog()->shuttle();
    // setSliderDown stands for a hand holding the slider, so a position is sent without a release.
    shuttle->setSliderDown(true);
    // -12 is inside the travel and is reported unchanged.
    shuttle->setSliderPosition(-12);
    settle();
    EXPECT_EQ(readControls().shuttle, -12);
    // The travel ends a little beyond the jog window's +-11.
    shuttle->setSliderPosition(127);
    settle();
    EXPECT_EQ(readControls().shuttle, JogPanel::shuttleTravel);
    // Letting go springs the shuttle back: both the report and the slider read 0.
    shuttle->setSliderDown(false);
    settle();
    EXPECT_EQ(readControls().shuttle, 0);
    EXPECT_EQ(shuttle->value(), 0);
}

// Drags the wheel: takes hold at the first angle (degrees clockwise from
// twelve o'clock), moves through the others, lets go.
void drag(JogWheel* wheel, const std::vector<double>& angles)
{
    // Points lie on a 40-pixel circle round the widget's centre. x uses sine and y minus cosine
    // because screen y grows downward, so 90 degrees is 40 px right of the centre and 180 is 40 px
    // below it.
    const QPointF centre = QRectF(wheel->rect()).center();
    auto at = [&](double degrees) {
        const double r = degrees * M_PI / 180.0;
        return centre + QPointF(40 * std::sin(r), -40 * std::cos(r));
    };
    auto send = [&](QEvent::Type type, double degrees, Qt::MouseButton button,
                    Qt::MouseButtons buttons) {
        QMouseEvent e(type, at(degrees), wheel->mapToGlobal(at(degrees)), button, buttons,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(wheel, &e);
    };
    // The press is at the first angle and the moves at the rest. The release repeats the last
    // angle, so letting go adds no motion of its own.
    send(QEvent::MouseButtonPress, angles.front(), Qt::LeftButton, Qt::LeftButton);
    for (size_t i = 1; i < angles.size(); ++i)
        send(QEvent::MouseMove, angles[i], Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, angles.back(), Qt::LeftButton, Qt::NoButton);
}

void scroll(JogWheel* wheel, int notches)
{
    const QPointF centre = QRectF(wheel->rect()).center();
    // 120 per notch in angleDelta is one standard wheel notch, and positive y means up. No pixel
    // delta is given.
    QWheelEvent e(centre, wheel->mapToGlobal(centre), QPoint(), QPoint(0, 120 * notches),
                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(wheel, &e);
}

// angles is empty for a wheel case. notches is used only then.
struct DialCase {
    const char* name;
    std::vector<double> angles; // a drag; empty for the mouse wheel
    int notches;
    int right, left;
};

void PrintTo(const DialCase& c, std::ostream* os)
{
    *os << c.name;
}

class JogWheelTurns : public SimWindowTest, public testing::WithParamInterface<DialCase> {};

// The wheel counts by the angle turned: one step per detent (24 a turn),
// whichever way round, never by where the pointer lands.
TEST_P(JogWheelTurns, CountsDetentsByAngle)
{
    const DialCase& c = GetParam();
    // An empty angle list selects the mouse wheel instead of a drag.
    if (c.angles.empty())
        scroll(jog()->jogWheel(), c.notches);
    else
        drag(jog()->jogWheel(), c.angles);
    Report r = readControls();
    EXPECT_EQ(r.jogRight, c.right);
    EXPECT_EQ(r.jogLeft, c.left);
}

// A detent is 15 degrees, and the expected counts fit the turned angle rounded to whole detents. 7
// degrees gives 0 and 46 gives 3. 30 to -30 across the top gives 4 left. 355 to 5 crosses north as
// +10, for 365 degrees and 24 right. 0 to 40 gives 3 right, and back to 10 gives 2 left. Jitter
// never reaches half a detent.
INSTANTIATE_TEST_SUITE_P(
    Dial, JogWheelTurns,
    testing::Values(DialCase{"clickAnywhere", {120}, 0, 0, 0},
                    DialCase{"lessThanHalfADetent", {0, 7}, 0, 0, 0},
                    DialCase{"oneDetent", {0, 15}, 0, 1, 0},
                    DialCase{"fortySixDegrees", {0, 20, 40, 46}, 0, 3, 0},
                    DialCase{"leftAcrossTheTop", {30, 0, -30}, 0, 0, 4},
                    DialCase{"aWholeTurn", {0, 90, 180, 270, 355, 5}, 0, 24, 0},
                    DialCase{"thereAndBack", {0, 40, 10}, 0, 3, 2},
                    DialCase{"jitter", {0, 7, 0, 7, 0}, 0, 0, 0}, DialCase{"wheelUp", {}, 2, 2, 0},
                    DialCase{"wheelDown", {}, -1, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimWindowTest, JogWheelCountsStepsUntilTheNextBulkRead)
{
    // 75 degrees is five detents to the right, and -30 is two to the left. Each direction keeps
    // its own count.
    drag(jog()->jogWheel(), {0, 30, 60, 75}); // five steps to the right
    drag(jog()->jogWheel(), {0, -30});        // two back to the left
    settle();
    EXPECT_EQ(jog()->rightCountLabel()->text(), "Rechts: 5");
    EXPECT_EQ(jog()->leftCountLabel()->text(), "Links: 2");

    // A bulk read returns both counts and resets them, so the labels drop to 0 and a second read
    // sees nothing.
    Report r = readControls();
    EXPECT_EQ(r.jogLeft, 2);
    EXPECT_EQ(r.jogRight, 5);
    EXPECT_EQ(jog()->rightCountLabel()->text(), "Rechts: 0");
    r = readControls();
    EXPECT_EQ(r.jogLeft, 0);
    EXPECT_EQ(r.jogRight, 0);
}

TEST_F(SimWindowTest, JogCountsStopAt255)
{
    std::vector<double> turns;
    // Goes 0 to 4500 degrees in 90-degree moves, reduced to 0..359 for the position. Each move is
    // six detents, 300 in all, so the count stops at 255. The next read shows the reset to 0.
    for (int i = 0; i <= 300 * 15; i += 90)
        turns.push_back(i % 360);
    drag(jog()->jogWheel(), turns);
    EXPECT_EQ(readControls().jogRight, 255);
    EXPECT_EQ(readControls().jogRight, 0);
}

// A host key event as xcb delivers it: the X keycode is the Linux input code + 8.
void sendHostKey(QWidget* target, QEvent::Type type, int qtKey, unsigned evdev,
                 bool autoRepeat = false)
{
    // Scan code is evdev+8. Virtual key and native modifiers are zero and the text empty, so only
    // the scan code carries the key.
    QKeyEvent event(type, qtKey, Qt::NoModifier, evdev + 8, 0, 0, QString(), autoRepeat);
    QCoreApplication::sendEvent(target, &event);
}

TEST_F(SimWindowTest, HostKeysAreQueuedAsScanCodes)
{
    // Sent to a widget inside the window; the window takes it before the widget.
    QWidget* inside = jog()->keyButton(0);
    // Press, auto-repeat release, auto-repeat press, release. The repeat pair gives a second make
    // block and no break, so A queues make, make, then one break.
    sendHostKey(inside, QEvent::KeyPress, Qt::Key_A, KEY_A);
    sendHostKey(inside, QEvent::KeyRelease, Qt::Key_A, KEY_A, true);
    sendHostKey(inside, QEvent::KeyPress, Qt::Key_A, KEY_A, true);
    sendHostKey(inside, QEvent::KeyRelease, Qt::Key_A, KEY_A);
    sendHostKey(window.get(), QEvent::KeyPress, Qt::Key_PageDown, KEY_PAGEDOWN);
    sendHostKey(window.get(), QEvent::KeyRelease, Qt::Key_PageDown, KEY_PAGEDOWN);
    // Pause gives a single eight-byte block on press and no block on release.
    sendHostKey(window.get(), QEvent::KeyPress, Qt::Key_Pause, KEY_PAUSE);
    sendHostKey(window.get(), QEvent::KeyRelease, Qt::Key_Pause, KEY_PAUSE);

    EXPECT_EQ(readKeyBlocks(),
              (std::vector<Bytes>{{0x1C},
                                  {0x1C},
                                  {0xF0, 0x1C},
                                  {0xE0, 0x7A},
                                  {0xE0, 0xF0, 0x7A},
                                  {0xE1, 0x14, 0x77, 0xE1, 0xF0, 0x14, 0xF0, 0x77}}));
    // The window took the key events, so the button they were sent to never toggled.
    EXPECT_FALSE(jog()->keyButton(0)->isChecked()); // the key did not reach the button
    EXPECT_TRUE(tab->keyboardPanel()->lastKeyLabel()->text().contains("Pause"));
}

TEST_F(SimWindowTest, KeysStillHeldAreReleasedWhenTheWindowLosesFocus)
{
    // Shift stays held while Home is pressed and released. Losing focus must then queue Shift's
    // break, the last block expected.
    sendHostKey(window.get(), QEvent::KeyPress, Qt::Key_Shift, KEY_RIGHTSHIFT);
    sendHostKey(window.get(), QEvent::KeyPress, Qt::Key_Home, KEY_HOME);
    sendHostKey(window.get(), QEvent::KeyRelease, Qt::Key_Home, KEY_HOME);
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(window.get(), &deactivate);
    EXPECT_EQ(readKeyBlocks(),
              (std::vector<Bytes>{{0x59}, {0xE0, 0x6C}, {0xE0, 0xF0, 0x6C}, {0xF0, 0x59}}));
}

TEST_F(SimWindowTest, OnScreenKeysSendMakeRepeatAndBreak)
{
    KeyboardPanel* keys = tab->keyboardPanel();
    for (const char* name : {"F1", "F12", "Home", "End", "PgUp", "PgDn", "Enter (num)"})
        ASSERT_NE(keys->screenKey(name), nullptr) << name;

    // A click is a press and a release, so each key queues its make block and then its break
    // block.
    QTest::mouseClick(keys->screenKey("F3"), Qt::LeftButton);
    QTest::mouseClick(keys->screenKey("Enter (num)"), Qt::LeftButton);
    EXPECT_EQ(readKeyBlocks(),
              (std::vector<Bytes>{{0x04}, {0xF0, 0x04}, {0xE0, 0x5A}, {0xE0, 0xF0, 0x5A}}));

    // Held past the typematic delay, the key repeats its make code.
    QPushButton* pageDown = keys->screenKey("PgDn");
    // Held until at least two make blocks are queued, which proves the key repeats. It waits up to
    // 5000 ms.
    QTest::mousePress(pageDown, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([this] { return board->queuedKeyBlocks() >= 2; }, 5000));
    QTest::mouseRelease(pageDown, Qt::LeftButton);
    std::vector<Bytes> blocks = readKeyBlocks();
    // At least two makes and one break.
    ASSERT_GE(blocks.size(), 3u);
    // Every block but the last must be the make; the last is the break.
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        EXPECT_EQ(blocks[i], (Bytes{0xE0, 0x7A})) << "block " << i;
    EXPECT_EQ(blocks.back(), (Bytes{0xE0, 0xF0, 0x7A}));
}

// Each on-screen key says what it does in the player and which codes it
// sends; Del, which clears the typed line, is among them.
TEST_F(SimWindowTest, OnScreenKeysTellTheirPlayerAction)
{
    struct Case {
        const char* key;
        const char* action;
        const char* codes;
    };
    KeyboardPanel* keys = tab->keyboardPanel();
    // Each tooltip must name the key's player action and its make and break scancodes in hex.
    for (const Case& c : {Case{"F1", "speelt nummer 1 van de afspeellijst", "05, loslaten F0 05"},
                          Case{"F12", "speelt nummer 12 van de afspeellijst", "07, loslaten F0 07"},
                          Case{"Home", "speelt het eerste nummer", "E0 6C, loslaten E0 F0 6C"},
                          Case{"End", "speelt het laatste nummer", "E0 69, loslaten E0 F0 69"},
                          Case{"PgUp", "speelt het vorige nummer", "E0 7D, loslaten E0 F0 7D"},
                          Case{"PgDn", "speelt het volgende nummer", "E0 7A, loslaten E0 F0 7A"},
                          Case{"Enter (num)", "afspelen of pauzeren", "E0 5A, loslaten E0 F0 5A"},
                          Case{"Del", "wist de getypte regel", "E0 71, loslaten E0 F0 71"}}) {
        QPushButton* button = keys->screenKey(c.key);
        ASSERT_NE(button, nullptr) << c.key;
        const QString tip = button->toolTip();
        EXPECT_TRUE(tip.contains(c.action)) << tip.toStdString();
        EXPECT_TRUE(tip.contains(QString("scancodes ") + c.codes)) << tip.toStdString();
    }
    // Del must also queue its make and break, like the other keys.
    QTest::mouseClick(keys->screenKey("Del"), Qt::LeftButton);
    EXPECT_EQ(readKeyBlocks(), (std::vector<Bytes>{{0xE0, 0x71}, {0xE0, 0xF0, 0x71}}));
    // The legend is found by object name, so renaming that object breaks this lookup.
    auto* legend = keys->findChild<QLabel*>("keyLegend");
    ASSERT_NE(legend, nullptr);
    EXPECT_TRUE(legend->text().startsWith("In de player: F1-F12 spelen nummer 1-12"));
}

// The window fits a 1366x768 laptop screen with its frame and a panel, at
// any width the panels stand in two columns where both fit, else in one,
// with the unit of the program beside it on top.
TEST_F(SimWindowTest, FitsALaptopScreenAndReflows)
{
    const QSize minimum = window->minimumSizeHint();
    // The minimum size leaves 200 px each way for a window frame and a desktop panel on a 1366x768
    // screen.
    EXPECT_LE(minimum.width(), 1366 - 200);
    EXPECT_LE(minimum.height(), 768 - 200);
    window->show();
    auto columnsAt = [&](int width) {
        // Only the width changes between calls; the height stays at 700.
        window->resize(width, 700);
        settle();
        return tab->columns();
    };
    EXPECT_EQ(columnsAt(1360), 2);
    EXPECT_EQ(columnsAt(840), 1);
    auto above = [&](QWidget* a, QWidget* b) { return a->y() < b->y(); };
    EXPECT_TRUE(above(tab->keyboardPanel(), tab->jogPanel()));
    // setJogFirst puts the jog unit above the keyboard in one column, and beside the player when
    // there are two.
    tab->setJogFirst(true);
    settle();
    EXPECT_TRUE(above(tab->jogPanel(), tab->keyboardPanel()));
    EXPECT_EQ(columnsAt(1360), 2);
    EXPECT_EQ(tab->jogPanel()->y(), tab->playerPanel()->y()) << "side by side again";
}

TEST_F(SimWindowTest, EventLogShowsNewestLastAndFiltersPerOp)
{
    // Makes the bulkread line that the log must show second.
    readControls();
    EXPECT_TRUE(onClient([this] { return writeBoardLeds(handle, 0x0F, 0xA0); }));
    EXPECT_TRUE(onClient([this] { return setBoardLeds(handle, 0x80); }));
    EventLogPanel* log = tab->eventLogPanel();
    QStringList lines = log->view()->toPlainText().split('\n');
    // The open line comes from the fixture's openBoard.
    ASSERT_EQ(lines.size(), 4); // open, bulkread, bulkwrite, leds
    EXPECT_TRUE(lines[0].contains(" open "));
    EXPECT_TRUE(lines[1].contains("bulkread") && lines[1].contains("pipe 0: 00 00 00 00"));
    // writeBoardLeds(0x0F, 0xA0) shows on pipe 1 as A0 0F, the second argument first.
    EXPECT_TRUE(lines[2].contains("bulkwrite") && lines[2].contains("pipe 1: A0 0F"));
    // The leds line shows 0x80 in binary.
    EXPECT_TRUE(lines[3].contains("leds") && lines[3].contains("10000000"));

    // Filtering also hides lines already shown: only the open and leds lines remain.
    log->filter(Op::BulkRead)->setChecked(false);
    log->filter(Op::BulkWrite)->setChecked(false);
    lines = log->view()->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].contains("leds"));
    // Filtered kinds stay out of new lines too.
    readControls();
    EXPECT_TRUE(onClient([this] { return writeBoardText(handle, "1 00:01"); }));
    lines = log->view()->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[2].contains("write") && lines[2].contains("\"1 00:01\""));

    // Turning bulkread back on shows both bulkread lines, including the one made while it was
    // filtered, for five. Bulkwrite stays hidden.
    log->filter(Op::BulkRead)->setChecked(true);
    lines = log->view()->toPlainText().split('\n');
    EXPECT_EQ(lines.size(), 5);
}

// Keys pressed while no program reads fill the firmware's buffer; the next are
// dropped, and the window says so, in the last-key line and in the log.
TEST_F(SimWindowTest, KeysForAFullBufferAreDroppedAndLogged)
{
    KeyboardPanel* keys = tab->keyboardPanel();
    // A click is two key events, a make and a break.
    for (size_t i = 0; i < BoardModel::maxQueuedKeyBlocks / 2; ++i)
        QTest::mouseClick(keys->screenKey("F3"), Qt::LeftButton);
    EXPECT_TRUE(keys->lastKeyLabel()->text().endsWith("losgelaten: F0 04"))
        << keys->lastKeyLabel()->text().toStdString();
    // F4's make and break both meet a full buffer. The last-key line shows the break with the
    // dropped notice.
    QTest::mouseClick(keys->screenKey("F4"), Qt::LeftButton);
    EXPECT_TRUE(keys->lastKeyLabel()->text().endsWith(
        "F0 0C - weggegooid, de toetsbuffer van het bord is vol"))
        << keys->lastKeyLabel()->text().toStdString();
    // Dropped blocks leave the queue at its limit.
    EXPECT_EQ(board->queuedKeyBlocks(), BoardModel::maxQueuedKeyBlocks);
    settle();

    EventLogPanel* log = tab->eventLogPanel();
    QStringList lines = log->view()->toPlainText().split('\n');
    ASSERT_GE(lines.size(), 2);
    // The log's last two lines are the dropped make 0C and then the dropped break F0 0C.
    EXPECT_TRUE(
        lines[lines.size() - 2].contains("keydrop   mislukt toetsbuffer vol, blok weggegooid: 0C"))
        << lines[lines.size() - 2].toStdString();
    EXPECT_TRUE(lines.back().contains("keydrop   mislukt toetsbuffer vol, blok weggegooid: F0 0C"))
        << lines.back().toStdString();
    // The keydrop filter hides these lines like any other kind. It is turned back on so the read
    // below runs with the usual filters.
    log->filter(Op::KeyDrop)->setChecked(false);
    EXPECT_FALSE(log->view()->toPlainText().contains("keydrop"));
    log->filter(Op::KeyDrop)->setChecked(true);

    // Only the F3 blocks were kept; none of F4's reach the program.
    std::vector<Bytes> expected;
    for (size_t i = 0; i < BoardModel::maxQueuedKeyBlocks / 2; ++i) {
        expected.push_back({0x04});
        expected.push_back({0xF0, 0x04});
    }
    EXPECT_EQ(readKeyBlocks(), expected);
}

// Display text in the log stays on one line and readable: control bytes and
// the C1 range escaped, printable Latin-1 as it is.
TEST_F(SimWindowTest, EventLogEscapesDisplayText)
{
    struct Case {
        std::string text;
        QString shown;
    };
    // Carriage return, newline, tab, DEL, ESC and C1 bytes such as 0x90 show as escapes. A
    // backslash is doubled, and Latin-1 0xE9 shows as é.
    for (const Case& c :
         {Case{"2abc\r", "\"2abc\\r\""}, Case{"2\x90\x91\x1B", "\"2\\x90\\x91\\x1B\""},
          Case{"2a\nb\tc\x7F", "\"2a\\nb\\tc\\x7F\""}, Case{"0Caf\xE9.mp3", "\"0Caf\u00E9.mp3\""},
          Case{"2a\\b", "\"2a\\\\b\""}}) {
        // The board's last sequence number before the write. Growing past it proves a new event
        // was logged, so the last line belongs to this write.
        const long before = board->lastSeq();
        EXPECT_TRUE(onClient([&] { return writeBoardText(handle, c.text.c_str()); }));
        settle();
        QStringList lines = tab->eventLogPanel()->view()->toPlainText().split('\n');
        ASSERT_GT(board->lastSeq(), before);
        EXPECT_TRUE(lines.last().endsWith(" " + c.shown)) << lines.last().toStdString();
    }
}

// ---------------------------------------------------------------- the program

struct DisplayCase {
    // A null pointer leaves the variable unset. An empty string sets it to empty, which is a
    // different case.
    const char* name;
    const char* platform; // QT_QPA_PLATFORM, null for unset
    const char* display;  // DISPLAY
    const char* wayland;  // WAYLAND_DISPLAY
    bool available;
};

class DisplayChoice : public testing::TestWithParam<DisplayCase> {
protected:
    void SetUp() override
    {
        // Only variables that are set are saved; unset ones have no entry.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            if (const char* value = std::getenv(name))
                saved_.emplace_back(name, value);
    }
    void TearDown() override
    {
        // Clears all three first, so a variable a case set but that was unset before the test ends
        // up unset again.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            ::unsetenv(name);
        for (const auto& [name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    // null unsets the variable, and anything else sets it, including an empty string.
    static void put(const char* name, const char* value)
    {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_P(DisplayChoice, WindowOnlyWhereQtCanShowOne)
{
    const DisplayCase& c = GetParam();
    put("QT_QPA_PLATFORM", c.platform);
    put("DISPLAY", c.display);
    put("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(displayAvailable(), c.available);
}

// The platform name counts up to any colon ("xcb:nograb" is xcb), and a list counts by its first
// entry. wayland needs WAYLAND_DISPLAY even with DISPLAY set, xcb needs DISPLAY, and an empty
// DISPLAY counts as none.
INSTANTIATE_TEST_SUITE_P(
    Environments, DisplayChoice,
    testing::Values(DisplayCase{"nothing", nullptr, nullptr, nullptr, false},
                    DisplayCase{"x11", nullptr, ":0", nullptr, true},
                    DisplayCase{"wayland", nullptr, nullptr, "wayland-0", true},
                    DisplayCase{"emptyDisplay", nullptr, "", nullptr, false},
                    DisplayCase{"offscreen", "offscreen", nullptr, nullptr, true},
                    DisplayCase{"xcbWithoutDisplay", "xcb", nullptr, nullptr, false},
                    DisplayCase{"xcbWithOptions", "xcb:nograb", ":1", nullptr, true},
                    DisplayCase{"waylandThenXcb", "wayland;xcb", ":0", nullptr, true},
                    DisplayCase{"waylandWithoutSocket", "wayland", ":0", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DisplayChoice, HeadlessAndHelpMakeNoWindow)
{
    // With no arguments, or only --boards, a window is wanted; --headless or --help means none.
    EXPECT_TRUE(windowRequested({}));
    EXPECT_TRUE(windowRequested({"--boards", "0,1"}));
    EXPECT_FALSE(windowRequested({"--dir", "/tmp/x", "--headless"}));
    EXPECT_FALSE(windowRequested({"--help"}));
}

// expbord-sim as a process, with the environment it is given.
class SimProgram : public testing::Test {
protected:
    void start(const QProcessEnvironment& env)
    {
        process.setProcessEnvironment(env);
        // Serves its devices under dev in the temporary folder.
        process.start(EXPBORD_SIM_PATH, {"--dir", folder.filePath("dev")});
        ASSERT_TRUE(process.waitForStarted());
        // Serving once a control command gets an answer.
        QProcess ctl;
        // Up to 200 tries, 25 ms apart, at about 5 s plus each ctl run. The first clean exit 0 of
        // "state" means the simulator serves.
        for (int i = 0; i < 200; ++i) {
            ctl.start(EXPBORD_SIM_PATH, {"ctl", "--dir", folder.filePath("dev"), "state"});
            ctl.waitForFinished();
            if (ctl.exitStatus() == QProcess::NormalExit && ctl.exitCode() == 0)
                return;
            QTest::qWait(25);
        }
        // FAIL returns from start, and the simulator's stderr shows why it didn't serve.
        FAIL() << "expbord-sim did not serve: " << process.readAllStandardError().toStdString();
    }
    void stop()
    {
        // terminate asks the process to end. It must exit normally with code 0 and remove its
        // device file.
        process.terminate();
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_FALSE(QFile::exists(folder.filePath("dev/ezusb-0")));
    }
    void TearDown() override
    {
        // A test that stopped early may leave the process running, so it is killed here.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    QTemporaryDir folder;
    QProcess process;
};

TEST_F(SimProgram, OffscreenPlatformGivesTheWindowAndItsScreenshot)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform gives a window with no display. Screenshots go to shots in the
    // temporary folder.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("EXPBORD_SCREENSHOT_DIR", folder.filePath("shots"));
    start(env);
    // SIGUSR1 saves the window's picture, which only a window can do.
    ::kill(pid_t(process.processId()), SIGUSR1);
    // The picture's name is fixed, expbord-sim.png in the screenshot folder.
    QString picture = folder.filePath("shots/expbord-sim.png");
    QImage image;
    // Until the file is written whole it does not load.
    EXPECT_TRUE(QTest::qWaitFor([&] { return image.load(picture); }, 5000));
    // The offscreen screen is 800x600; the window fits it.
    EXPECT_GT(image.width(), 600);
    // Over 600x400 on the 800x600 offscreen screen shows a whole window was drawn.
    EXPECT_GT(image.height(), 400);
    stop();
}

TEST_F(SimProgram, WithoutADisplayItServesHeadless)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With all three variables gone, no display is available, and the program must serve without a
    // window.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(name);
    start(env);
    stop();
    // stderr is read after stop, so it holds everything the program wrote, including its notice
    // that there is no display.
    EXPECT_TRUE(process.readAllStandardError().contains("geen beeldscherm"));
}

} // namespace
