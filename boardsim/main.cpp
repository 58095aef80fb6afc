// expbord-sim: the virtual experiment board, and `expbord-sim ctl` to drive it.
#include "application.h"
#include "boardserver.h"
#include "boardtab.h"
#include "corecli.h"
#include "ctlclient.h"
#include "daemon.h"
#include "quitsignals.h"
#include "simwindow.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::unique_ptr<QObject> makeWindow(boardsim::BoardServer& server, const std::vector<int>& boards,
                                    const boardsim::WindowPlacement& placement)
{
    std::vector<std::pair<int, boardsim::BoardModel*>> models;
    for (int n : boards)
        models.emplace_back(n, server.board(n));
    auto window =
        std::make_unique<boardsim::SimWindow>(models, QString::fromStdString(server.dir()));
    // SIGTERM closes the window, which ends the event loop; SIGUSR1 saves its picture.
    gui::closeOnQuitSignals(window.get());
    if (placement.jogFirst)
        for (int n : boards)
            window->boardTab(n)->setJogFirst(true);
    window->placeOnScreen(placement.roomRight);
    window->show();
    return window;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "ctl")
        return boardsim::ctlMain(std::vector<std::string>(args.begin() + 1, args.end()));
    // The 8051 core needs neither Qt nor a device folder.
    if (!args.empty() && args[0] == "core")
        return core8051::coreMain(std::vector<std::string>(args.begin() + 1, args.end()));
    if (boardsim::windowRequested(args)) {
        if (boardsim::displayAvailable()) {
            QApplication app(argc, argv);
            gui::installDutchTranslations();
            return boardsim::daemonMain(args, makeWindow);
        }
        std::fprintf(stderr, "expbord-sim: geen beeldscherm gevonden, het bord draait zonder "
                             "venster\n");
    }
    // Headless: no widget is ever made, so no display connection either.
    boardsim::blockQuitSignals();
    QCoreApplication app(argc, argv);
    return boardsim::daemonMain(args);
}
