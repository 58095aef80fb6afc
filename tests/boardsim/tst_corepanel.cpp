// The board window's view of the emulated chip: shown only for a board that
// runs firmware, and fed by the chip as it runs, paced to real time.
#include "boardmodel.h"
#include "boardtab.h"
#include "corepanel.h"
#include "jogpanel.h"
#include "keyboardpanel.h"
#include "playerpanel.h"
#include "simwindow.h"
#include "statepanel.h"

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace boardsim;

namespace {

using Bytes = std::vector<uint8_t>;

std::string text(const QLabel* label)
{
    return label->text().toStdString();
}

// OEB = FFh, OUTB = A5h, then SJMP $.
const Bytes portBImage = {
    0x90, 0x7F, 0x9D, // MOV DPTR,#OEB
    0x74, 0xFF,       // MOV A,#0FFh
    0xF0,             // MOVX @DPTR,A
    0x90, 0x7F, 0x97, // MOV DPTR,#OUTB
    0x74, 0xA5,       // MOV A,#0A5h
    0xF0,             // MOVX @DPTR,A
    0x80, 0xFE,       // SJMP $
};

class CorePanelTest : public testing::Test {
protected:
    void makeWindow()
    {
        window = std::make_unique<SimWindow>(std::vector<std::pair<int, BoardModel*>>{{0, &board}},
                                             "/tmp");
        window->show();
        tab = window->boardTab(0);
        ASSERT_NE(tab, nullptr);
    }

    // Lets the window redraw and lay out after the model changed.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    // Turns the event loop until ready() holds or five seconds passed.
    template <typename F> bool waitFor(F ready) { return QTest::qWaitFor(ready, 5000); }

    // A port's pins from bit 7 to bit 0: their levels, and which are outputs.
    std::string levels(int port) const
    {
        std::string s;
        for (int bit = 7; bit >= 0; --bit)
            s += tab->corePanel()->pin(port, bit)->high() ? '1' : '0';
        return s;
    }
    std::string outputs(int port) const
    {
        std::string s;
        for (int bit = 7; bit >= 0; --bit)
            s += tab->corePanel()->pin(port, bit)->output() ? 'o' : 'i';
        return s;
    }

