// The real programs on an emulated USB board, through the unchanged device
// path: expbord-fw (--list, HEX download, --wait across a re-enumeration),
// jog's poll cycle and the player's key path.
#include "startprogram.h"
#include "usbboard.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

using testsupport::UsbBoard;

namespace {

class UsbPrograms : public testing::Test {
protected:
    void SetUp() override
    {
        if (!UsbBoard::available())
            GTEST_SKIP() << "needs umockdev's preload library (LD_PRELOAD)";
        ASSERT_TRUE(dir.isValid());
    }

    // The environment the programs get: this process's, which carries the
    // testbed and the preload library, with USB forced.
    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("EXPBORD_TRANSPORT", "usb");
        e.insert("EXPBORD_DEVICE_DIR", dir.path() + "/none");
        e.insert("XDG_CONFIG_HOME", dir.path());
        e.insert("QT_QPA_PLATFORM", "offscreen");
        e.insert("SDL_AUDIODRIVER", "dummy");
        return e;
    }

    using Run = testsupport::ProgramRun;
    Run fw(const QStringList& args, const QProcessEnvironment& e)
    {
        Run r = testsupport::runToEnd(EXPBORD_FW_PATH, args, e, 20000);
        if (!r.ended)
            ADD_FAILURE() << "expbord-fw did not end";
        return r;
    }

