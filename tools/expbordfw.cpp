// expbord-fw: loads firmware into the board from the shell, with the board
// library's requests: hold the 8051 in reset, write the image, release it.
// Every failure says why after the programs' own Dutch sentence.
#include "boardreturn.h"
#include "devicetrace.h"
#include "ezusb.h"
#include "firmwareimage.h"
#include "transports.h"
#include "unitexpbordlib.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr ezusb::MemoryRegion RAM = ezusb::PROGRAM_RAM;
constexpr uint16_t CPUCS = ezusb::CPUCS_ADDRESS;

std::string hex4(uint32_t value)
{
    char text[12];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// "0x0000..0x1B3F"
std::string ramText()
{
    return hex4(RAM.first) + ".." + hex4(RAM.last);
}

void usage(FILE* out)
{
    std::fprintf(out,
                 "Gebruik: expbord-fw [--board N] [--wait[=SECONDEN]] [-v] [--] IMAGE\n"
                 "        expbord-fw [opties] player|jog\n"
                 "        expbord-fw --list\n"
                 "\n"
                 "Laadt het firmwarebestand IMAGE in het experimenteerbord \\\\.\\ezusb-N\n"
                 "(standaard bord 0): de processor wordt in reset gehouden, het beeld wordt\n"
                 "in het geheugen geschreven en de reset wordt weer opgeheven. IMAGE is een\n"
                 "ruw geheugenbeeld vanaf adres 0 (.bix) of Intel HEX (.hex, .ihx); de soort\n"
                 "wordt aan de inhoud herkend. Het geheugen loopt van %s tot %s.\n"
                 "player of jog laadt de eigen firmware van het spelerbord of het jogbord\n"
                 "(expbord-player.hex, expbord-jog.hex), gezocht naast dit programma en dan\n"
                 "in %s daarvandaan (voor /usr/bin is dat\n"
                 "/usr/share/expbord/firmware); een bestand met die naam heet ./player of ./jog.\n"
                 "\n"
                 "  --board N         bordnummer (standaard 0)\n"
                 "  --wait[=SECONDEN] wacht na het vrijgeven tot het bord terug is: als nieuw\n"
                 "                    apparaat op dezelfde USB-poort, of na 1 seconde als\n"
                 "                    hetzelfde (standaard hoogstens 10 seconden)\n"
                 "  -v, --verbose     toon elk verzoek aan het bord\n"
                 "  --list            toon de bereikbare borden (virtueel en USB)\n"
                 "  --                einde van de opties\n"
                 "  -h, --help        deze tekst\n"
                 "\n"
                 "Een virtueel bord wordt gezocht in $EXPBORD_DEVICE_DIR, anders in\n"
                 "$XDG_RUNTIME_DIR/expbord, anders in /tmp/expbord-<uid>; is daar geen\n"
                 "ezusb-N, dan is bord N het N-de EZ-USB-bord op USB.\n"
                 "EXPBORD_TRANSPORT=sim of usb kiest er een; EXPBORD_DEBUG=1 meldt elke\n"
                 "mislukte aanvraag op stderr.\n"
                 "Afsluitcode: 0 gelukt, 1 mislukt, 2 verkeerd gebruik.\n",
                 hex4(RAM.first).c_str(), hex4(RAM.last).c_str(), FIRMWARE_FROM_BIN);
}

int wrongUsage(const std::string& what)
{
    std::fprintf(stderr, "expbord-fw: %s (zie --help)\n", what.c_str());
    return 2;
}

// The folder this program was started from, for the images built beside it.
std::string programFolder()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    const std::string self(path, size_t(n));
    return self.substr(0, self.rfind('/'));
}

