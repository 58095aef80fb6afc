#include "unitplayer.h"
#include "ui_unitplayer.h"

#include "application.h"
#include "boardmessages.h"
#include "boardtext.h"
#include "firmwarecommand.h"
#include "message.h"
#include "opendialog.h"
#include "playlistfile.h"
#include "playlistplace.h"
#include "scancodes.h"
#include "timer.h"
#include "unitaudioplayer.h"
#include "unitthreadkeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

TformPlayer* formPlayer = nullptr;

namespace {

constexpr int PathRole = Qt::UserRole;

// Panels of statusBarStatus.
constexpr int TrackNamePanel = 0;
constexpr int PlayTimePanel = 1;
constexpr int KeyEventPanel = 2;

QString hexByte(uint8_t b)
{
    return QString::asprintf("%02X", b);
}

} // namespace

TformPlayer::TformPlayer(const std::vector<std::string>& arguments, QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TformPlayer>()), arguments_(arguments)
{
    if (!formPlayer)
        formPlayer = this;
    ui->setupUi(this);
    gui::setFixedWindow(this, {482, 302});

    openDialogToevoegen = new gui::OpenDialog(this);
    openDialogToevoegen->defaultExt = "mp3";
    openDialogToevoegen->filter = "MP3 bestanden (*.mp3)|*.mp3";
    openDialogToevoegen->options = gui::OpenDialog::HideReadOnly | gui::OpenDialog::EnableSizing;
    timerPosition = new gui::Timer(this, 900, false);
    timerPlaying = new gui::Timer(this, 100, false);
    timerActivity = new gui::Timer(this, 100, false);
    openDialogFirmware = new gui::OpenDialog(this);
    openDialogFirmware->defaultExt = "bix";
    openDialogFirmware->filter = "Binaire firmware bestanden (*.bix)|*.bix";
    openDialogFirmware->options = gui::OpenDialog::HideReadOnly | gui::OpenDialog::PathMustExist |
                                  gui::OpenDialog::FileMustExist | gui::OpenDialog::EnableSizing;

    connect(ui->buttonTrackAdd, &QPushButton::clicked, this, &TformPlayer::buttonTrackAddClick);
    connect(ui->buttonTrackRemove, &QPushButton::clicked, this,
            &TformPlayer::buttonTrackRemoveClick);
    connect(ui->buttonTrackMoveUp, &QPushButton::clicked, this,
            &TformPlayer::buttonTrackMoveUpClick);
    connect(ui->buttonTrackMoveDown, &QPushButton::clicked, this,
            &TformPlayer::buttonTrackMoveDownClick);
    connect(ui->buttonPlay, &QPushButton::clicked, this, &TformPlayer::buttonPlayClick);
    connect(ui->buttonFirmware, &QPushButton::clicked, this, &TformPlayer::buttonFirmwareClick);
    connect(timerPosition, &QTimer::timeout, this, &TformPlayer::timerPositionTimer);
    connect(timerPlaying, &QTimer::timeout, this, &TformPlayer::timerPlayingTimer);
    connect(timerActivity, &QTimer::timeout, this, &TformPlayer::timerActivityTimer);

    FormCreate();
}

TformPlayer::~TformPlayer()
{
    FormDestroy();
    if (formPlayer == this)
        formPlayer = nullptr;
}

