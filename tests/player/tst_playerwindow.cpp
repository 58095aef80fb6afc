/*
 * Checks the player's main window by driving its widgets and click handlers. Each test builds
 * NoBoard, Answers and ProgramFolder in that order, then opens the window through the folder.
 * Answers feeds the queued file choices to the Add dialog, and records the messages shown and the
 * folders the dialog opened in, which the tests read afterwards. The playlist file in the folder
 * is written before open() to decide what the window loads. Destroying the window ends each scene.
 */
#include "component.h"
#include "playertesting.h"
#include "statusbar.h"
#include "timer.h"

#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include "printrows.h"
#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

using playertest::Answers;
using playertest::NoBoard;
using playertest::ProgramFolder;

using testsupport::PrintTo;

namespace {

// One expected widget: its object name, a class name checked with inherits(), and its caption as
// captionOf reports it.
struct LayoutCase {
    const char* name;
    const char* className;
    const char* caption;
};

// Tries button text, then group box title, then label text. Any other widget gives an empty
// string, so the list, progress bar and status bar rows expect "".
QString captionOf(QWidget* w)
{
    if (auto* b = qobject_cast<QPushButton*>(w))
        return b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    return {};
}

} // namespace

TEST(PlayerWindow, LayoutMatchesTheDesign)
{
    NoBoard board;
    Answers answers;
    ProgramFolder folder;
    auto window = folder.open();
    // The labels and the list expect "". The list and progress bar have no caption, and the key
    // label starts with empty text. The "&" marks the mnemonic letter and is part of the expected
    // text.
    const LayoutCase cases[] = {
        {"labelKeys", "QLabel", ""},
        {"groupBoxPlaylist", "QGroupBox", "Afspeellijst"},
        {"listBoxPlaylist", "QListWidget", ""},
        {"buttonTrackAdd", "QPushButton", "&Toevoegen"},
        {"buttonTrackRemove", "QPushButton", "&Verwijderen"},
        {"buttonTrackMoveUp", "QPushButton", "Om&hoog"},
        {"buttonTrackMoveDown", "QPushButton", "Om&laag"},
        {"progressBar", "QProgressBar", ""},
        {"buttonPlay", "QPushButton", "Afspelen"},
        {"statusBarStatus", "gui::StatusBar", ""},
        {"buttonFirmware", "QPushButton", "Firmware download"},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // findChild searches the whole tree by object name, so it also finds widgets nested inside
        // the group box.
        auto* w = window->findChild<QWidget*>(c.name);
        // ASSERT ends the test here, because every line after it dereferences w.
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->inherits(c.className));
        EXPECT_EQ(captionOf(w), QString::fromUtf8(c.caption));
        // Whole inside what holds it, and clear of its neighbours.
        EXPECT_TRUE(w->parentWidget()->rect().contains(w->geometry())) << c.name;
        for (const LayoutCase& other : cases) {
            auto* o = window->findChild<QWidget*>(other.name);
            // Only siblings are compared. The list lies inside the group box, so comparing it with
            // the box would always show an overlap.
            if (o != w && o->parentWidget() == w->parentWidget()) {
                EXPECT_FALSE(w->geometry().intersects(o->geometry()))
                    << c.name << " " << other.name;
            }
        }
    }
    EXPECT_EQ(testsupport::component<QListWidget>(window.get(), "listBoxPlaylist")->parentWidget(),
              testsupport::component<QGroupBox>(window.get(), "groupBoxPlaylist"));
    EXPECT_EQ(testsupport::component<QListWidget>(window.get(), "listBoxPlaylist")->selectionMode(),
              QAbstractItemView::SingleSelection);
    EXPECT_TRUE(testsupport::component<QLabel>(window.get(), "labelKeys")->wordWrap());
    EXPECT_EQ(testsupport::component<QProgressBar>(window.get(), "progressBar")->minimum(), 0);
    EXPECT_EQ(testsupport::component<QProgressBar>(window.get(), "progressBar")->maximum(), 100);

    auto* status = testsupport::component<gui::StatusBar>(window.get(), "statusBarStatus");
    // ASSERT first, because the next three lines index panels 0 to 2.
    ASSERT_EQ(status->panelCount(), 3);
    EXPECT_EQ(status->panelWidth(0), 300);
    EXPECT_EQ(status->panelWidth(1), 60);
    EXPECT_EQ(status->panelWidth(2), 50);

    // Tab order: list, Add, Remove, Up, Down, Play, Firmware.
    QWidget* order[] = {testsupport::component<QListWidget>(window.get(), "listBoxPlaylist"),
                        testsupport::component<QPushButton>(window.get(), "buttonTrackAdd"),
                        testsupport::component<QPushButton>(window.get(), "buttonTrackRemove"),
                        testsupport::component<QPushButton>(window.get(), "buttonTrackMoveUp"),
                        testsupport::component<QPushButton>(window.get(), "buttonTrackMoveDown"),
                        testsupport::component<QPushButton>(window.get(), "buttonPlay"),
                        testsupport::component<QPushButton>(window.get(), "buttonFirmware")};
    // Walks the focus chain from the list and keeps only the seven widgets above, in the order
    // they are reached, until all seven are collected. Other focusable widgets in between are
    // skipped. std::equal then requires that visiting order to match the array.
    std::vector<QWidget*> chain;
    for (QWidget* w = order[0]; chain.size() < std::size(order); w = w->nextInFocusChain())
        if (std::find(std::begin(order), std::end(order), w) != std::end(order))
            chain.push_back(w);
    EXPECT_TRUE(std::equal(chain.begin(), chain.end(), std::begin(order)));

    // All three timers come out of construction stopped. Something else must enable them.
    EXPECT_EQ(window->timerPosition->interval(), 900);
    EXPECT_EQ(window->timerPlaying->interval(), 100);
    EXPECT_EQ(window->timerActivity->interval(), 100);
    EXPECT_FALSE(window->timerPosition->enabled());
    EXPECT_FALSE(window->timerPlaying->enabled());
    EXPECT_FALSE(window->timerActivity->enabled());
    // The filter takes the form "description|pattern". Add accepts a name that does not exist yet.
    // Firmware needs both the file and its path to exist.
    EXPECT_EQ(window->openDialogToevoegen->defaultExt, "mp3");
    EXPECT_EQ(window->openDialogToevoegen->filter, "MP3 bestanden (*.mp3)|*.mp3");
    EXPECT_FALSE(window->openDialogToevoegen->options & gui::OpenDialog::FileMustExist);
    EXPECT_EQ(window->openDialogFirmware->defaultExt, "bix");
    EXPECT_EQ(window->openDialogFirmware->filter, "Binaire firmware bestanden (*.bix)|*.bix");
    EXPECT_TRUE(window->openDialogFirmware->options & gui::OpenDialog::FileMustExist);
    EXPECT_TRUE(window->openDialogFirmware->options & gui::OpenDialog::PathMustExist);

    // Shown first, because isVisible() is false for every child of a hidden window. The Firmware
    // button must stay hidden even after show().
    window->show();
    EXPECT_FALSE(testsupport::component<QPushButton>(window.get(), "buttonFirmware")->isVisible());
    EXPECT_EQ(window->size(), QSize(482, 302));
    // Equal minimum and maximum size, together with no maximize button, fix the window at 482 by
    // 302.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
}