// A board's own image by the board's name ("player", "jog"): the HEX file
// beside the program (a build's bin folder), else the installed one, found
// from the program's folder so that it holds for any prefix. Empty with why
// filled when there is none; other arguments are paths as given.
std::string imageForName(const std::string& name, std::vector<std::string>& why)
{
    const std::string file = "expbord-" + name + ".hex";
    std::vector<std::string> folders;
    if (const std::string own = programFolder(); !own.empty()) {
        folders.push_back(own);
        folders.push_back(
            (std::filesystem::path(own) / FIRMWARE_FROM_BIN).lexically_normal().string());
    }
    for (const std::string& folder : folders) {
        const std::string path = folder + "/" + file;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return path;
    }
    why.push_back("Geen firmware voor het " +
                  std::string(name == "jog" ? "jogbord" : "spelerbord") + " gevonden: " + file +
                  " staat niet in " + folders.front() +
                  (folders.size() > 1 ? " en niet in " + folders.back() : std::string()) + ".");
    return {};
}

struct Image {
    bool hex = false;
    // Runs of bytes and where they go, in address order.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> runs;
    size_t bytes = 0;
};

// Reads and checks the whole image before the board is touched; false with
// the lines that say why.
bool loadImage(const char* path, Image& image, std::vector<std::string>& why)
{
    // O_NONBLOCK: opening a FIFO would wait for a writer.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why.push_back(std::string("Bestand: ") + std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why.push_back("Bestand: geen gewoon bestand");
        return false;
    }
    std::vector<uint8_t> bytes(size_t(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            why.push_back(std::string("Bestand: ") +
                          (n < 0 ? std::strerror(errno) : "korter dan gemeld"));
            ::close(fd);
            return false;
        }
        got += size_t(n);
    }
    ::close(fd);
    if (bytes.empty()) {
        why.push_back("Bestand: leeg (0 bytes)");
        return false;
    }
    if (firmware::isIntelHex(bytes)) {
        image.hex = true;
        firmware::HexError error;
        auto collect = [&](uint32_t address, std::span<const uint8_t> run) {
            image.runs.emplace_back(uint16_t(address),
                                    std::vector<uint8_t>(run.begin(), run.end()));
            image.bytes += run.size();
            return true;
        };
        if (!firmware::parseIntelHex(bytes, collect, error)) {
            std::string line = "Intel HEX";
            if (error.line)
                line += ", regel " + std::to_string(error.line);
            switch (error.kind) {
            case firmware::HexError::Checksum:
                line += ": controlegetal klopt niet";
                break;
            case firmware::HexError::OutsideMemory:
                line += ": gegevens buiten het geheugen van het bord, op adres " +
                        hex4(uint32_t(error.address)) + " (geheugen " + ramText() + ")";
                break;
            case firmware::HexError::NoEndRecord:
                line += ": het bestand eindigt zonder eindrecord (afgebroken?)";
                break;
            default:
                line += ": geen geldig record (" + error.message + ")";
                break;
            }
            why.push_back(line);
            return false;
        }
        if (image.runs.empty()) {
            why.push_back("Intel HEX: het bestand bevat geen gegevens");
            return false;
        }
        return true;
    }
    if (bytes.size() > RAM.size()) {
        why.push_back("Het beeld is " + std::to_string(bytes.size()) +
                      " bytes; het geheugen van het bord (" + ramText() + ") houdt er " +
                      std::to_string(RAM.size()) + ".");
        return false;
    }
    image.bytes = bytes.size();
    image.runs.emplace_back(RAM.first, std::move(bytes));
    return true;
}

std::vector<std::string> openAttempts(const std::string& devicePath)
{
    std::vector<std::string> lines = {"Apparaat: " + devicePath};
    for (const device::OpenAttempt& a : device::lastOpenAttempts()) {
        const device::TransportRow* row = device::findTransport(a.transport);
        const std::string kind = row ? row->description : "keuze van transport";
        lines.push_back("Geprobeerd: " + kind + (a.where.empty() ? "" : ", " + a.where) + ": " +
                        device::openFailureText(a));
    }
    return lines;
}

void report(const std::string& first, const std::vector<std::string>& details)
{
    std::string text = first + "\n";
    for (const std::string& d : details)
        text += "  " + d + "\n";
    std::fputs(text.c_str(), stderr);
}

std::string cpucsText(int cpucs)
{
    if (cpucs < 0)
        return "onbekend";
    return std::to_string(cpucs) + (cpucs & 1 ? " (8051 in reset)" : " (8051 loopt)");
}