void TformPlayer::FormCreate()
{
    // The board number is used byte for byte, as the process got it.
    const std::string boardNumber = arguments_.size() > 1 ? arguments_[1] : std::string();
    devicePath = "\\\\.\\ezusb-" + (boardNumber.empty() ? std::string("0") : boardNumber);
    setWindowTitle(windowTitle() + " (" + QString::fromLocal8Bit(devicePath) + ")");

    device = INVALID_HANDLE_VALUE;
    ledPattern = 1;
    keyDataLength = 0;
    keyDataCapacity = 64;
    keyData = static_cast<uint8_t*>(std::malloc(size_t(keyDataCapacity)));

    const QString programFile =
        arguments_.empty() ? QString() : QFile::decodeName(arguments_[0].c_str());
    // Beside the program, or in the user's data folder where the program's
    // folder cannot be written (an installed program).
    const playlist::Place place =
        playlist::placeOf(QFile::encodeName(QFileInfo(programFile).absolutePath()).toStdString(),
                          std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    playlistPath = place.path;
    playlistSeed_ = place.seed;
    playlistSaveable_ = place.saveable;
    loadPlaylist();
    // Said now, while the user can still keep the changes elsewhere, and not
    // again at the end.
    if (!playlistSaveable_)
        gui::showMessage("De afspeellijst kan niet worden bewaard: de map van \"" +
                         QFile::decodeName(playlistPath.c_str()) +
                         "\" is niet beschrijfbaar. Wijzigingen gaan bij het afsluiten verloren.");

    device = openBoard(devicePath.c_str());
    if (device == INVALID_HANDLE_VALUE)
        gui::showMessage("Het openen van de VEK driver is mislukt!");

    audioPlayer =
        std::make_unique<AudioPlayer>(getTrackCount, getTrackPath, showTrackName, showPlaying);
    keyThread = std::make_unique<TThreadKeys>(false, this, devicePath.c_str());
}

void TformPlayer::FormDestroy()
{
    // Ends the read the key thread has pending on its own handle.
    abortBoardRead(device);
    if (keyThread) {
        keyThread->terminate();
        endKeyThread();
        keyThread.reset();
    }
    // Only now: a hand-off served while waiting still wrote into the buffer.
    std::free(keyData);
    keyData = nullptr;
    audioPlayer.reset();
    closeBoard(device);
    device = INVALID_HANDLE_VALUE;
    savePlaylist();
}

void TformPlayer::endKeyThread()
{
    // The abort reaches only a read already pending. The thread may be just
    // about to read, or the window may hold no working handle (a failed reopen
    // after a firmware download, a connection the board dropped): keep
    // aborting, on a handle of the moment if need be. When the board answers
    // none of it for a second, cut the thread's read off at our end.
    const auto giveUpAsking = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!keyThread->waitFor(std::chrono::milliseconds(200))) {
        if (std::chrono::steady_clock::now() >= giveUpAsking) {
            cancelBoardRequests(keyThread->device);
            continue;
        }
        if (device == INVALID_HANDLE_VALUE || !abortBoardRead(device)) {
            BoardHandle h = openBoard(devicePath.c_str());
            abortBoardRead(h);
            closeBoard(h);
        }
    }
}

void TformPlayer::loadPlaylist()
{
    playlist::Entries entries;
    playlist::LoadResult result = playlist::load(playlistPath, entries);
    // The first start with the playlist in the data folder: the file beside
    // the program is where it began. It stays as it is.
    const bool seeded = result == playlist::LoadResult::Missing && !playlistSeed_.empty();
    if (seeded)
        result = playlist::load(playlistSeed_, entries);
    switch (result) {
    case playlist::LoadResult::Missing:
        return;
    case playlist::LoadResult::Unreadable:
        // An unreadable file of its own is kept as it is; the seed is not
        // saved over in any case.
        keepPlaylistFile_ = !seeded;
        gui::showMessage("Lezen van de afspeellijst \"" +
                         QFile::decodeName((seeded ? playlistSeed_ : playlistPath).c_str()) +
                         "\" is mislukt!");
        return;
    case playlist::LoadResult::Loaded:
        break;
    }
    ui->listBoxPlaylist->clear();
    for (const std::string& entry : entries)
        appendEntry(entry);
}

void TformPlayer::savePlaylist()
{
    if (keepPlaylistFile_)
        return;
    playlist::Entries entries;
    entries.reserve(size_t(trackCount()));
    for (int32_t i = 0; i < trackCount(); ++i)
        entries.push_back(trackPath(i));
    const bool saved =
        playlist::makeFoldersFor(playlistPath) && playlist::save(playlistPath, entries);
    // Where nothing could be saved the user was told at the start.
    if (!saved && playlistSaveable_)
        gui::showMessage("Opslaan van de afspeellijst \"" +
                         QFile::decodeName(playlistPath.c_str()) + "\" is mislukt!");
}

int32_t TformPlayer::trackCount() const
{
    return ui->listBoxPlaylist->count();
}

std::string TformPlayer::trackPath(int32_t index) const
{
    QListWidgetItem* item = ui->listBoxPlaylist->item(index);
    return item ? item->data(PathRole).toByteArray().toStdString() : std::string();
}