    BoardModel board;
    std::unique_ptr<SimWindow> window;
    BoardTab* tab = nullptr;
};

TEST_F(CorePanelTest, AbsentForTheBuiltInBoard)
{
    makeWindow();
    EXPECT_EQ(tab->corePanel(), nullptr);
    EXPECT_TRUE(window->findChildren<CorePanel*>().isEmpty());
}

TEST_F(CorePanelTest, BareChipIsHeldWithItsPinsAtReset)
{
    board.useCore({}, "");
    makeWindow();
    CorePanel* core = tab->corePanel();
    ASSERT_NE(core, nullptr);
    EXPECT_TRUE(core->isVisibleTo(window.get()));
    EXPECT_EQ(core->title().toStdString(), "EZ-USB-chip");
    EXPECT_EQ(text(core->runLabel()), "in reset gehouden");
    EXPECT_EQ(text(core->imageLabel()), "geen");
    EXPECT_EQ(text(core->rateLabel()), "0 instructies/s");
    // No frame has run yet: the host has not seen the device.
    EXPECT_EQ(text(core->usbLabel()), "niet aangesloten");
    // Every pin an input, pulled high; nothing latched.
    for (int port = 0; port < CorePanel::PORTS; ++port) {
        SCOPED_TRACE(port);
        EXPECT_EQ(levels(port), "11111111");
        EXPECT_EQ(outputs(port), "iiiiiiii");
    }
    EXPECT_EQ(core->portLabel(2)->toolTip().toStdString(),
              "OUTC 00, OEC 00, PINSC FF, PORTCCFG 00");
    EXPECT_EQ(core->pin(2, 6)->toolTip().toStdString(),
              "PC6: ingang, hoog\nOUTC 00, OEC 00, PINSC FF, PORTCCFG 00");

    // A held chip's USB core still answers the host's enumeration.
    EXPECT_TRUE(waitFor([&] { return core->usbLabel()->text() == "geconfigureerd"; }))
        << core->usbLabel()->text().toStdString();
    EXPECT_EQ(text(core->runLabel()), "in reset gehouden");
}

TEST_F(CorePanelTest, RunningImageShowsItsNameRateAndPins)
{
    board.useCore(portBImage, "proef.bix");
    makeWindow();
    CorePanel* core = tab->corePanel();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(text(core->runLabel()), "loopt");
    EXPECT_EQ(text(core->imageLabel()), "proef.bix");
    settle();
    const QPoint pinsAt = core->pin(0, 7)->mapTo(core, QPoint(0, 0));
    // The rate is taken over a second of the chip's time; the USB core
    // enumerates meanwhile.
    EXPECT_TRUE(waitFor([&] { return core->rateLabel()->text() != "0 instructies/s"; }));
    // Nearly all of it SJMP $, three machine cycles at 6 million a second.
    EXPECT_EQ(text(core->rateLabel()), "2,0 miljoen instructies/s");
    settle();
    EXPECT_EQ(core->pin(0, 7)->mapTo(core, QPoint(0, 0)), pinsAt) << "the pins moved";
    EXPECT_EQ(text(core->usbLabel()), "geconfigureerd");
    EXPECT_EQ(levels(1), "10100101");
    EXPECT_EQ(outputs(1), "oooooooo");
    EXPECT_EQ(core->portLabel(1)->toolTip().toStdString(),
              "OUTB A5, OEB FF, PINSB A5, PORTBCFG 00");
    EXPECT_EQ(core->pin(1, 1)->toolTip().toStdString(),
              "PB1: uitgang, laag\nOUTB A5, OEB FF, PINSB A5, PORTBCFG 00");
    for (int port : {0, 2}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(levels(port), "11111111");
        EXPECT_EQ(outputs(port), "iiiiiiii");
    }

    // Unplugged, the chip has no power.
    board.unplug();
    settle();
    EXPECT_EQ(text(core->runLabel()), "uit (losgekoppeld)");
    EXPECT_EQ(text(core->usbLabel()), "niet aangesloten");
    EXPECT_EQ(text(core->rateLabel()), "0 instructies/s");
}

TEST_F(CorePanelTest, LongImageNameIsCutWithTheWholeNameInTheTooltip)
{
    board.useCore(portBImage, "firmware-voor-het-spelerbord.bix");
    makeWindow();
    EXPECT_EQ(text(tab->corePanel()->imageLabel()), "firmware-voor-het-s\u2026");
    EXPECT_EQ(tab->corePanel()->imageLabel()->toolTip().toStdString(),
              "firmware-voor-het-spelerbord.bix");
}

// A board switched to the chip while its window is open gets the panel: below
// the jog unit in two columns, leaving the other panels where they were, below
// the board's state in one; and the window still fits a laptop screen.
TEST_F(CorePanelTest, StandsBelowTheJogUnitOrTheState)
{
    makeWindow();
    // Tall enough that the panels need no scroll bar, with the chip or without.
    auto arrangeAt = [&](int width) {
        window->resize(width, 1000);
        settle();
        return tab->columns();
    };
    ASSERT_EQ(arrangeAt(1360), 2);
    const QSize before = window->minimumSizeHint();
    const QSize fullBefore = tab->fullSize();
    // The state panel grows by the image's lines; it stays where it was.
    const std::vector<QWidget*> others = {tab->playerPanel(), tab->keyboardPanel(),
                                          tab->jogPanel()};
    const QRect state = tab->statePanel()->geometry();
    std::vector<QRect> places;
    for (QWidget* w : others)
        places.push_back(w->geometry());

    board.useCore(portBImage, "proef.bix");
    settle();
    CorePanel* core = tab->corePanel();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(tab->columns(), 2);
    const QSize minimum = window->minimumSizeHint();
    EXPECT_LE(minimum.width(), 1366 - 200);
    EXPECT_LE(minimum.height(), 768 - 200);
    EXPECT_LE(minimum.height(), before.height() + 20);
    // Beside the left column, which is about as tall as the jog unit, the
    // panel adds its own height and no more; no width at all.
    EXPECT_LE(tab->fullSize().height(), fullBefore.height() + core->sizeHint().height() + 10);
    EXPECT_EQ(tab->fullSize().width(), fullBefore.width());
    EXPECT_LE(core->sizeHint().height(), 150);

    // Directly below: no gap beyond the layout's spacing.
    auto under = [](QWidget* upper, QWidget* lower) {
        const int bottom = upper->y() + upper->height();
        return lower->x() == upper->x() && lower->y() >= bottom && lower->y() <= bottom + 10;
    };
    EXPECT_TRUE(under(tab->jogPanel(), core));
    for (size_t i = 0; i < others.size(); ++i)
        EXPECT_EQ(others[i]->geometry(), places[i]) << others[i]->metaObject()->className();
    EXPECT_EQ(tab->statePanel()->pos(), state.topLeft());
    EXPECT_EQ(tab->statePanel()->width(), state.width());
    ASSERT_EQ(arrangeAt(840), 1);
    EXPECT_TRUE(under(tab->statePanel(), core));
    ASSERT_EQ(arrangeAt(1360), 2);
    EXPECT_TRUE(under(tab->jogPanel(), core));
}

// An output is filled with its level's colour up to the outline; an input
// keeps a white ring inside the outline around a mark of that colour.
struct PinCase {
    bool high, output;
};

void PrintTo(const PinCase& c, std::ostream* os)
{
    *os << (c.output ? "output " : "input ") << (c.high ? "high" : "low");
}

class PinBoxDrawing : public testing::TestWithParam<PinCase> {};

TEST_P(PinBoxDrawing, FilledWhenDrivenMarkedWhenRead)
{
    PinBox box;
    box.setState(GetParam().high, GetParam().output);
    const QImage image = box.grab().toImage();
    ASSERT_FALSE(image.isNull());
    // As #rrggbb, to read in a failure.
    const std::string level = GetParam().high ? "#00c000" : "#505050";
    auto at = [&](int x, int y) { return image.pixelColor(x, y).name().toStdString(); };
    const int w = image.width(), h = image.height();
    EXPECT_EQ(at(0, h / 2), "#000000") << "outline";
    EXPECT_EQ(at(w / 2, h / 2), level) << "centre";
    EXPECT_EQ(at(1, h / 2), GetParam().output ? level : "#ffffff") << "inside the outline";
}

INSTANTIATE_TEST_SUITE_P(States, PinBoxDrawing,
                         testing::Values(PinCase{true, true}, PinCase{false, true},
                                         PinCase{true, false}, PinCase{false, false}));

struct RateCase {
    double perSecond;
    const char* text;
};

void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << c.perSecond << "/s";
}