// One command line and the device path the window must build from it.
struct ArgumentCase {
    std::vector<std::string> arguments;
    const char* devicePath;
};
// Prints the device path, so a failing parameter is named by its expected path.
void PrintTo(const ArgumentCase& c, std::ostream* os)
{
    *os << c.devicePath;
}

class DevicePathFromArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(DevicePathFromArguments, BuildsPathAndCaption)
{
    NoBoard board;
    Answers answers;
    ProgramFolder folder;
    auto window = folder.open(GetParam().arguments);
    EXPECT_EQ(window->devicePath, GetParam().devicePath);
    // The title ends with the device path in parentheses.
    EXPECT_EQ(window->windowTitle(), QString("ORLU: Orlu Keyboard Jukebox (%1)")
                                         .arg(QString::fromStdString(GetParam().devicePath)));
}

// The first argument is appended to the fixed prefix. No arguments, or an empty first argument,
// give the suffix "0". {"3", "7", "x"} gives "-3", so any later arguments are ignored. "abc" is
// kept as it is, with no check for digits.
INSTANTIATE_TEST_SUITE_P(Cases, DevicePathFromArguments,
                         ::testing::Values(ArgumentCase{{}, "\\\\.\\ezusb-0"},
                                           ArgumentCase{{""}, "\\\\.\\ezusb-0"},
                                           ArgumentCase{{"2"}, "\\\\.\\ezusb-2"},
                                           ArgumentCase{{"abc"}, "\\\\.\\ezusb-abc"},
                                           ArgumentCase{{"3", "7", "x"}, "\\\\.\\ezusb-3"}));

