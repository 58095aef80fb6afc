// Pictures of a program's window, for the demo and the documentation.
#pragma once

class QWidget;

namespace gui {

// Saves window to $EXPBORD_SCREENSHOT_DIR/<program>.png; false when unset or failed.
bool saveScreenshot(QWidget* window);

} // namespace gui
