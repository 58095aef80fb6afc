// The jog window without a board: layout, components, device path, start-up.
#include "component.h"
#include "jogtesting.h"

#include "gauge.h"
#include "opendialog.h"
#include "timer.h"
#include "unitjog.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <memory>

namespace {

using jogtesting::isWhite;

// A fresh fixture is built for each test. Members are constructed in declaration order and
// destroyed in reverse, so noBoard and messages are in place before SetUp makes the window and
// outlive it. The window's failed open therefore lands in messages.texts.
class JogWindow : public ::testing::Test {
protected:
    // The window is built with no arguments, so it takes the default device path. It is not shown
    // here; tests that need it visible call show() themselves.
    void SetUp() override { window = std::make_unique<TformJog>(std::vector<std::string>{}); }

    jogtesting::NoBoard noBoard;
    jogtesting::Messages messages;
    std::unique_ptr<TformJog> window;
};

// One indicator's expected slot in window->indicators, the class name its meta-object reports, and
// its top-left corner in window coordinates.
struct Placement {
    int index;
    const char* className;
    int top, left;
};

// The panel row by row, as the user sees it.
constexpr Placement panel[] = {
    {18, "LedKeyButton", 10, 210}, {19, "LedKeyButton", 10, 255}, {20, "LedKeyButton", 10, 300},
    {21, "LedKeyButton", 10, 345}, {22, "LedKeyButton", 10, 390}, {23, "LedKeyButton", 10, 435},
    {16, "LedKeyButton", 100, 10}, {17, "LedKeyButton", 100, 55}, {12, "KeyButton", 100, 500},
    {0, "KeyButton", 155, 10},     {1, "KeyButton", 155, 55},     {2, "KeyButton", 155, 100},
    {3, "KeyButton", 155, 145},    {13, "KeyButton", 155, 500},   {4, "KeyButton", 210, 10},
    {5, "KeyButton", 210, 55},     {6, "KeyButton", 210, 100},    {7, "KeyButton", 210, 145},
    {14, "KeyButton", 210, 500},   {8, "KeyButton", 265, 10},     {9, "KeyButton", 265, 55},
    {10, "KeyButton", 265, 100},   {11, "KeyButton", 265, 145},   {15, "KeyButton", 265, 500},
    {24, "Led", 350, 25},          {25, "Led", 350, 70},          {26, "Led", 350, 115},
    {27, "Led", 350, 160},         {28, "Led", 350, 205},         {29, "Led", 350, 250},
    {30, "Led", 350, 295},         {31, "Led", 350, 340},         {32, "KeyButton", 370, 10},
    {33, "KeyButton", 370, 55},    {34, "KeyButton", 370, 100},   {35, "KeyButton", 370, 145},
    {36, "KeyButton", 370, 190},   {37, "KeyButton", 370, 235},   {38, "KeyButton", 370, 280},
    {39, "KeyButton", 370, 325},   {40, "KeyButton", 370, 455},   {41, "KeyButton", 370, 500},
};
// The table must have one row per indicator slot. IndicatorPanel's set check then shows that no
// index is listed twice.
static_assert(std::size(panel) == 42);

// Each row checks the widget's class, position, size and parent. The size follows the class: 10x10
// for "Led", 40x50 for KeyButton and LedKeyButton.
TEST_F(JogWindow, IndicatorPanel)
{
    std::set<int> seen;
    for (const Placement& p : panel) {
        SCOPED_TRACE(p.index);
        QWidget* indicator = window->indicators[p.index];
        // An ASSERT ends the test on a null slot, before the dereferences below.
        ASSERT_NE(indicator, nullptr);
        EXPECT_STREQ(indicator->metaObject()->className(), p.className);
        EXPECT_EQ(indicator->y(), p.top);
        EXPECT_EQ(indicator->x(), p.left);
        EXPECT_EQ(indicator->size(),
                  std::string(p.className) == "Led" ? QSize(10, 10) : QSize(40, 50));
        EXPECT_EQ(indicator->parentWidget(), window.get());
        seen.insert(p.index);
    }
    // Forty-two rows and forty-two distinct indices mean every row names a different slot.
    EXPECT_EQ(seen.size(), 42u);
}

// qobject_cast returns null for a widget of another class. Free-standing Leds are therefore told
// apart from keys, and only LedKeyButtons get the LED check. Keys must start not white, which is
// the state the board-absent test also expects after a failed poll.
TEST_F(JogWindow, PanelStartsInItsInitialState)
{
    for (int i = 0; i < 42; ++i) {
        SCOPED_TRACE(i);
        if (auto* led = qobject_cast<Led*>(window->indicators[i])) {
            EXPECT_EQ(led->onColor, gui::clLime);
            EXPECT_EQ(led->offColor, gui::clGreen);
            EXPECT_FALSE(led->isOn());
        } else {
            EXPECT_FALSE(isWhite(window->indicators[i]));
            if (auto* key = qobject_cast<LedKeyButton*>(window->indicators[i])) {
                EXPECT_FALSE(key->isLedOn());
            }
        }
    }
}

// The Leds in slots 24..31 pair with the keys in 32..39. For example, Led 24 at left 25, width 10,
// has centre x (25+34)/2 = 29. Key 32 at left 10, width 40, has centre (10+49)/2 = 29. The Led's
// bottom row is 359, above the key's top at 370.
TEST_F(JogWindow, FreeStandingLedsSitCentredAboveTheirKeys)
{
    for (int n = 0; n < 8; ++n) {
        const QRect led = window->indicators[24 + n]->geometry();
        const QRect key = window->indicators[32 + n]->geometry();
        EXPECT_EQ(led.center().x(), key.center().x()) << n;
        EXPECT_LT(led.bottom(), key.top()) << n;
    }
}

// Size, minimum and maximum are all 593x445, so the window cannot be resized. The title's C++
// literal is the text \\.\ezusb-0, the default device path.
TEST_F(JogWindow, WindowFrame)
{
    EXPECT_EQ(window->windowTitle(), "Jog Shuttle testprogramma (\\\\.\\ezusb-0)");
    EXPECT_EQ(window->size(), QSize(593, 445));
    EXPECT_EQ(window->minimumSize(), QSize(593, 445));
    EXPECT_EQ(window->maximumSize(), QSize(593, 445));
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_EQ(window->font().pointSize(), 8);
    const QPoint screenCentre = window->screen()->geometry().center();
    // Both sides are odd, so integer centring can land a pixel off on each axis. Hence a Manhattan
    // tolerance of 2 rather than exact equality.
    EXPECT_LE((window->geometry().center() - screenCentre).manhattanLength(), 2);
}

struct Component {
    const char* name;
    const char* className;
};

// The components are looked up by object name. The class is compared as the meta-object spells it,
// namespace included, as in "gui::Gauge".
TEST_F(JogWindow, DesignTimeComponents)
{
    const Component components[] = {
        {"labelRotation", "QLabel"},     {"cGaugeJogShuttle", "gui::Gauge"},
        {"cGaugeJog", "gui::Gauge"},     {"buttonFirmware", "QPushButton"},
        {"progressBar", "QProgressBar"},
    };
    for (const Component& c : components) {
        SCOPED_TRACE(c.name);
        auto* w = window->findChild<QWidget*>(c.name);
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), c.className);
        // QRect::contains with a rectangle needs the whole widget to lie inside the window's
        // client area, not just touch it.
        EXPECT_TRUE(window->rect().contains(w->geometry())) << c.name;
    }
    EXPECT_EQ(testsupport::component<QLabel>(window.get(), "labelRotation")->text(), "+0");
    EXPECT_EQ(testsupport::component<QLabel>(window.get(), "labelRotation")->alignment() &
                  Qt::AlignHorizontal_Mask,
              Qt::AlignHCenter);
    EXPECT_EQ(testsupport::component<QPushButton>(window.get(), "buttonFirmware")->text(),
              "Firmware downloaden");
    EXPECT_EQ(testsupport::component<QProgressBar>(window.get(), "progressBar")->minimum(), 0);
    EXPECT_EQ(testsupport::component<QProgressBar>(window.get(), "progressBar")->maximum(), 100);
    EXPECT_EQ(testsupport::component<QProgressBar>(window.get(), "progressBar")->value(), 0);
    // std::array equality compares element by element, so bitLabels must hold label1, label2 and
    // label3 in that order.
    EXPECT_EQ(window->bitLabels,
              (std::array{testsupport::component<QLabel>(window.get(), "label1"),
                          testsupport::component<QLabel>(window.get(), "label2"),
                          testsupport::component<QLabel>(window.get(), "label3")}));
}

