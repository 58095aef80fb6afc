// The real programs on an emulated USB board, through the unchanged device
// path: expbord-fw (--list, HEX download, --wait across a re-enumeration),
// jog's poll cycle and the player's key path.
#include "startprogram.h"
#include "unitexpbordlib.h"
#include "usbboard.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

using core8051::UsbHost;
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

// The real programs against the emulated chip running the boards' own
// firmware: what libusb sees is what the firmware enumerated as, and every
// request is a transfer the firmware answers, with the keyboard, display,
// key chain and LED chain on its pins.
//
// The programs start with posix_spawn, not QProcess: once QProcess has started
// a program, ThreadSanitizer stops this process at the next thread it starts,
// or with die_after_fork=0 no longer sees its races, and the firmware's thread
// beside umockdev's is what it is to watch here. So this process takes the
// programs' environment for the test, and they inherit it.
class FirmwarePrograms : public UsbPrograms {
protected:
    void SetUp() override
    {
        UsbPrograms::SetUp();
        if (IsSkipped())
            return;
        const QProcessEnvironment e = env();
        for (const char* name : {"EXPBORD_TRANSPORT", "EXPBORD_DEVICE_DIR", "XDG_CONFIG_HOME",
                                 "QT_QPA_PLATFORM", "SDL_AUDIODRIVER"}) {
            const char* was = std::getenv(name);
            saved.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
            setenv(name, e.value(name).toLocal8Bit().constData(), 1);
        }
    }

