// The application object of both programs.
#pragma once

#include <QApplication>
#include <QString>

#include <string>
#include <thread>
#include <vector>

namespace gui {

namespace detail {
// Reading the system's font configuration (some fifty XML files) is the
// largest single cost of showing a first window with text. Begun on a thread
// of its own before the application object, it overlaps with the start of
// the platform plugin and the translations; Qt then finds it loaded.
class FontConfigLoad {
protected:
    FontConfigLoad();
    ~FontConfigLoad();
    void finish();

private:
    std::thread loading_;
};
} // namespace detail

// The font configuration base comes first, so its thread starts before Qt's.
class Application : private detail::FontConfigLoad, public QApplication {
public:
    // Keeps argv to itself: Qt would take the options it knows (-style,
    // -reverse, -platform ...) out of it, and a program's arguments are its
    // own. Qt's settings come from its environment variables instead.
    Application(int& argc, char** argv);
    // The arguments as the process got them, byte for byte; argument 0 is the
    // program as started.
    static const std::vector<std::string>& processArguments();
    // The program's title: the caption of its message boxes. It is kept apart
    // from Qt's display name, which window managers append to every caption.
    static void setTitle(const QString& title);
    static QString title();

    // As in the form library's message loop, an exception that escapes an
    // event handler is shown and the program goes on.
    bool notify(QObject* receiver, QEvent* event) override;
};

// Loads Qt's own Dutch texts (qtbase_nl, from Debian's qt6-translations-l10n)
// so standard dialogs and buttons speak Dutch whatever the system language,
// and makes Dutch the default locale. False when the translation is missing.
bool installDutchTranslations();

// A main window with a single fixed border: system menu and minimise only,
// clientSize fixed, centred on the screen, or at its top right with
// EXPBORD_WINDOW_PLACE=right (./run puts the board's window at the left);
// placed again with its real frame once that is known.
void setFixedWindow(QWidget* window, QSize clientSize);

} // namespace gui
