/*
 * Grabs the window into a pixmap and saves it as the application name plus .png in the folder
 * EXPBORD_SCREENSHOT_DIR names, creating that folder first.
 */
#include "screenshot.h"

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace gui {

bool saveScreenshot(QWidget* window)
{
    const QString dir = qEnvironmentVariable("EXPBORD_SCREENSHOT_DIR");
    if (!window || dir.isEmpty())
        return false;
    QDir().mkpath(dir);
    return window->grab().save(QDir(dir).filePath(QCoreApplication::applicationName() + ".png"));
}

} // namespace gui
