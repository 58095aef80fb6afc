// The real programs on an emulated USB board, through the unchanged device
// path: expbord-fw (--list, HEX download, --wait across a re-enumeration),
// jog's poll cycle and the player's key path.
#include "startprogram.h"
#include "usbboard.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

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

// How a board's firmware comes back after the release, and what
// `expbord-fw --wait` must make of it.
struct ReturnCase {
    const char* name;
    std::optional<std::pair<uint16_t, uint16_t>> firmwareIds; // none: never leaves
    bool leaveBeforeStatus;
    int offBusMs;
    bool idsListed; // EXPBORD_USB_IDS names the firmware's IDs
    int exitCode;
    const char* said; // on stdout (exit 0) or stderr (exit 1)
    int atLeastMs;    // the earliest the board can have been found
};

void PrintTo(const ReturnCase& c, std::ostream* os)
{
    *os << c.name;
}

class FirmwareReturn : public UsbPrograms, public testing::WithParamInterface<ReturnCase> {};

TEST_P(FirmwareReturn, LoaderWaitsForTheBoardAsItComesBack)
{
    const ReturnCase& c = GetParam();
    UsbBoard::Options options;
    options.firmwareIds = c.firmwareIds;
    options.leaveBeforeStatus = c.leaveBeforeStatus;
    options.offBusMs = c.offBusMs;
    UsbBoard board(options);
    QProcessEnvironment e = env();
    if (c.idsListed)
        e.insert("EXPBORD_USB_IDS", "04b4:1004");
    const Run r = fw({"--wait=10", "-v", writeFile("fw.bix", QByteArray(64, '\x02'))}, e);
    const std::string out = r.out, err = r.err;
    ASSERT_EQ(r.exitCode, c.exitCode) << out << err;
    const std::string& said = c.exitCode == 0 ? out : err;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    // The time the loader says it waited, from the release on.
    const std::string before = c.exitCode == 0 ? "bord weer open na " : "Gewacht: ";
    const size_t at = said.find(before);
    ASSERT_NE(at, std::string::npos) << said;
    const int ms = std::atoi(said.c_str() + at + before.size());
    std::cout << "[ timing   ] " << c.name << ": " << ms << " ms after the release\n";
    EXPECT_GE(ms, c.atLeastMs) << "found before the board could be back";
    EXPECT_LT(ms, 10000) << "the wait ran out instead";
    if (c.exitCode == 0) {
        // The wait's open reached the board as it is now.
        const auto opens = board.with([](auto& m) {
            int n = 0;
            for (const auto& ev : m.events())
                n += ev.op == boardsim::Op::Open && ev.ok;
            return n;
        });
        EXPECT_EQ(opens, 2);
    }
    if (c.firmwareIds) {
        EXPECT_TRUE(board.waitUntilReenumerated(5000));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Firmwares, FirmwareReturn,
    testing::Values(
        // The usual case: it leaves 30 ms after the release and is off the bus
        // for a second; until it has left the old device still opens.
        ReturnCase{"LeavesAfterTheRelease", std::make_pair<uint16_t, uint16_t>(0x04B4, 0x1004),
                   false, 1000, true, 0, "als nieuw apparaat, bus 1 poort 2", 1000},
        // The release itself fails as the board drops off.
        ReturnCase{"LeavesBeforeTheStatusStage", std::make_pair<uint16_t, uint16_t>(0x04B4, 0x1004),
                   true, 300, true, 0, "als nieuw apparaat, bus 1 poort 2", 300},
        // Firmware that does not enumerate anew: the same device, after the grace.
        ReturnCase{"NeverLeaves", std::nullopt, false, 0, true, 0, "als hetzelfde apparaat", 1000},
        // Back under IDs nothing recognises: a failure that says what to do.
        ReturnCase{"BackUnderUnknownIds", std::make_pair<uint16_t, uint16_t>(0x04B4, 0x1004), false,
                   300, false, 1,
                   "Het bord kwam terug op bus 1 poort 2 adres 3 (04B4:1004), maar dat ID is geen "
                   "bekend EZ-USB-bord.\n  Voeg het toe aan EXPBORD_USB_IDS",
                   300}),
    [](const auto& info) { return std::string(info.param.name); });

// A program has the board open and its interface claimed: the loader still
// loads it with the device's own requests, and the program's handle goes on.
TEST_F(UsbPrograms, FirmwareLoaderLoadsABoardJogHasOpen)
{
    UsbBoard board;
    QProcess jog;
    jog.setProcessEnvironment(env());
    jog.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    jog.start(JOG_PATH, {"0"});
    ASSERT_TRUE(jog.waitForStarted());
    auto polls = [&] {
        return board.with([](auto& m) {
            int n = 0;
            for (const auto& ev : m.events())
                n += ev.op == boardsim::Op::BulkRead && ev.ok;
            return n;
        });
    };
    ASSERT_TRUE(waitFor([&] { return polls() > 0; })) << "jog does not poll";
    const QByteArray image(200, '\x5A');
    const Run r = fw({"-v", writeFile("fw.bix", image)}, env());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(board.with([](auto& m) { return m.imageBytes(); }), size_t(image.size()));
    EXPECT_FALSE(board.with([](auto& m) { return m.heldInReset(); }));
    // jog's own handle was not disturbed. A poll that fell while the 8051 was
    // held failed, as on any board (jog then shows its box and stops polling);
    // none failed outside that, and the handle was never closed.
    struct Seen {
        uint64_t held = 0, released = 0;
        std::vector<uint64_t> failedPolls;
        bool jogClosed = false;
    };
    const Seen seen = board.with([](auto& m) {
        Seen s;
        int jogHandle = 0;
        for (const auto& ev : m.events()) {
            if (ev.op == boardsim::Op::Open && ev.ok && !jogHandle)
                jogHandle = ev.handle;
            if (ev.op == boardsim::Op::Anchor && ev.addr == 0x7F92 && ev.value == 1 && !s.held)
                s.held = ev.seq;
            if (ev.op == boardsim::Op::Anchor && ev.addr == 0x7F92 && ev.value == 0 && ev.ok)
                s.released = ev.seq;
            if (ev.handle == jogHandle && ev.op == boardsim::Op::BulkRead && !ev.ok)
                s.failedPolls.push_back(ev.seq);
            if (ev.handle == jogHandle && ev.op == boardsim::Op::Close)
                s.jogClosed = true;
        }
        return s;
    });
    ASSERT_NE(seen.held, 0u);
    ASSERT_GT(seen.released, seen.held);
    for (uint64_t seq : seen.failedPolls)
        EXPECT_TRUE(seq > seen.held && seq < seen.released)
            << "jog's poll " << seq << " failed outside the reset (" << seen.held << ".."
            << seen.released << ")";
    EXPECT_FALSE(seen.jogClosed);
    if (seen.failedPolls.empty()) {
        const int before = polls();
        EXPECT_TRUE(waitFor([&] { return polls() > before + 3; })) << "jog stopped polling";
    }
    ::kill(jog.processId(), SIGTERM);
    ASSERT_TRUE(jog.waitForFinished(5000));
    EXPECT_EQ(jog.exitCode(), 0);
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

// The board stops answering while a track plays, so the player's timers
// send a request every 100 ms that only its time-out would end. One SIGTERM
// must still end the program within 1.5 s, with the playlist saved.
TEST_F(UsbPrograms, PlayerQuitsQuicklyFromASilentBoard)
{
    UsbBoard board;
    const QString program = dir.path() + "/player";
    ASSERT_TRUE(QFile::copy(PLAYER_PATH, program));
    const QByteArray playlist = AUDIO_FIXTURE_DIR "/tone440_4s.mp3\r\n";
    writeFile("player.m3u", playlist);
    QProcess player;
    player.setProcessEnvironment(env());
    player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    player.start(program, {"0"});
    ASSERT_TRUE(player.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return board.with([](auto& m) { return m.pendingReads(); }) == 1; }));
    // F1 pressed and released: the first entry plays.
    board.with([](auto& m) { return m.queueKeys({0x05}); });
    board.with([](auto& m) { return m.queueKeys({0xF0, 0x05}); });
    ASSERT_TRUE(waitFor([&] {
        return board.with([](auto& m) { return m.display()[1].rfind("00:0", 0) == 0; });
    })) << "the track does not play";
    board.setSilent(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QElapsedTimer t;
    t.start();
    ::kill(player.processId(), SIGTERM);
    ASSERT_TRUE(player.waitForFinished(15000));
    std::cout << "[ timing   ] quit from a silent board on USB: " << t.elapsed() << " ms\n";
    EXPECT_LT(t.elapsed(), 1500);
    EXPECT_EQ(player.exitCode(), 0);
    QFile saved(dir.path() + "/player.m3u");
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), playlist);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
