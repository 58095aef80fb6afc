// The anchor of the start-up and idle benchmarks: an empty Qt Widgets window.
// It writes "1" to standard output when its event loop first runs with the
// window shown and "2" when the window has painted for the first time; then it
// quits, or with --stay it stays until a signal ends it. With --label it
// holds one line of text: the least a window with text costs, fonts included
// (the empty window loads them only after its first paint).
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstring>
#include <unistd.h>

namespace {

bool stay = false;

void mark(const char* byte)
{
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, byte, 1);
}

class EmptyWindow : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        if (painted_)
            return;
        painted_ = true;
        mark("2");
        if (!stay)
            QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection);
    }

private:
    bool painted_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    bool label = false;
    for (int i = 1; i < argc; ++i) {
        stay = stay || std::strcmp(argv[i], "--stay") == 0;
        label = label || std::strcmp(argv[i], "--label") == 0;
    }
    EmptyWindow window;
    if (label)
        (new QLabel("Afspeellijst", &window))->move(8, 8);
    // Posted before show(), served by the first pass of the event loop, as the
    // player's key thread start is.
    QMetaObject::invokeMethod(
        &application, [] { mark("1"); }, Qt::QueuedConnection);
    window.show();
    return application.exec();
}
