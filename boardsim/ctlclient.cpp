#include "ctlclient.h"
#include "ctlprotocol.h"
#include "devicenames.h"
#include "localsocket.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace boardsim {

namespace {

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

std::string folderProblem(device::FolderTrust trust)
{
    switch (trust) {
    case device::FolderTrust::ForeignOwner:
        return "is van een andere gebruiker";
    case device::FolderTrust::WritableByOthers:
        return "is schrijfbaar voor anderen";
    case device::FolderTrust::NotAFolder:
        return "is geen gewone map";
    default:
        return "is onbruikbaar";
    }
}

std::string boardText(int board)
{
    return "het virtuele bord " + std::to_string(board);
}

} // namespace

CtlReply sendCtlCommand(const std::string& dir, int board, const std::vector<std::string>& args,
                        int timeoutMs)
{
    const std::string path = dir + "/" + controlSocketName(board);
    device::LocalConnection c = device::connectLocal(path);
    Fd s{c.fd};
    switch (c.result) {
    case device::LocalConnection::Connected:
        break;
    case device::LocalConnection::BadPath:
        return {CtlFailed, "het pad " + path + " is te lang voor een socket"};
    case device::LocalConnection::UntrustedFolder:
        return {CtlFailed,
                "de map " + dir + " " + folderProblem(c.folder) + "; die wordt niet vertrouwd"};
    case device::LocalConnection::NotServed:
        return {CtlFailed,
                "er draait geen expbord-sim voor bord " + std::to_string(board) + " in " + dir};
    case device::LocalConnection::UntrustedPeer:
        return {CtlFailed, path + " wordt bediend door een proces van een andere gebruiker"};
    case device::LocalConnection::Failed:
        return {CtlFailed, "kan " + path + " niet openen: " + std::strerror(c.error)};
    }

    std::vector<uint8_t> request = encodeCtlRequest(args);
    size_t sent = 0;
    while (sent < request.size()) {
        if (!waitFor(s.fd, POLLOUT, timeoutMs))
            return {CtlFailed, boardText(board) + " neemt de opdracht niet aan"};
        ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {CtlFailed, "de verbinding met " + boardText(board) + " is verbroken"};
        sent += size_t(n);
    }

    std::vector<uint8_t> in;
    std::vector<uint8_t> chunk(1 << 16);
    for (;;) {
        CtlReply reply;
        wire::ParseResult pr = parseCtlReply(in, reply.exitCode, reply.output);
        if (pr.status == wire::ParseStatus::Ok)
            return reply;
        if (pr.status == wire::ParseStatus::Malformed)
            return {CtlFailed, boardText(board) + " gaf een onleesbaar antwoord"};
        if (!waitFor(s.fd, POLLIN, timeoutMs))
            return {CtlFailed, boardText(board) + " antwoordt niet"};
        ssize_t n = ::recv(s.fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {CtlFailed, "de verbinding met " + boardText(board) + " is verbroken"};
        in.insert(in.end(), chunk.begin(), chunk.begin() + n);
    }
}

int ctlMain(const std::vector<std::string>& args)
{
    std::string dir;
    int board = 0;
    size_t i = 0;
    auto usageError = [](const std::string& message) {
        std::fprintf(stderr, "expbord-sim ctl: %s\n", message.c_str());
        return int(CtlUsage);
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(ctlHelpText(), stdout);
            return CtlOk;
        }
        if (a == "--dir") {
            if (i + 1 >= args.size())
                return usageError("--dir verwacht een map");
            dir = args[++i];
        } else if (a == "--board") {
            if (i + 1 >= args.size())
                return usageError("--board verwacht een bordnummer");
            const std::string& n = args[++i];
            auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), board);
            if (ec != std::errc{} || end != n.data() + n.size() || board < 0)
                return usageError("ongeldig bordnummer '" + n + "'");
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            return usageError("onbekende optie '" + a + "' (zie expbord-sim --help)");
        } else {
            break;
        }
    }
    if (i >= args.size())
        return usageError("geef een opdracht (zie expbord-sim --help)");
    if (dir.empty())
        dir = device::deviceFolder();
    CtlReply reply =
        sendCtlCommand(dir, board, std::vector<std::string>(args.begin() + long(i), args.end()));
    if (reply.exitCode == CtlOk) {
        std::fwrite(reply.output.data(), 1, reply.output.size(), stdout);
    } else {
        std::fprintf(stderr, "expbord-sim ctl: %s\n", reply.output.c_str());
    }
    std::fflush(stdout);
    return reply.exitCode;
}

const char* ctlHelpText()
{
    return R"(Opdrachten (expbord-sim ctl [--dir MAP] [--board N] OPDRACHT [ARGUMENTEN]):
  keys HH HH ...        zet één toetsblok van 0..64 bytes (hexadecimaal) in de rij;
                        keys zonder bytes zet een leeg blok in de rij; mislukt
                        zolang CPUCS de 8051 in reset houdt
  type TEKST            zet de make- en breakcodes van TEKST in de rij (PS/2 set 2,
                        Amerikaanse indeling, hoofdletters met linker Shift), één
                        blok per toetsgebeurtenis; wat niet in de toetsbuffer (16
                        blokken) past, volgt zodra een programma toetsen leest;
                        leest 2 s niets, dan mislukt het en vervalt de rest
  controls HH ...       stel het stuurrapport in (0..8 bytes); een korter rapport
                        laat een bulk-read minder dan 8 bytes teruggeven
  fail OP [N|always|off] [--after K]
                        laat de volgende N (standaard 1) verzoeken van OP mislukken,
                        alle (always) of geen meer (off); met --after eerst K
                        verzoeken laten slagen. OP is een van: open close read write
                        leds text anchor abort bulkread bulkwrite (text is de
                        schrijfopdracht naar het display, hetzelfde als write)
  unplug                het bord verdwijnt: openen mislukt, elk verzoek en elke
                        wachtende read mislukt
  plug                  het bord komt terug; oude handles blijven ongeldig, nieuwe
                        kunnen geopend worden
  state                 de toestand van het bord als één JSON-object; cpucs 1
                        betekent: de 8051 staat in reset, de firmware draait niet
                        en alleen openen, sluiten, abort en de anchor-download
                        werken
  events [--since N]    het verzoekenlogboek als JSON-regels, oudste eerst, alleen
                        gebeurtenissen met volgnummer groter dan N. Elke regel heeft
                        seq, t_us, handle, op en ok, en per op: read bytes; write
                        bytes en text; leds pattern; anchor addr, length, sha256 en
                        bij één byte value; abort pipe; bulkread pipe en bytes;
                        bulkwrite pipe en bytes (hexadecimaal in hoofdletters)
Afsluitcode: 0 gelukt, 1 mislukt (melding op stderr), 2 verkeerd gebruik.
)";
}

} // namespace boardsim
