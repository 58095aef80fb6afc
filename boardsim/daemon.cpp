#include "daemon.h"
#include "boardserver.h"
#include "ctlclient.h"
#include "devicelayer.h"
#include "ezusb.h"
#include "firmwareimage.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace boardsim {

namespace {

sigset_t quitSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

int quitPipeWriter = -1;

void onQuitSignal(int)
{
    int saved = errno;
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(quitPipeWriter, &c, 1);
    errno = saved;
}

// SIGTERM and SIGINT as a descriptor for the event loop. Without a window the
// daemon's only thread has them blocked (from main(), before Qt starts) and
// reads them from a signalfd: no handler runs at an arbitrary point, and none
// is lost by a runtime that defers handlers (ThreadSanitizer's did, now and
// then). A window's toolkit has threads of its own that may take the signal,
// so there a handler writes a byte into a socket pair instead.
class QuitSignals {
public:
    explicit QuitSignals(bool otherThreads)
    {
        if (!otherThreads) {
            blockQuitSignals();
            const sigset_t set = quitSignalSet();
            reader_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
            if (reader_ < 0)
                std::perror("expbord-sim: signalfd");
            return;
        }
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
            std::perror("expbord-sim: socketpair");
            return;
        }
        reader_ = pair[0];
        quitPipeWriter = writer_ = pair[1];
        struct sigaction sa {};
        sa.sa_handler = onQuitSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    }
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;
    ~QuitSignals()
    {
        // A late signal finds no descriptor rather than one reused by then.
        if (writer_ >= 0) {
            quitPipeWriter = -1;
            ::close(writer_);
        }
        if (reader_ >= 0)
            ::close(reader_);
    }
    bool valid() const { return reader_ >= 0; }
    int reader() const { return reader_; }
    // Takes what is waiting, so the descriptor is quiet again.
    void drain() const
    {
        char buf[sizeof(signalfd_siginfo)];
        while (::read(reader_, buf, sizeof buf) > 0) {
        }
    }

private:
    int reader_ = -1;
    int writer_ = -1;
};

std::optional<std::vector<int>> parseBoards(const std::string& text)
{
    std::vector<int> boards;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        int n = -1;
        auto [end, ec] = std::from_chars(text.data() + pos, text.data() + comma, n);
        if (ec != std::errc{} || end != text.data() + comma || n < 0)
            return std::nullopt;
        if (std::find(boards.begin(), boards.end(), n) == boards.end())
            boards.push_back(n);
        pos = comma + 1;
    }
    return boards;
}

// The image a board boots with --firmware, as a download would put it in the
// 8051's RAM: Intel HEX (told by its content) or raw bytes from 0000h.
bool loadBootImage(const std::string& path, std::vector<uint8_t>& image, std::string& error)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "'" + path + "' is geen gewoon bestand";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        error = "'" + path + "' kan niet gelezen worden";
        return false;
    }
    const uint32_t room = ezusb::PROGRAM_RAM.size();
    image.clear();
    if (firmware::isIntelHex(bytes)) {
        firmware::HexError hexError;
        const bool ok = firmware::parseIntelHex(
            bytes,
            [&image](uint32_t address, std::span<const uint8_t> run) {
                if (image.size() < address + run.size())
                    image.resize(address + run.size(), 0);
                std::copy(run.begin(), run.end(), image.begin() + address);
                return true;
            },
            hexError);
        if (!ok) {
            error = "'" + path + "' is geen bruikbaar Intel HEX-bestand" +
                    (hexError.line > 0 ? " (regel " + std::to_string(hexError.line) + ")" : "");
            return false;
        }
    } else {
        image = std::move(bytes);
        if (image.size() > room) {
            error = "'" + path + "' past niet in het RAM van de 8051 (" +
                    std::to_string(image.size()) + " bytes, ten hoogste " + std::to_string(room) +
                    ")";
            return false;
        }
    }
    if (image.empty()) {
        error = "'" + path + "' is leeg";
        return false;
    }
    return true;
}

int usageError(const std::string& message)
{
    std::fprintf(stderr, "expbord-sim: %s\n(zie expbord-sim --help)\n", message.c_str());
    return CtlUsage;
}

// Set for tests: firmware that broke a rule of the chip fails the run.
bool strictChip()
{
    const char* value = std::getenv("EXPBORD_SIM_STRICT");
    return value && *value && std::string_view(value) != "0";
}