TEST_F(JogWindow, FirmwareButtonStaysHiddenAndProgressBarAtTheBottom)
{
    window->show();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(testsupport::component<QPushButton>(window.get(), "buttonFirmware")->isVisible());
    EXPECT_TRUE(testsupport::component<QProgressBar>(window.get(), "progressBar")->isVisible());
    // QRect::bottom is top+height-1, so the progress bar's last row is the window's last pixel
    // row.
    EXPECT_EQ(
        testsupport::component<QProgressBar>(window.get(), "progressBar")->geometry().bottom(),
        window->height() - 1);
}

TEST_F(JogWindow, SelfSizingLabelsKeepTheirEdgeAndShowTheWholeText)
{
    struct Edge {
        QLabel* label;
        // left -1 marks a label anchored by its right edge, which keeps its right column as its
        // width changes.
        int left;  // -1: right-aligned, see right
        int right; // last pixel column
        int top;
    };
    const Edge edges[] = {
        {testsupport::component<QLabel>(window.get(), "label1"), 8, -1, 8},
        {testsupport::component<QLabel>(window.get(), "label2"), 8, -1, 24},
        {testsupport::component<QLabel>(window.get(), "label3"), 8, -1, 40},
        {testsupport::component<QLabel>(window.get(), "labelJogCountLeft"), 208, -1, 216},
        {testsupport::component<QLabel>(window.get(), "labelJogCountRight"), -1, 471, 216}};
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.label->objectName().toStdString());
        EXPECT_EQ(e.label->text(), "xxxxxxxx");
        const QRect g = e.label->geometry();
        EXPECT_EQ(g.top(), e.top);
        // A label has either a left anchor or a right anchor. Only labelJogCountRight has left -1,
        // so only its last column, 471, is checked.
        if (e.left >= 0)
            EXPECT_EQ(g.left(), e.left);
        else
            EXPECT_EQ(g.right(), e.right);
        // The width and height must hold the whole initial text in the label's own font. Clipped
        // text fails this check.
        EXPECT_GE(g.width(), e.label->fontMetrics().horizontalAdvance(e.label->text()));
        EXPECT_GE(g.height(), e.label->fontMetrics().height());
    }
    EXPECT_TRUE(testsupport::component<QLabel>(window.get(), "labelJogCountRight")->alignment() &
                Qt::AlignRight);
}