    QString writeFile(const QString& name, const QByteArray& content)
    {
        QFile f(dir.path() + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
        return f.fileName();
    }

    static bool waitFor(const std::function<bool()>& pred, int timeoutMs = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

    QTemporaryDir dir;
};

// Records at 0x0000 (32 bytes) and 0x0100 (4 bytes).
const QByteArray hexImage = ":1000000002010000000000000000000000000000ED\n"
                            ":10001000000102030405060708090A0B0C0D0E0F68\n"
                            ":0401000075813FE8DE\n"
                            ":00000001FF\n";

TEST_F(UsbPrograms, FirmwareLoaderListsTheBoardWithItsCpucs)
{
    UsbBoard board;
    board.with([](auto& m) {
        m.open(99);
        m.ioControl(99, 0x0022206D, {0x92, 0x7F}, 0, {1});
        return 0;
    });
    Run r = fw({"--list"}, env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("0     usb       bus 1 poort 2 adres "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0547:2131  1 (8051 in reset)"), std::string::npos) << r.out;
}

TEST_F(UsbPrograms, FirmwareLoaderWritesHexRunsAndReleases)
{
    UsbBoard board;
    Run r = fw({"-v", writeFile("fw.hex", hexImage)}, env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("geheugendownload 0x0100, 4 bytes: gelukt"), std::string::npos) << r.out;
    board.with([](auto& m) {
        EXPECT_EQ(m.cpucs(), 0);
        EXPECT_EQ(m.peek(0x0000), 0x02);
        EXPECT_EQ(m.peek(0x001F), 0x0F);
        EXPECT_EQ(m.peek(0x0103), 0xE8);
        EXPECT_TRUE(m.imageRunning());
        return 0;
    });
}

TEST_F(UsbPrograms, FirmwareLoaderTellsAboutAFailedTransferOnUsb)
{
    UsbBoard board;
    board.with([](auto& m) {
        m.setFault(boardsim::Op::Anchor, boardsim::Fault{1, 1});
        return 0;
    });
    QProcessEnvironment e = env();
    e.insert("EXPBORD_DEBUG", "1");
    Run r = fw({writeFile("fw.bix", QByteArray(100, '\x02'))}, e);
    EXPECT_EQ(r.exitCode, 1);
    // The trace lines come as the failures happen; the user's text starts
    // with the programs' own sentence.
    const size_t sentence = r.err.find("Downloaden van firmware");
    ASSERT_NE(sentence, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(0, sentence).find("\n\n"), std::string::npos);
    for (size_t at = 0; at < sentence; at = r.err.find('\n', at) + 1)
        EXPECT_EQ(r.err.compare(at, 9, "expbord: "), 0) << r.err;
    EXPECT_NE(r.err.find("De processor van het bord is in reset gehouden"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("expbord: usb \\\\.\\ezusb-0 [bus 1 port 2 address "), std::string::npos)
        << "the developer trace names transport, path and device:\n"
        << r.err;
    EXPECT_NE(r.err.find("anchor download 0x0000 (100 bytes): LIBUSB_ERROR_PIPE"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(board.with([](auto& m) { return m.cpucs(); }), 1);
}

TEST_F(UsbPrograms, FirmwareLoaderWaitsAcrossReenumeration)
{
    UsbBoard::Options options;
    options.firmwareIds = std::make_pair<uint16_t, uint16_t>(0x04B4, 0x1004);
    UsbBoard board(options);
    QProcessEnvironment e = env();
    e.insert("EXPBORD_USB_IDS", "04b4:1004");
    QProcess p;
    p.setProcessEnvironment(e);
    p.start(EXPBORD_FW_PATH, {"--wait=10", "-v", writeFile("fw.bix", QByteArray(64, '\x02'))});
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(board.reenumerateWhenReleased(10000)) << "the loader did not release the 8051";
    ASSERT_TRUE(p.waitForFinished(15000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_TRUE(p.readAllStandardOutput().contains("bord weer open na"));
    // The loader's own handle and, after the re-enumeration, the wait's.
    EXPECT_EQ(board.with([](auto& m) {
        int opens = 0;
        for (const auto& e : m.events())
            opens += e.op == boardsim::Op::Open && e.ok;
        return opens;
    }),
              2);
}

TEST_F(UsbPrograms, FirmwareLoaderWaitGivesUpOnABoardUnderUnknownIds)
{
    UsbBoard::Options options;
    options.firmwareIds = std::make_pair<uint16_t, uint16_t>(0x04B4, 0x1004);
    UsbBoard board(options);
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(EXPBORD_FW_PATH, {"--wait=1", writeFile("fw.bix", QByteArray(64, '\x02'))});
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(board.reenumerateWhenReleased(10000));
    ASSERT_TRUE(p.waitForFinished(15000));
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(err.rfind("Het opnieuw openen van de EZ-USB driver is mislukt!\n", 0), 0u) << err;
    EXPECT_NE(err.find("Gewacht: 1 s"), std::string::npos) << err;
    EXPECT_NE(err.find("Geprobeerd: USB: geen EZ-USB-bord nummer 0 op USB (0 gevonden)"),
              std::string::npos)
        << err;
}

TEST_F(UsbPrograms, JogPollsTheBoard)
{
    UsbBoard board;
    board.with([](auto& m) { return m.setControlReport({0, 0, 0, 0, 0, 0, 0, 0}); });
    QProcess jog;
    jog.setProcessEnvironment(env());
    jog.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    jog.start(JOG_PATH, {"0"});
    ASSERT_TRUE(jog.waitForStarted());
    auto seen = [&](boardsim::Op op) {
        return board.with([op](auto& m) {
            for (const auto& e : m.events())
                if (e.op == op && e.ok)
                    return true;
            return false;
        });
    };
    EXPECT_TRUE(waitFor([&] {
        return seen(boardsim::Op::BulkRead) && seen(boardsim::Op::BulkWrite);
    })) << "jog does not poll over USB";
    ::kill(jog.processId(), SIGTERM);
    ASSERT_TRUE(jog.waitForFinished(5000));
    EXPECT_EQ(jog.exitCode(), 0);
}

TEST_F(UsbPrograms, PlayerShowsTypedKeysAndQuits)
{
    UsbBoard board;
    // The player keeps player.m3u beside itself: give it a folder of its own.
    const QString program = dir.path() + "/player";
    ASSERT_TRUE(QFile::copy(PLAYER_PATH, program));
    QProcess player;
    player.setProcessEnvironment(env());
    player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    player.start(program, {"0"});
    ASSERT_TRUE(player.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return board.with([](auto& m) { return m.pendingReads(); }) == 1; }))
        << "the key reader thread does not read over USB";
    // The A key pressed and released (scan code set 2); the player types capitals.
    board.with([](auto& m) { return m.queueKeys({0x1C}); });
    board.with([](auto& m) { return m.queueKeys({0xF0, 0x1C}); });
    EXPECT_TRUE(waitFor([&] { return board.with([](auto& m) { return m.display()[2] == "A"; }); }))
        << "the typed key did not reach the display: " << board.with([](auto& m) {
               std::string log;
               for (const auto& e : m.events())
                   log += boardsim::eventJson(e) + "\n";
               return log;
           });
    ::kill(player.processId(), SIGTERM);
    ASSERT_TRUE(player.waitForFinished(5000)) << "the pending read kept the player";
    EXPECT_EQ(player.exitCode(), 0);
    EXPECT_EQ(board.with([](auto& m) { return m.pendingReads(); }), 0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
