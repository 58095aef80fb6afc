/*
 * Keeps the screen cursor in one file-level value, so Qt's wait override is pushed once and popped
 * once.
 */
#include "cursor.h"

#include <QApplication>

namespace gui {

namespace {
Cursor current = Cursor::Default;
}

void setScreenCursor(Cursor cursor)
{
    if (cursor == current)
        return;
    // The earlier HourGlass pushed an override, which is popped before the new cursor takes its
    // place.
    if (current != Cursor::Default)
        QApplication::restoreOverrideCursor();
    current = cursor;
    if (cursor == Cursor::HourGlass)
        QApplication::setOverrideCursor(Qt::WaitCursor);
}

Cursor screenCursor()
{
    return current;
}

} // namespace gui