void TformPlayer::setEntry(int index, const std::string& path)
{
    QListWidgetItem* item = ui->listBoxPlaylist->item(index);
    item->setText(boardtext::fromBytes(path));
    item->setData(PathRole, QByteArray::fromStdString(path));
}

void TformPlayer::appendEntry(const std::string& path)
{
    auto* item = new QListWidgetItem(boardtext::fromBytes(path));
    item->setData(PathRole, QByteArray::fromStdString(path));
    ui->listBoxPlaylist->addItem(item);
}

int TformPlayer::itemIndex() const
{
    // The selected entry, not the list's current row: the list makes its first
    // row current when it gets the focus, and that selects nothing.
    const QList<QListWidgetItem*> selected = ui->listBoxPlaylist->selectedItems();
    return selected.isEmpty() ? -1 : ui->listBoxPlaylist->row(selected.first());
}

void TformPlayer::setItemIndex(int index)
{
    if (index < 0) {
        ui->listBoxPlaylist->clearSelection();
        ui->listBoxPlaylist->setCurrentRow(-1);
    } else {
        ui->listBoxPlaylist->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
    }
}

void TformPlayer::buttonTrackAddClick()
{
    // Before the first add of this run, the folder of the last entry is the
    // one last added from; with none, the user's music.
    if (openDialogToevoegen->initialDir.isEmpty()) {
        const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
        openDialogToevoegen->initialDir =
            trackCount() > 0
                ? QFileInfo(QFile::decodeName(trackPath(trackCount() - 1).c_str())).absolutePath()
            : QFileInfo(music).isDir() ? music
                                       : QDir::homePath();
    }
    if (!openDialogToevoegen->execute())
        return;
    appendEntry(QFile::encodeName(openDialogToevoegen->fileName).toStdString());
}

void TformPlayer::buttonTrackRemoveClick()
{
    const int i = itemIndex();
    if (i < 0)
        return;
    delete ui->listBoxPlaylist->takeItem(i);
    setItemIndex(-1);
}

void TformPlayer::buttonTrackMoveUpClick()
{
    const int i = itemIndex();
    if (i <= 0)
        return;
    const std::string a = trackPath(i - 1);
    const std::string b = trackPath(i);
    setEntry(i - 1, b);
    setEntry(i, a);
    setItemIndex(i - 1);
}

void TformPlayer::buttonTrackMoveDownClick()
{
    const int i = itemIndex();
    if (i < 0 || i >= trackCount() - 1)
        return;
    const std::string a = trackPath(i + 1);
    const std::string b = trackPath(i);
    setEntry(i + 1, b);
    setEntry(i, a);
    setItemIndex(i + 1);
}

void TformPlayer::buttonPlayClick()
{
    audioPlayer->togglePlay();
}

void TformPlayer::buttonFirmwareClick()
{
    ::buttonFirmwareClick({device, devicePath, *openDialogFirmware, *ui->progressBar});
}

void TformPlayer::appendKeyData(const uint8_t* bytes, uint32_t count)
{
    // Room for one whole block behind the bytes still waiting (at most 7), so
    // the buffer never grows past 71 bytes.
    const uint32_t needed = keyDataLength + std::max<uint32_t>(count, 64);
    if (uint32_t(keyDataCapacity) < needed) {
        auto* grown = static_cast<uint8_t*>(std::realloc(keyData, needed));
        if (!grown)
            return; // out of memory: the block is dropped, the waiting bytes stay
        keyData = grown;
        keyDataCapacity = int32_t(needed);
    }
    if (count)
        std::memcpy(keyData + keyDataLength, bytes, count);
    keyDataLength += count;
    decodeKeyData();
}