    void TearDown() override
    {
        for (const auto& [name, was] : saved) {
            if (was)
                setenv(name.c_str(), was->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    // The image's path (PLAYER_IMAGE or JOG_IMAGE); empty when it was not
    // built, and the test skips.
    std::string image(const char* name)
    {
        const std::string path = std::string(name) + ".hex";
        if (!QFile::exists(QString::fromStdString(path)))
            return {};
        return path;
    }

    // The exit code once the program ended (-1 when it did not within
    // timeoutMs or did not exit by itself).
    static int waitForExit(pid_t pid, int timeoutMs)
    {
        int status = 0;
        const bool ended =
            waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A program started for the test; one a failed assertion left running
    // is killed with the test.
    struct Program {
        pid_t pid = -1;
        ~Program()
        {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        // Ends it as the desktop does, with SIGTERM; its exit code.
        int quit()
        {
            ::kill(pid, SIGTERM);
            const int code = waitForExit(pid, 5000);
            pid = -1;
            return code;
        }
    };

    // The program's completed transfers on an endpoint.
    static std::vector<UsbBoard::CoreTransfer> transfers(UsbBoard& board, uint8_t endpoint)
    {
        return board.withFirmware([endpoint](UsbBoard::FirmwareBoard& f) {
            std::vector<UsbBoard::CoreTransfer> on;
            for (const auto& t : f.transfers)
                if (!t.control && t.endpoint == endpoint)
                    on.push_back(t);
            return on;
        });
    }

    void expectListed(const char* ids)
    {
        QFile out(dir.path() + "/list.txt");
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        Program fw{testsupport::spawnProgram(EXPBORD_FW_PATH, {"--list"}, out.handle())};
        ASSERT_GT(fw.pid, 0);
        EXPECT_EQ(waitForExit(std::exchange(fw.pid, -1), 20000), 0);
        out.close();
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        const std::string said = out.readAll().toStdString();
        // Found by the IDs the firmware enumerated with, and its CPUCS read
        // with the chip's own request: the 8051 runs.
        EXPECT_NE(said.find(ids), std::string::npos) << said;
        EXPECT_EQ(said.find("8051 in reset"), std::string::npos) << said;
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(FirmwarePrograms, PlayerTypesOnTheFirmwaresDisplayAndFlashesItsLeds)
{
    UsbBoard::Options options;
    options.firmware = image(PLAYER_IMAGE);
    if (options.firmware.empty())
        GTEST_SKIP() << "expbord-player was not built (no SDCC)";
    UsbBoard board(options);
    ASSERT_TRUE(board.present()) << "the player firmware did not enumerate";
    expectListed("0547:7E50");

    const QString program = dir.path() + "/player";
    ASSERT_TRUE(QFile::copy(PLAYER_PATH, program));
    Program player{testsupport::spawnProgram(program.toStdString(), {"0"})};
    ASSERT_GT(player.pid, 0);
    // Pipe 0 is EP2 IN on the player board.
    ASSERT_TRUE(waitFor([&] { return board.pendingUrbs(0x82) == 1; }, 10000))
        << "the key reader thread does not read the firmware's key pipe";
    // H, I, J pressed and released, then Backspace (scan code set 2), as
    // PS/2 frames on the pins.
    const std::vector<uint8_t> keys = {0x33, 0xF0, 0x33, 0x43, 0xF0, 0x43,
                                       0x3B, 0xF0, 0x3B, 0x66, 0xF0, 0x66};
    board.withFirmware([&](UsbBoard::FirmwareBoard& f) {
        f.keyboard.type(keys, f.board.chip().now());
        return 0;
    });
    auto typedLine = [&] {
        return board.withFirmware([](UsbBoard::FirmwareBoard& f) { return f.line(2); });
    };
    EXPECT_TRUE(waitFor([&] { return typedLine() == "HI"; }, 10000))
        << "the typed line on the display's pins: \"" << typedLine() << "\"";
    // Every key press flashes all eight LEDs, dark again after the flash.
    auto leds = [&] {
        return board.withFirmware([](UsbBoard::FirmwareBoard& f) { return f.portA.seen(); });
    };
    EXPECT_TRUE(waitFor(
        [&] {
            const std::vector<uint8_t> seen = leds();
            const auto on = std::find(seen.begin(), seen.end(), 0xFF);
            return on != seen.end() && seen.back() == 0x00;
        },
        10000))
        << "port A went through " << ::testing::PrintToString(leds());
    // The keys came as blocks on the key pipe, all of them, in order.
    std::vector<uint8_t> read;
    for (const auto& t : transfers(board, 0x82))
        if (t.status == 0)
            read.insert(read.end(), t.data.begin(), t.data.end());
    EXPECT_EQ(read, keys);

    EXPECT_EQ(player.quit(), 0) << "the pending read kept the player";
    // Its key read ended with the program: the host's transfer was
    // cancelled with the URB, not left on the bus.
    EXPECT_EQ(board.pendingUrbs(0x82), 0);
    const auto reads = transfers(board, 0x82);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().status, -ENOENT);
    EXPECT_TRUE(
        board.withFirmware([](UsbBoard::FirmwareBoard& f) { return f.board.host().idle(); }));
}

TEST_F(FirmwarePrograms, JogPollsTheKeyChainAndWheelAndDrivesTheLedChain)
{
    UsbBoard::Options options;
    options.firmware = image(JOG_IMAGE);
    if (options.firmware.empty())
        GTEST_SKIP() << "expbord-jog was not built (no SDCC)";
    UsbBoard board(options);
    ASSERT_TRUE(board.present()) << "the jog firmware did not enumerate";
    expectListed("0547:7E51");

    // Pipe 0 is EP2 IN (the report), pipe 1 EP2 OUT (the LED block). All
    // LEDs lit first, so that jog's all-dark block shows on the chain.
    constexpr uint8_t REPORT_IN = 0x82, LEDS_OUT = 0x02;
    auto lit = std::make_shared<std::optional<UsbHost::Status>>();
    board.withFirmware([&](UsbBoard::FirmwareBoard& f) {
        return f.board.host().bulkOut(LEDS_OUT, {0xFF, 0xFF}, 1000,
                                      [lit](UsbHost::Status s, std::vector<uint8_t>) { *lit = s; });
    });
    ASSERT_TRUE(waitFor([&] {
        return board.withFirmware([&](auto& f) {
            return lit->has_value() && f.ledChain.outputs() == std::array<uint8_t, 2>{0xFF, 0xFF};
        });
    })) << "the LED chain was not lit";
    // Keys and the shuttle on the chain; bytes 4 and 5 are the wheel's.
    const std::array<uint8_t, 8> inputs = {0x05, 0xA0, 0x81, 0xF5, 0x00, 0x00, 0x42, 0x01};
    board.withFirmware([&](UsbBoard::FirmwareBoard& f) {
        f.keyChain.setInputs(inputs);
        return 0;
    });

    Program jog{testsupport::spawnProgram(JOG_PATH, {"0"})};
    ASSERT_GT(jog.pid, 0);
    auto reports = [&] {
        std::vector<std::vector<uint8_t>> got;
        for (const auto& t : transfers(board, REPORT_IN))
            if (t.status == 0)
                got.push_back(t.data);
        return got;
    };
    const std::vector<uint8_t> expected(inputs.begin(), inputs.end());
    EXPECT_TRUE(waitFor(
        [&] {
            const auto got = reports();
            return std::find(got.begin(), got.end(), expected) != got.end();
        },
        10000))
        << "no poll carried the chain's report";
    // Three steps to the right: the polls after carry them once, in byte 5.
    board.withFirmware([](UsbBoard::FirmwareBoard& f) {
        f.encoder.turn(3);
        return 0;
    });
    auto steps = [&](size_t byte) {
        int n = 0;
        for (const auto& r : reports())
            n += r.size() == 8 ? r[byte] : 0;
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return steps(5) == 3; }, 10000)) << steps(5) << " steps right";
    EXPECT_EQ(steps(4), 0);
    // The report armed at configuration, before the chain was set, is the
    // only one without the chain's keys and shuttle: the firmware arms the
    // next as the host takes one.
    const auto got = reports();
    const auto first = std::find(got.begin(), got.end(), expected);
    ASSERT_NE(first, got.end());
    EXPECT_LE(first - got.begin(), 1);
    for (auto r = first; r != got.end(); ++r) {
        ASSERT_EQ(r->size(), 8u);
        for (size_t byte : {0, 1, 2, 3, 6, 7})
            EXPECT_EQ((*r)[byte], inputs[byte])
                << "byte " << byte << " of poll " << r - got.begin();
    }
    // jog writes its LED switches back, all off, after each poll: the chain
    // goes dark.
    EXPECT_TRUE(waitFor([&] {
        return board.withFirmware([](auto& f) {
            return f.ledChain.outputs() == std::array<uint8_t, 2>{0, 0};
        });
    })) << "jog's LED block did not reach the LED chain";
    const auto blocks = transfers(board, LEDS_OUT);
    ASSERT_FALSE(blocks.empty());
    for (const auto& b : blocks) {
        EXPECT_EQ(b.status, 0);
        EXPECT_EQ(b.data, (std::vector<uint8_t>{0, 0}));
    }

    EXPECT_EQ(jog.quit(), 0);

    // The board library in this process: the jog firmware stalls the LED
    // request of the player board, and the stall reaches the library as a
    // failure; its LED block goes through.
    const BoardHandle h = openBoard("\\\\.\\ezusb-0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(setBoardLeds(h, 0x55));
    EXPECT_TRUE(writeBoardLeds(h, 0x0F, 0xA0));
    closeBoard(h);
    board.withFirmware([](UsbBoard::FirmwareBoard& f) {
        EXPECT_EQ(f.ledChain.outputs(), (std::array<uint8_t, 2>{0xA0, 0x0F}));
        bool stalled = false;
        for (const auto& t : f.transfers)
            stalled |= t.control && t.setup[1] == 0xB1 && t.status == -EPIPE;
        EXPECT_TRUE(stalled) << "the LED request did not end as a stall";
        return 0;
    });
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