// The bar runs 0..100 starting halfway, with its value shown as text. The needle is symmetric,
// -11..11 starting at 0, with no text and no border.
TEST_F(JogWindow, Gauges)
{
    gui::Gauge* bar = testsupport::component<gui::Gauge>(window.get(), "cGaugeJog");
    EXPECT_EQ(bar->kind(), gui::Gauge::HorizontalBar);
    EXPECT_EQ(bar->minValue(), 0);
    EXPECT_EQ(bar->maxValue(), 100);
    EXPECT_EQ(bar->progress(), 50);
    EXPECT_EQ(bar->foreColor(), gui::fromTColor(gui::clNavy));
    EXPECT_TRUE(bar->showText());

    gui::Gauge* needle = testsupport::component<gui::Gauge>(window.get(), "cGaugeJogShuttle");
    EXPECT_EQ(needle->kind(), gui::Gauge::Needle);
    EXPECT_EQ(needle->minValue(), -11);
    EXPECT_EQ(needle->maxValue(), 11);
    EXPECT_EQ(needle->progress(), 0);
    EXPECT_FALSE(needle->showText());
    EXPECT_EQ(needle->borderStyle(), gui::Gauge::BorderNone);
    EXPECT_EQ(needle->foreColor(), gui::fromTColor(gui::clWhite));
    EXPECT_EQ(needle->backColor(), gui::fromTColor(gui::clGray));
}