void TformPlayer::decodeKeyData()
{
    struct Actions : scancode::KeySink {
        TformPlayer& w;
        explicit Actions(TformPlayer& window) : w(window) {}
        void keyEvent(const scancode::KeyEvent& e) override
        {
            using Kind = scancode::KeyEvent::Kind;
            switch (e.kind) {
            case Kind::Make:
                w.showKeyEvent("MAKE " + hexByte(e.code));
                w.makeAction(scancode::scanCodeTable[e.code]);
                w.flashActivity();
                break;
            case Kind::Break:
                w.showKeyEvent("BREAK " + hexByte(e.code));
                break;
            case Kind::ExtendedMake:
                w.showKeyEvent("EXTMAKE " + hexByte(e.code));
                w.extendedAction(scancode::extendedScanCodeTable[e.code]);
                w.flashActivity();
                break;
            case Kind::ExtendedBreak:
                w.showKeyEvent("EXTBREAK " + hexByte(e.code));
                break;
            case Kind::Pause:
                w.showKeyEvent("PAUSE");
                if (e.complete)
                    w.flashActivity();
                break;
            }
        }
    } actions(*this);
    const size_t used = scancode::decode({keyData, keyDataLength}, actions);
    // What is left is the start of a sequence still arriving; it waits for the next block.
    std::memmove(keyData, keyData + used, keyDataLength - used);
    keyDataLength -= uint32_t(used);
}

void TformPlayer::makeAction(uint8_t value)
{
    if (value == board::key::Backspace) {
        setTypedText(typedText().chopped(typedText().isEmpty() ? 0 : 1));
    } else if (value >= board::key::F1 && value <= board::key::F12) {
        audioPlayer->selectTrack(value - board::key::F1);
    } else {
        // A value of 0 adds nothing, but the text still goes to the display again.
        setTypedText(value ? typedText() + QChar(value) : typedText());
    }
}

void TformPlayer::extendedAction(uint8_t value)
{
    switch (value) {
    case board::key::PageDown:
        audioPlayer->nextTrack();
        break;
    case board::key::PageUp:
        audioPlayer->previousTrack();
        break;
    case board::key::End:
        audioPlayer->selectTrack(trackCount() - 1);
        break;
    case board::key::Home:
        audioPlayer->selectTrack(0);
        break;
    case board::key::Delete:
        setTypedText(QString());
        break;
    case board::key::PlayPause:
        audioPlayer->togglePlay();
        break;
    default:
        break;
    }
}

void TformPlayer::showKeyEvent(const QString& text)
{
    ui->statusBarStatus->setPanelText(KeyEventPanel, text);
}

QString TformPlayer::typedText() const
{
    return ui->labelKeys->text();
}

void TformPlayer::setTypedText(const QString& text)
{
    ui->labelKeys->setText(text);
    sendDisplay(board::DisplayField::TypedText, ui->labelKeys->text());
}

void TformPlayer::sendDisplay(board::DisplayField field, const QString& content)
{
    writeBoardText(device, board::displayMessage(field, boardtext::toLatin1(content)).c_str());
}

void TformPlayer::flashActivity()
{
    setBoardLeds(device, board::ledsAllOn);
    timerActivity->setEnabled(true);
}

void TformPlayer::timerPositionTimer()
{
    const QString text = boardtext::playTime(audioPlayer->positionSeconds());
    sendDisplay(board::DisplayField::PlayTime, text);
    ui->statusBarStatus->setPanelText(PlayTimePanel, text);
}

void TformPlayer::timerPlayingTimer()
{
    if (timerActivity->enabled())
        return;
    // A single lit LED runs from bit 7 down to bit 0 and starts again.
    ledPattern = ledPattern <= 1 ? 0x80 : ledPattern >> 1;
    setBoardLeds(device, uint8_t(ledPattern));
}

void TformPlayer::timerActivityTimer()
{
    timerActivity->setEnabled(false);
    setBoardLeds(device, board::ledsOff);
}

int32_t getTrackCount()
{
    return formPlayer->trackCount();
}

std::string getTrackPath(int32_t index)
{
    return formPlayer->trackPath(index);
}

void showTrackName(const std::string& name)
{
    const QString text = boardtext::fromBytes(name);
    formPlayer->ui->statusBarStatus->setPanelText(TrackNamePanel, text);
    formPlayer->sendDisplay(board::DisplayField::TrackName, text);
    // A named track that is not playing did not open: its time reads "--:--"
    // at once rather than the last track's time.
    if (!name.empty() && !formPlayer->timerPosition->enabled())
        formPlayer->timerPositionTimer();
}

void showPlaying(bool playing)
{
    formPlayer->timerPosition->setEnabled(playing);
    formPlayer->timerPlaying->setEnabled(playing);
    if (!playing)
        setBoardLeds(formPlayer->device, board::ledsOff);
}