// Names the chip faults of each board on standard error; whether there were any.
bool reportChipFaults(BoardServer& server, const std::vector<int>& boards)
{
    bool any = false;
    for (int n : boards) {
        const BoardModel* board = server.board(n);
        if (!board || board->chipFaultsSeen() == 0)
            continue;
        any = true;
        std::fprintf(stderr, "expbord-sim: bord %d: %llu chipfout(en)\n", n,
                     static_cast<unsigned long long>(board->chipFaultsSeen()));
        board->forEachEventSince(0, [](const Event& e) {
            if (e.op == Op::ChipFault)
                std::fprintf(stderr, "  %s\n", eventJson(e).c_str());
        });
    }
    return any;
}

} // namespace

std::string daemonHelpText()
{
    return std::string(R"(Gebruik:
  expbord-sim [--dir MAP] [--boards 0,1,...] [--firmware BEELD | --core]
              [--kind player|jog] [--headless] [--room-right PIXELS] [--jog-first]
  expbord-sim core run BEELD [--instructions N] [--xram VAN:TOT]
  expbord-sim ctl [--dir MAP] [--board N] OPDRACHT [ARGUMENTEN]

expbord-sim is een virtueel experimenteerbord: het speelt de rol van het
stuurprogramma en de firmware achter het apparaatpad \\.\ezusb-N, zodat player
en jog zonder hardware werken. Per bord maakt het in de apparaatmap een socket
ezusb-N (de apparaatverbindingen) en ezusb-N.ctl (de besturing).

Opties:
  --dir MAP             de apparaatmap (standaard $EXPBORD_DEVICE_DIR, anders
                        $XDG_RUNTIME_DIR/expbord, anders /tmp/expbord-<uid>);
                        een ontbrekende map wordt met rechten 0700 gemaakt,
                        een bestaande houdt zijn rechten maar moet van jou zijn
                        en mag niet schrijfbaar zijn voor anderen
  --boards 0,1,...      de bordnummers die bediend worden (standaard 0)
  --firmware BEELD      de borden draaien firmware op een nagebootste EZ-USB-
                        chip in plaats van het ingebouwde gedrag: BEELD (Intel
                        HEX of een .bix) start bij elke inschakeling, zoals uit
                        een opstart-EEPROM, en wat later gedownload wordt,
                        draait ook op de chip
  --core                als --firmware, maar zonder beeld: de chip wacht
                        vastgehouden op een download
  --kind player|jog     met --firmware of --core: welk bord om de chip zit
                        (toetsenbord en display, of de jog/shuttle-eenheid);
                        standaard het bord waarvoor het beeld van --firmware
                        is, anders een kale chip. Een download draait op
                        hetzelfde bord, zoals op een echt bord
  --headless            zonder venster; zo ook vanzelf als er geen beeldscherm is
  --room-right PIXELS   het venster links op het scherm zetten en rechts zoveel
                        pixels vrij laten voor het venster van een programma
  --jog-first           de jog/shuttle-eenheid bovenaan als het venster smal is
  --help                deze tekst

Met een beeldscherm opent een venster met een tabblad per bord: de LED's en
het display van het spelerbord, een toetsenbord dat de toetsen van dit venster
als PS/2-scancodes naar het bord stuurt, de jog/shuttle-eenheid, de firmware,
de USB-aansluiting en het logboek van alle verzoeken. Het venster sluiten
stopt het bord; SIGUSR1 bewaart een afbeelding van het venster in
$EXPBORD_SCREENSHOT_DIR/expbord-sim.png.

Het proces stopt netjes bij SIGTERM of Ctrl+C en ruimt zijn sockets op.

)") + ctlHelpText();
}

bool windowRequested(const std::vector<std::string>& args)
{
    for (const std::string& a : args)
        if (a == "--headless" || a == "--help" || a == "-h")
            return false;
    return true;
}

bool displayAvailable()
{
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    const char* platforms = std::getenv("QT_QPA_PLATFORM");
    if (!platforms || !*platforms)
        return set("DISPLAY") || set("WAYLAND_DISPLAY");
    // "wayland;xcb": Qt tries each in turn; "xcb:option" carries options.
    std::string list = platforms;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(';', pos);
        if (end == std::string::npos)
            end = list.size();
        std::string name = list.substr(pos, end - pos);
        name = name.substr(0, name.find(':'));
        bool usable = !name.empty();
        if (name == "xcb")
            usable = set("DISPLAY");
        else if (name.rfind("wayland", 0) == 0)
            usable = set("WAYLAND_DISPLAY");
        if (usable)
            return true;
        pos = end + 1;
    }
    return false;
}

