#include "application.h"
#include "devicelayer.h"
#include "message.h"
#include "quitsignals.h"
#include "unitplayer.h"

#include <QFile>
#include <stdexcept>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    gui::Application application(argc, argv);
    try {
        gui::Application::setTitle("ORLU");
        gui::closeOnQuitSignals(nullptr);
        // A board that stops answering must not hold up a quit.
        gui::onQuitSignal(device::cancelAllDevices);
        std::vector<std::string> arguments = gui::Application::processArguments();
        // The playlist lives beside the program file, wherever it was started from.
        const std::string programFile =
            QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
        if (arguments.empty())
            arguments.push_back(programFile);
        else
            arguments[0] = programFile;
        auto* window = new TformPlayer(arguments);
        gui::closeOnQuitSignals(window);
        if (!gui::quitRequested()) {
            window->show();
            application.exec();
        }
        delete window;
    } catch (const std::exception& e) {
        gui::showException(e);
    } catch (...) {
        gui::showException(std::runtime_error(""));
    }
    return 0;
}