TEST_F(JogWindow, NonVisualComponents)
{
    // The timer is already running right after construction, before any show(). It is parented to
    // the window, so it goes when the window does.
    EXPECT_EQ(window->timer->interval(), 50);
    EXPECT_TRUE(window->timer->isActive());
    EXPECT_EQ(window->timer->timerType(), Qt::PreciseTimer);
    EXPECT_EQ(window->timer->parent(), window.get());
    const gui::OpenDialog* dialog = window->openDialogFirmware;
    EXPECT_EQ(dialog->defaultExt, "bix");
    EXPECT_EQ(dialog->filter, "Binaire firmware bestanden (*.bix)|*.bix");
    EXPECT_EQ(dialog->options, gui::OpenDialog::HideReadOnly | gui::OpenDialog::PathMustExist |
                                   gui::OpenDialog::FileMustExist | gui::OpenDialog::EnableSizing);
    EXPECT_TRUE(dialog->title.isEmpty());
}

// Without a board: the open message, then the first poll's read message, and
// no further tick.
TEST_F(JogWindow, BoardAbsentReportsOpenThenReadFailure)
{
    // Without a board the handle stays invalid. The constructor has reported the open failure
    // exactly once.
    EXPECT_EQ(window->device, INVALID_HANDLE_VALUE);
    ASSERT_EQ(messages.texts, QStringList{jogtesting::openFailed});
    bool timerRanDuringMessage = true;
    // The hook runs when a message is shown. Expecting false means the timer has been stopped
    // before the read-failure message appears, so no further tick can fire while it is up.
    messages.onMessage = [&] { timerRanDuringMessage = window->timer->isActive(); };
    QDeadlineTimer deadline(2000);
    // Events are served in 10 ms steps for up to 2 s until the second message arrives. The extra
    // 200 ms, four timer periods, would catch a third message or a tick that slipped through.
    while (messages.texts.size() < 2 && !deadline.hasExpired())
        QTest::qWait(10);
    QTest::qWait(200);
    EXPECT_EQ(messages.texts, (QStringList{jogtesting::openFailed, jogtesting::readFailed}));
    EXPECT_FALSE(timerRanDuringMessage);
    EXPECT_FALSE(window->timer->isActive());
    // The failed poll changes nothing visible. Labels, gauge and indicators keep their initial
    // state.
    EXPECT_EQ(testsupport::component<QLabel>(window.get(), "label1")->text(), "xxxxxxxx");
    EXPECT_EQ(testsupport::component<QLabel>(window.get(), "labelRotation")->text(), "+0");
    EXPECT_EQ(testsupport::component<gui::Gauge>(window.get(), "cGaugeJog")->progress(), 50);
    for (int i : {0, 12, 16, 32, 41})
        EXPECT_FALSE(isWhite(window->indicators[i])) << i;
}

// name becomes the test suffix, args go to the constructor, and devicePath is the expected result.
struct PathCase {
    const char* name;
    std::vector<std::string> args;
    const char* devicePath;
};

// gtest prints the parameter in failure messages. This prints the case name instead of the
// struct's raw bytes.
void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

class DevicePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(DevicePath, FromTheFirstArgumentIntoTheCaption)
{
    // Each case needs its own no-board environment and message capture, declared before the
    // window, so that the one open failure is recorded.
    jogtesting::NoBoard noBoard;
    jogtesting::Messages messages;
    TformJog window(GetParam().args);
    const std::string path = GetParam().devicePath;
    EXPECT_EQ(window.devicePath, path);
    EXPECT_EQ(window.windowTitle().toStdString(), "Jog Shuttle testprogramma (" + path + ")");
    EXPECT_EQ(messages.texts, QStringList{jogtesting::openFailed});
}

// Only the first argument counts ("extra" uses "3"). An empty first argument falls back to 0 even
// when later ones follow. Any other text, including a leading space, is appended as it stands.
INSTANTIATE_TEST_SUITE_P(JogWindow, DevicePath,
                         ::testing::Values(PathCase{"none", {}, "\\\\.\\ezusb-0"},
                                           PathCase{"empty", {""}, "\\\\.\\ezusb-0"},
                                           PathCase{"two", {"2"}, "\\\\.\\ezusb-2"},
                                           PathCase{"abc", {"abc"}, "\\\\.\\ezusb-abc"},
                                           PathCase{"extra", {"3", "7", "x"}, "\\\\.\\ezusb-3"},
                                           PathCase{"emptyThenMore", {"", "5"}, "\\\\.\\ezusb-0"},
                                           PathCase{"spaced", {" 1"}, "\\\\.\\ezusb- 1"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
