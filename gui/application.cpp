#include "application.h"
#include "message.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QScreen>
#include <QTranslator>
#include <QWidget>
#include <QWindow>
#include <fontconfig/fontconfig.h>
#include <stdexcept>
#include <system_error>

namespace gui {

namespace {
QString& storedTitle()
{
    static QString t;
    return t;
}

std::vector<std::string>& storedArguments()
{
    static std::vector<std::string> a;
    return a;
}

// Qt gets the program name alone, so that none of the program's arguments
// is taken for a Qt option; both must live as long as the application.
int qtArgc = 1;
char* qtArgv[2] = {nullptr, nullptr};

int& keepArguments(int argc, char** argv)
{
    storedArguments().assign(argv, argv + argc);
    static std::string program = argc > 0 && argv[0] ? argv[0] : "";
    qtArgv[0] = program.data();
    qtArgc = 1;
    return qtArgc;
}
} // namespace

namespace detail {
FontConfigLoad::FontConfigLoad()
{
    try {
        loading_ = std::thread([] { FcInit(); });
    } catch (const std::system_error&) {
        // No thread to be had: Qt loads the configuration itself, later.
    }
}

FontConfigLoad::~FontConfigLoad()
{
    finish();
}

void FontConfigLoad::finish()
{
    if (loading_.joinable())
        loading_.join();
}
} // namespace detail

Application::Application(int& argc, char** argv) : QApplication(keepArguments(argc, argv), qtArgv)
{
    installDutchTranslations();
    // Before any widget asks for a font: two loads side by side would both
    // parse the whole configuration.
    finish();
}

bool installDutchTranslations()
{
    // Every user-visible text is Dutch, the system's language or not.
    QLocale::setDefault(QLocale(QLocale::Dutch, QLocale::Netherlands));
    static QPointer<QTranslator> installed;
    if (installed)
        return true;
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QLocale(QLocale::Dutch), "qtbase", "_",
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}

const std::vector<std::string>& Application::processArguments()
{
    return storedArguments();
}

void Application::setTitle(const QString& title)
{
    storedTitle() = title;
}

QString Application::title()
{
    return storedTitle();
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        showException(e);
    } catch (...) {
        showException(std::runtime_error(""));
    }
    return false;
}

namespace {

// Places a fixed window on its screen with its frame: centred, or at the top
// right beside the virtual board's window, which ./run keeps to the left.
void placeWindow(QWidget* window, const QMargins& frame)
{
    QScreen* s = window->screen();
    if (!s)
        return;
    const QRect free = s->availableGeometry();
    const QSize outer = window->size().grownBy(frame);
    // A window's position is its frame's.
    if (qEnvironmentVariable("EXPBORD_WINDOW_PLACE") == "right")
        window->move(free.right() + 1 - outer.width(), free.top());
    else
        window->move(free.center() - QRect(QPoint(), outer).center());
}

// The window manager's frame is only known once the window shows (on X11
// with its reparenting, which moves the window); then the window is placed
// once more with it, and left to the user after that.
class FramePlacer : public QObject {
public:
    explicit FramePlacer(QWidget* window) : QObject(window), window_(window)
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Paint:
            if (const QWindow* handle = window_->windowHandle()) {
                const QMargins frame = handle->frameMargins();
                if (frame != placedWith_) {
                    placedWith_ = frame;
                    placeWindow(window_, frame);
                    if (!frame.isNull())
                        deleteLater();
                }
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    QWidget* window_;
    QMargins placedWith_;
};

} // namespace

void setFixedWindow(QWidget* window, QSize clientSize)
{
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint);
    window->setFixedSize(clientSize);
    placeWindow(window, QMargins());
    new FramePlacer(window);
}

} // namespace gui
