// Program entry of the jog/shuttle test program.
#include "application.h"
#include "devicelayer.h"
#include "message.h"
#include "quitsignals.h"
#include "unitjog.h"

#include <stdexcept>

int main(int argc, char** argv)
{
    gui::Application app(argc, argv);
    try {
        gui::Application::setTitle("Jog Shuttle");
        gui::closeOnQuitSignals(nullptr);
        // A board that stops answering must not hold up a quit.
        gui::onQuitSignal(device::cancelAllDevices);
        const std::vector<std::string>& arguments = gui::Application::processArguments();
        formJog = new TformJog(
            arguments.size() > 1 ? std::vector<std::string>(arguments.begin() + 1, arguments.end())
                                 : std::vector<std::string>());
        gui::closeOnQuitSignals(formJog);
        // A quit signal during start-up could not close a window not yet shown.
        if (!gui::quitRequested()) {
            formJog->show();
            app.exec();
        }
        delete formJog;
        formJog = nullptr;
    } catch (const std::exception& e) {
        gui::showException(e);
    } catch (...) {
        gui::showException(std::runtime_error(""));
    }
    return 0;
}
