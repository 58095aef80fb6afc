#include "firmwarecommand.h"

#include "boardreturn.h"
#include "cursor.h"
#include "message.h"
#include "opendialog.h"
#include "quitsignals.h"

#include <QCoreApplication>
#include <QFile>
#include <QProgressBar>
#include <QThread>

namespace {
// Only the GUI thread runs the command; tests set the wait between runs.
std::chrono::milliseconds restartWait = defaultFirmwareRestartWait;
} // namespace

void setFirmwareRestartWait(std::chrono::milliseconds wait)
{
    restartWait = wait;
}

std::chrono::milliseconds firmwareRestartWait()
{
    return restartWait;
}

void buttonFirmwareClick(FirmwareCommandTarget window)
{
    if (!window.openDialogFirmware.execute())
        return;
    gui::setScreenCursor(gui::Cursor::HourGlass);
    const QString fileName = window.openDialogFirmware.fileName;
    // Where the board is, to know it again when its firmware enumerates anew.
    const std::optional<device::UsbBoardInfo> before = device::usbBoardOf(window.device);
    if (downloadFirmware(window.device, QFile::encodeName(fileName).constData())) {
        const auto released = std::chrono::steady_clock::now();
        closeBoard(window.device);
        window.device = INVALID_HANDLE_VALUE;
        // The board's USB re-enumeration after the restart takes a few seconds.
        // A quit ends the wait: the window closes without a board.
        const auto step = restartWait / 100;
        for (int i = 0; i < 100 && !gui::quitRequested(); ++i) {
            QThread::msleep(static_cast<unsigned long>(step.count()));
            window.progressBar.setValue(i);
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        if (gui::quitRequested()) {
            gui::setScreenCursor(gui::Cursor::Default);
            return;
        }
        // Not simply the device path: a board still on its way off the bus
        // would open, and one back under IDs not recognised would not.
        const device::BoardReturn back =
            device::waitForBoard(window.devicePath, before, released, std::chrono::milliseconds(0));
        window.device = back.handle;
        if (window.device == INVALID_HANDLE_VALUE)
            gui::showMessage("Het opnieuw openen van de EZ-USB driver is mislukt!");
    } else {
        gui::showMessage("Downloaden van firmware \"" + fileName +
                         "\" naar het experimenteerbord is mislukt!");
    }
    gui::setScreenCursor(gui::Cursor::Default);
}
