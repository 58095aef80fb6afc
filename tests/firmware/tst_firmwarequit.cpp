// A quit signal while the firmware command waits for the restarted board: the
// wait ends there, nothing opens the board again, and the player's shutdown
// still saves the playlist. A program of its own, since the signal's quit
// stays with the process.
#include "answers.h"
#include "component.h"
#include "firmwarecommand.h"
#include "quitsignals.h"
#include "simboard.h"
#include "unitplayer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

TEST(FirmwareQuit, SigtermDuringTheRestartWaitEndsItAndThePlaylistIsSaved)
{
    ASSERT_EQ(firmwareRestartWait(), defaultFirmwareRestartWait);
    testsupport::SimBoard board;
    testsupport::Answers answers;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString image = folder.filePath("proef.bix");
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(QByteArray(100, '\x11')) == 100);
    }
    auto player = std::make_unique<TformPlayer>(
        std::vector<std::string>{folder.filePath("player").toStdString()});
    gui::closeOnQuitSignals(player.get());
    auto* list = testsupport::component<QListWidget>(player.get(), "listBoxPlaylist");
    list->addItem("een");
    list->item(0)->setData(Qt::UserRole, QByteArray("/m/een.mp3"));

    answers.files.push_back(image);
    QElapsedTimer sinceSignal;
    QTimer::singleShot(1000, [&] {
        sinceSignal.start();
        ::raise(SIGTERM);
    });
    testsupport::component<QPushButton>(player.get(), "buttonFirmware")->click();
    ASSERT_TRUE(sinceSignal.isValid()) << "the command ended before the signal";
    const qint64 took = sinceSignal.elapsed();
    std::cout << "[ timing   ] the firmware wait ended " << took << " ms after SIGTERM\n";
    EXPECT_LT(took, 1500);
    EXPECT_TRUE(gui::quitRequested());
    EXPECT_LT(testsupport::component<QProgressBar>(player.get(), "progressBar")->value(), 99);
    EXPECT_EQ(player->device, INVALID_HANDLE_VALUE) << "the board was opened again";
    EXPECT_TRUE(answers.messages.isEmpty()) << answers.messages.join('\n').toStdString();
    // The window's own handle was closed and not opened again: of the two
    // handles from the start only the key reader's is left.
    EXPECT_EQ(board.state()["openHandles"].toInt(), 1);

    player.reset();
    QFile saved(folder.filePath("player.m3u"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("/m/een.mp3\r\n"));
}