void blockQuitSignals()
{
    const sigset_t set = quitSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int daemonMain(const std::vector<std::string>& args, const WindowFactory& makeWindow)
{
    std::string dir;
    std::vector<int> boards = {0};
    WindowPlacement placement;
    bool core = false;
    std::optional<CoreBoard::Kind> kind;
    std::string firmwarePath;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(daemonHelpText().c_str(), stdout);
            return 0;
        }
        if (a == "--headless")
            continue;
        if (a == "--dir") {
            if (i + 1 >= args.size())
                return usageError("--dir verwacht een map");
            dir = args[++i];
            if (dir.empty())
                return usageError("--dir verwacht een map");
        } else if (a == "--boards") {
            if (i + 1 >= args.size())
                return usageError("--boards verwacht bordnummers, bijvoorbeeld 0,1");
            auto parsed = parseBoards(args[++i]);
            if (!parsed)
                return usageError("ongeldige bordnummers '" + args[i] + "'");
            boards = *parsed;
        } else if (a == "--firmware") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return usageError("--firmware verwacht een firmwarebeeld");
            firmwarePath = args[++i];
            core = true;
        } else if (a == "--core") {
            core = true;
        } else if (a == "--kind") {
            const std::string value = i + 1 < args.size() ? args[++i] : std::string();
            if (value == "player")
                kind = CoreBoard::Kind::Player;
            else if (value == "jog")
                kind = CoreBoard::Kind::Jog;
            else
                return usageError("--kind verwacht player of jog");
        } else if (a == "--jog-first") {
            placement.jogFirst = true;
        } else if (a == "--room-right") {
            const std::string value = i + 1 < args.size() ? args[++i] : std::string();
            int pixels = -1;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pixels);
            if (ec != std::errc{} || end != value.data() + value.size() || pixels < 0)
                return usageError("--room-right verwacht een aantal pixels");
            placement.roomRight = pixels;
        } else {
            return usageError("onbekende optie '" + a + "'");
        }
    }
    if (kind && !core)
        return usageError("--kind geldt alleen met --firmware of --core");
    std::vector<uint8_t> bootImage;
    if (!firmwarePath.empty()) {
        std::string why;
        if (!loadBootImage(firmwarePath, bootImage, why)) {
            std::fprintf(stderr, "expbord-sim: --firmware: %s\n", why.c_str());
            return 1;
        }
    }
    if (dir.empty())
        dir = device::deviceFolder();
    // Clients are told the full path, whatever the daemon's working folder.
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(dir, ignored).lexically_normal();
    if (!absolute.empty())
        dir = absolute.string();
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();

    const bool withWindow = makeWindow && windowRequested(args);
    QuitSignals quitSignals(withWindow);
    if (!quitSignals.valid())
        return 1;
    // A client that vanishes must not take the daemon with it.
    std::signal(SIGPIPE, SIG_IGN);
    // Screenshots are taken of a window; without one the request is ignored.
    std::signal(SIGUSR1, SIG_IGN);

    int exitCode = 0;
    {
        BoardServer server(dir);
        std::string error;
        if (!server.start(boards, error)) {
            std::fprintf(stderr, "expbord-sim: %s\n", error.c_str());
            return 1;
        }
        if (core)
            for (int n : boards)
                server.board(n)->useCore(
                    bootImage, std::filesystem::path(firmwarePath).filename().string(), kind);
        for (int n : boards)
            std::printf("expbord-sim: bord %d op %s (apparaatpad \\\\.\\ezusb-%d), besturing %s\n",
                        n, server.devicePath(n).c_str(), n, server.controlPath(n).c_str());
        std::printf("expbord-sim: stoppen met Ctrl+C of SIGTERM\n");
        std::fflush(stdout);

        QSocketNotifier quit(quitSignals.reader(), QSocketNotifier::Read);
        QObject::connect(&quit, &QSocketNotifier::activated, qApp, [&quitSignals] {
            quitSignals.drain();
            QCoreApplication::quit();
        });
        // Made after the server and gone before it: the window refers to its boards.
        std::unique_ptr<QObject> window;
        if (withWindow)
            window = makeWindow(server, boards, placement);
        exitCode = QCoreApplication::exec();
        if (exitCode == 0 && strictChip() && reportChipFaults(server, boards))
            exitCode = 3;
    }
    return exitCode;
}

} // namespace boardsim