TEST(PlayerWindow, AbsentBoardGivesOneMessageAndAWorkingWindow)
{
    NoBoard board;
    Answers answers;
    ProgramFolder folder;
    auto window = folder.open();
    // Exactly one message at open: the driver failure. The device handle is left invalid.
    EXPECT_EQ(answers.messages, QStringList{"Het openen van de VEK driver is mislukt!"});
    EXPECT_EQ(window->device, INVALID_HANDLE_VALUE);
    // The playlist still works without a board: one queued choice and one Add click give one
    // track.
    answers.files.push_back(QString("/music/a.mp3"));
    testsupport::component<QPushButton>(window.get(), "buttonTrackAdd")->click();
    EXPECT_EQ(window->trackCount(), 1);
}

// The four buttons: (entries, selection, button) -> (entries, selection).
struct EditCase {
    // Case label, used as the test name through the lambda at the end of the instantiation.
    const char* name;
    std::vector<std::string> entries;
    // Row selected before the button runs; -1 means no selection.
    int selection;
    // Handler called directly through the member pointer, with no click event.
    void (TformPlayer::*button)();
    std::vector<std::string> expected;
    int expectedSelection;
};

class PlaylistButtons : public ::testing::TestWithParam<EditCase> {};

TEST_P(PlaylistButtons, EditAsDesigned)
{
    NoBoard board;
    Answers answers;
    ProgramFolder folder;
    {
        playertest::ProgramFolder* f = &folder;
        QFile file(f->playlistFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Written before open(), with CRLF after each entry, so the window loads exactly these
        // entries.
        for (const std::string& e : GetParam().entries)
            file.write(QByteArray::fromStdString(e + "\r\n"));
    }
    auto window = folder.open();
    ASSERT_EQ(window->trackCount(), int(GetParam().entries.size()));
    // A freshly loaded list has no selection. setItemIndex then sets the case's selection.
    EXPECT_EQ(window->itemIndex(), -1);
    window->setItemIndex(GetParam().selection);
    (window.get()->*GetParam().button)();
    std::vector<std::string> after;
    for (int i = 0; i < window->trackCount(); ++i)
        after.push_back(window->trackPath(i));
    EXPECT_EQ(after, GetParam().expected);
    EXPECT_EQ(window->itemIndex(), GetParam().expectedSelection);
}

using E = std::vector<std::string>;
// UpThird: {one, two, three} with row 2 selected. Moving up swaps rows 1 and 2 and the selection
// follows to 1. Moves at the top, at the bottom, on a single entry or with no selection change
// nothing. Remove drops the selected row and leaves no selection. UpKeepsBytes shows that entries
// move as raw bytes and are not re-encoded.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaylistButtons,
    ::testing::Values(
        EditCase{"UpThird", E{"one", "two", "three"}, 2, &TformPlayer::buttonTrackMoveUpClick,
                 E{"one", "three", "two"}, 1},
        EditCase{"DownSecond", E{"one", "three", "two"}, 1, &TformPlayer::buttonTrackMoveDownClick,
                 E{"one", "two", "three"}, 2},
        EditCase{"UpFirst", E{"one", "two"}, 0, &TformPlayer::buttonTrackMoveUpClick,
                 E{"one", "two"}, 0},
        EditCase{"UpNoSelection", E{"one", "two"}, -1, &TformPlayer::buttonTrackMoveUpClick,
                 E{"one", "two"}, -1},
        EditCase{"DownLast", E{"one", "two"}, 1, &TformPlayer::buttonTrackMoveDownClick,
                 E{"one", "two"}, 1},
        EditCase{"DownNoSelection", E{"one", "two"}, -1, &TformPlayer::buttonTrackMoveDownClick,
                 E{"one", "two"}, -1},
        EditCase{"UpOnlyEntry", E{"one"}, 0, &TformPlayer::buttonTrackMoveUpClick, E{"one"}, 0},
        EditCase{"DownOnlyEntry", E{"one"}, 0, &TformPlayer::buttonTrackMoveDownClick, E{"one"}, 0},
        EditCase{"RemoveMiddle", E{"one", "two", "three"}, 1, &TformPlayer::buttonTrackRemoveClick,
                 E{"one", "three"}, -1},
        EditCase{"RemoveNoSelection", E{"one", "two"}, -1, &TformPlayer::buttonTrackRemoveClick,
                 E{"one", "two"}, -1},
        EditCase{"UpKeepsBytes", E{"a\xE9.mp3", "b\xC3\xA9.mp3"}, 1,
                 &TformPlayer::buttonTrackMoveUpClick, E{"b\xC3\xA9.mp3", "a\xE9.mp3"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlayerWindow, AddAppendsTheChosenPathAndCancelChangesNothing)
{
    NoBoard board;
    Answers answers;
    ProgramFolder folder;
    auto window = folder.open();
    // Three clicks use the three answers in order. nullopt is a cancelled dialog and adds nothing.
    // The repeated path is added a second time, so duplicates are allowed.
    answers.files = {QString("/music/a.mp3"), std::nullopt, QString("/music/a.mp3")};
    window->setItemIndex(-1);
    for (int i = 0; i < 3; ++i)
        testsupport::component<QPushButton>(window.get(), "buttonTrackAdd")->click();
    ASSERT_EQ(window->trackCount(), 2);
    EXPECT_EQ(window->trackPath(0), "/music/a.mp3");
    EXPECT_EQ(window->trackPath(1), "/music/a.mp3");
    // Adding does not select the new row.
    EXPECT_EQ(window->itemIndex(), -1);
    // The free getters must report the same list as the window.
    EXPECT_EQ(getTrackCount(), 2);
    EXPECT_EQ(getTrackPath(1), "/music/a.mp3");
}

TEST(PlayerWindow, FocusingTheListSelectsNothing)
{
    NoBoard board;
    Answers answers;
    ProgramFolder folder;
    auto window = folder.open();
    answers.files = {QString("/m/a.mp3"), QString("/m/b.mp3")};
    window->buttonTrackAddClick();
    window->buttonTrackAddClick();
    window->show();
    // The window must be active before setFocus() has any effect. processEvents() then delivers
    // the focus event.
    QApplication::setActiveWindow(window.get());
    testsupport::component<QListWidget>(window.get(), "listBoxPlaylist")->setFocus();
    QApplication::processEvents();
    // The list makes its first row current on focus; that is no selection.
    ASSERT_EQ(testsupport::component<QListWidget>(window.get(), "listBoxPlaylist")->currentRow(),
              0);
    // The current row is 0, but there is no selection, so Remove must leave both tracks.
    testsupport::component<QPushButton>(window.get(), "buttonTrackRemove")->click();
    EXPECT_EQ(window->trackCount(), 2);
    EXPECT_EQ(window->itemIndex(), -1);
}

// The Add dialog opens where the user last added from: the folder of the
// last entry at first, then the folder of the last choice.
TEST(PlayerWindow, AddDialogOpensInTheLastFolder)
{
    NoBoard board;
    Answers answers;
    ProgramFolder folder;
    {
        QFile f(folder.playlistFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Two entries in different folders. The first dialog must open in the folder of the last
        // entry, /m/late.
        f.write("/m/early/a.mp3\r\n/m/late/b.mp3\r\n");
    }
    auto window = folder.open();
    answers.files = {QString("/m/other/c.mp3"), std::nullopt};
    window->buttonTrackAddClick();
    // The second dialog opens in /m/other, the folder of the first choice. It is recorded even
    // though this dialog is cancelled.
    window->buttonTrackAddClick();
    EXPECT_EQ(answers.dialogFolders, (QStringList{"/m/late", "/m/other"}));
}