int list()
{
    struct Row {
        std::string board, transport, where, id, cpucs;
    };
    std::vector<Row> rows;
    std::string searched;
    for (const device::TransportRow& transport : device::transportRows()) {
        const device::BoardList found = transport.list();
        searched += (searched.empty() ? "" : ", of ") + found.searched;
        for (const device::BoardListing& b : found.boards)
            rows.push_back(
                {std::to_string(b.number), transport.kind, b.where, b.id, cpucsText(b.cpucs)});
    }
    if (rows.empty()) {
        std::printf("Geen borden gevonden (%s).\n", searched.c_str());
        return 0;
    }
    std::printf("%-5s %-9s %-40s %-10s %s\n", "bord", "soort", "plaats", "ID", "CPUCS");
    for (const Row& r : rows)
        std::printf("%-5s %-9s %-40s %-10s %s\n", r.board.c_str(), r.transport.c_str(),
                    r.where.c_str(), r.id.c_str(), r.cpucs.c_str());
    return 0;
}

std::string placeText(const device::UsbBoardInfo& b)
{
    return "bus " + std::to_string(b.bus) + " poort " + (b.ports.empty() ? "?" : b.ports) +
           " adres " + std::to_string(b.address) + " (" + usbids::toString(b.id) + ")";
}

// After the release: waits for the board as a new device when its firmware
// enumerates anew, or for the same one when it does not.
int waitForReturn(const std::string& devicePath, const std::optional<device::UsbBoardInfo>& before,
                  std::chrono::steady_clock::time_point released, int waitSeconds, bool verbose)
{
    const device::BoardReturn r =
        device::waitForBoard(devicePath, before, released, std::chrono::seconds(waitSeconds));
    const std::string waited = "Gewacht: " + std::to_string(r.waited.count()) + " ms (hoogstens " +
                               std::to_string(waitSeconds) + " s)";
    switch (r.result) {
    case device::BoardReturn::Back:
    case device::BoardReturn::Stayed:
        closeBoard(r.handle);
        if (verbose) {
            std::string how;
            if (r.found)
                how = r.result == device::BoardReturn::Back
                          ? " als nieuw apparaat, " + placeText(*r.found)
                          : " als hetzelfde apparaat (de firmware meldt zich niet opnieuw aan)";
            std::printf("bord weer open na %lld ms%s\n", static_cast<long long>(r.waited.count()),
                        how.c_str());
        }
        return 0;
    case device::BoardReturn::UnknownIds:
        report("Het opnieuw openen van de EZ-USB driver is mislukt!",
               {"Apparaat: " + devicePath, waited,
                "Het bord kwam terug op " + placeText(*r.found) +
                    ", maar dat ID is geen bekend EZ-USB-bord.",
                "Voeg het toe aan EXPBORD_USB_IDS (bijvoorbeeld EXPBORD_USB_IDS=" +
                    usbids::toString(r.found->id) + ") en open het bord opnieuw."});
        return 1;
    case device::BoardReturn::TimedOut:
    case device::BoardReturn::Cancelled:
        break;
    }
    std::vector<std::string> lines = {"Apparaat: " + devicePath, waited};
    if (before)
        lines.push_back(r.found ? "Op de plaats van het bord: " + placeText(*r.found) +
                                      ", niet te openen."
                                : "Op bus " + std::to_string(before->bus) + " poort " +
                                      before->ports + " is het bord niet teruggekomen.");
    // What the last open tried, when the wait got as far as an open.
    if (!before || r.found) {
        const std::vector<std::string> tried = openAttempts(devicePath);
        lines.insert(lines.end(), tried.begin() + 1, tried.end());
    }
    report("Het opnieuw openen van de EZ-USB driver is mislukt!", lines);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string board = "0";
    const char* image = nullptr;
    bool verbose = false, listBoards = false, options = true;
    int waitSeconds = -1;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "--board") {
            if (++i == argc || !*argv[i])
                return wrongUsage("--board verwacht een bordnummer");
            board = argv[i];
        } else if (options && arg.rfind("--board=", 0) == 0) {
            if (arg.size() == 8)
                return wrongUsage("--board= verwacht een bordnummer");
            board = arg.substr(8);
        } else if (options && arg == "--wait") {
            waitSeconds = 10;
        } else if (options && arg.rfind("--wait=", 0) == 0) {
            const std::string value = arg.substr(7);
            if (value.empty() || value.size() > 4 ||
                value.find_first_not_of("0123456789") != std::string::npos)
                return wrongUsage("--wait= verwacht een aantal seconden");
            waitSeconds = std::atoi(value.c_str());
        } else if (options && (arg == "-v" || arg == "--verbose")) {
            verbose = true;
        } else if (options && arg == "--list") {
            listBoards = true;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            return wrongUsage("onbekende optie " + arg);
        } else if (!image) {
            image = argv[i];
        } else {
            return wrongUsage("meer dan één firmwarebestand");
        }
    }
    if (listBoards)
        return image ? wrongUsage("--list neemt geen firmwarebestand") : list();
    if (!image)
        return wrongUsage("geen firmwarebestand opgegeven");

    const std::string devicePath = "\\\\.\\ezusb-" + board;
    std::vector<std::string> why;
    auto failedFor = [](const std::string& what) {
        return "Downloaden van firmware \"" + what + "\" naar het experimenteerbord is mislukt!";
    };
    std::string imagePath = image;
    if (imagePath == "player" || imagePath == "jog") {
        imagePath = imageForName(image, why);
        if (imagePath.empty()) {
            report(failedFor(image), why);
            return 1;
        }
        image = imagePath.c_str();
    }
    const std::string failed = failedFor(image);

    Image loaded;
    if (!loadImage(image, loaded, why)) {
        report(failed, why);
        return 1;
    }

    BoardHandle device = openBoard(devicePath.c_str());
    if (device == INVALID_HANDLE_VALUE) {
        report("Het openen van de VEK driver is mislukt!", openAttempts(devicePath));
        return 1;
    }
    // Where the board is, to know it again when its firmware enumerates anew.
    const std::optional<device::UsbBoardInfo> before = device::usbBoardOf(device);
    auto step = [&](const std::string& what, bool ok) {
        if (verbose)
            std::printf("%s: %s\n", what.c_str(), ok ? "gelukt" : "mislukt");
        return ok;
    };
    const std::string where = "Apparaat: " + devicePath;
    if (!step("geheugendownload " + hex4(CPUCS) + " := 1 (processor vasthouden)",
              setBoardReset(device, 1))) {
        closeBoard(device);
        report(failed, {where, "Het vasthouden van de processor (CPUCS " + hex4(CPUCS) +
                                   " := 1) is mislukt; het bord is niet veranderd."});
        return 1;
    }
    for (const auto& [address, bytes] : loaded.runs) {
        const std::string what =
            "geheugendownload " + hex4(address) + ", " + std::to_string(bytes.size()) + " bytes";
        if (!step(what, writeBoardMemory(device, address, bytes.data(), uint32_t(bytes.size())))) {
            closeBoard(device);
            report(failed, {where,
                            "Het schrijven van " + std::to_string(bytes.size()) +
                                " bytes op adres " + hex4(address) + " is mislukt.",
                            "De processor van het bord is in reset gehouden (CPUCS = 1)."});
            return 1;
        }
    }
    if (!step("geheugendownload " + hex4(CPUCS) + " := 0 (processor vrijgeven)",
              setBoardReset(device, 0))) {
        closeBoard(device);
        report(failed, {where,
                        "Het vrijgeven van de processor (CPUCS " + hex4(CPUCS) +
                            " := 0) is mislukt; het beeld staat in het geheugen.",
                        "De processor van het bord is in reset gehouden (CPUCS = 1)."});
        return 1;
    }
    const auto released = std::chrono::steady_clock::now();
    closeBoard(device);
    if (waitSeconds < 0)
        return 0;
    return waitForReturn(devicePath, before, released, waitSeconds, verbose);
}