class CorePanelRate : public testing::TestWithParam<RateCase> {};

TEST_P(CorePanelRate, DutchNumbers)
{
    EXPECT_EQ(CorePanel::rateText(GetParam().perSecond).toStdString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Rates, CorePanelRate,
                         testing::Values(RateCase{0, "0 instructies/s"},
                                         RateCase{12345.4, "12.345 instructies/s"},
                                         RateCase{999999.6, "1,0 miljoen instructies/s"},
                                         RateCase{5'249'000, "5,2 miljoen instructies/s"},
                                         RateCase{12'000'000, "12,0 miljoen instructies/s"}));

} // namespace

// The chip's faults show in the panel: none for an image that keeps to the
// chip, the count and the latest for one that does not.
TEST_F(CorePanelTest, ChipFaultsShowTheirCountAndTheLatest)
{
    const Bytes storeAboveRam = {0x90, 0x1B, 0x40, 0xF0, 0x80, 0xFE}; // MOVX to 1B40h; SJMP $
    board.useCore(storeAboveRam, "fout.bix");
    makeWindow();
    CorePanel* core = tab->corePanel();
    ASSERT_NE(core, nullptr);
    EXPECT_TRUE(waitFor([&] { return core->faultsLabel()->text() != "geen"; }));
    EXPECT_EQ(text(core->faultsLabel()), "1, laatste: reserved-memory op 1B40h");
    EXPECT_EQ(core->faultsLabel()->toolTip().toStdString().rfind("pc 0003h, cyclus ", 0), 0u)
        << core->faultsLabel()->toolTip().toStdString();
}

TEST_F(CorePanelTest, AnImageThatKeepsToTheChipShowsNoFaults)
{
    board.useCore(portBImage, "proef.bix");
    makeWindow();
    CorePanel* core = tab->corePanel();
    ASSERT_NE(core, nullptr);
    settle();
    EXPECT_EQ(text(core->faultsLabel()), "geen");
}
