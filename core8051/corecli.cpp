#include "corecli.h"

#include "core.h"
#include "image.h"
#include "peripherals.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace core8051 {

namespace {

// Without --instructions a run that never reaches a jump to itself ends here.
constexpr uint64_t DEFAULT_LIMIT = 10'000'000;

void usage(FILE* out)
{
    std::fprintf(out,
                 "Gebruik: expbord-sim core run IMAGE [--instructions N] [--xram VAN:TOT]\n"
                 "\n"
                 "Voert IMAGE uit op de 8051-kern van het bord, zonder bord of venster, en\n"
                 "toont de toestand daarna als een JSON-object. IMAGE is Intel HEX als de\n"
                 "naam op .hex of .ihx eindigt, anders een ruw geheugenbeeld vanaf adres 0.\n"
                 "Programma- en datageheugen zijn samen 8 KB (0000..1FFF).\n"
                 "\n"
                 "  --instructions N  voer precies N instructies uit (decimaal); zonder deze\n"
                 "                    optie stopt de kern voor een sprong naar zichzelf\n"
                 "                    (SJMP $) waarop geen interrupt meer kan komen (EA\n"
                 "                    uit of geen bron aan), of na 10000000 instructies\n"
                 "  --xram VAN:TOT    toon ook het externe geheugen VAN..TOT (hexadecimaal)\n"
                 "  -h, --help        deze tekst\n"
                 "\n"
                 "Afsluitcode: 0 gelukt, 1 beeld onleesbaar of ongeldig, 2 verkeerd gebruik.\n");
}

int wrongUsage(const std::string& what)
{
    std::fprintf(stderr, "expbord-sim core: %s (zie --help)\n", what.c_str());
    return 2;
}

int imageFault(const std::string& path, const std::string& what)
{
    std::fprintf(stderr, "expbord-sim core: %s: %s\n", path.c_str(), what.c_str());
    return 1;
}

bool parseDecimal(const std::string& text, uint64_t& value)
{
    if (text.empty() || text.size() > 19)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + uint64_t(c - '0');
    }
    return true;
}

bool parseHex16(const std::string& text, uint32_t& value)
{
    if (text.empty() || text.size() > 4)
        return false;
    value = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        value = value << 4 | uint32_t(d);
    }
    return true;
}

bool endsWith(const std::string& s, const std::string& suffix)
{
    if (s.size() < suffix.size())
        return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char c = s[s.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}

// Reads a regular file whole; false with a Dutch reason.
bool readFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& why)
{
    // O_NONBLOCK: opening a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ENOENT ? "bestand bestaat niet" : "bestand kan niet worden gelezen";
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = "geen gewoon bestand";
        return false;
    }
    bytes.clear();
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            why = "bestand kan niet worden gelezen";
            return false;
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    if (bytes.empty()) {
        why = "bestand is leeg";
        return false;
    }
    return true;
}

void appendHex(std::string& out, unsigned value, int digits)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i)
        out += DIGITS[(value >> (4 * i)) & 0xF];
}

int run(const std::vector<std::string>& args)
{
    std::string image;
    bool haveLimit = false;
    uint64_t limit = 0;
    bool haveXram = false;
    uint32_t xFrom = 0, xTo = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--instructions" || a == "--xram") {
            if (i + 1 >= args.size())
                return wrongUsage("'" + a + "' heeft een waarde nodig");
            const std::string& v = args[++i];
            if (a == "--instructions") {
                if (!parseDecimal(v, limit))
                    return wrongUsage("'" + v + "' is geen aantal instructies");
                haveLimit = true;
            } else {
                const size_t colon = v.find(':');
                if (colon == std::string::npos || !parseHex16(v.substr(0, colon), xFrom) ||
                    !parseHex16(v.substr(colon + 1), xTo) || xTo < xFrom)
                    return wrongUsage("'" + v + "' is geen bereik VAN:TOT (hexadecimaal)");
                haveXram = true;
            }
            continue;
        }
        if (a.size() > 1 && a[0] == '-')
            return wrongUsage("onbekende optie '" + a + "'");
        if (!image.empty())
            return wrongUsage("één IMAGE verwacht, ook '" + a + "' gegeven");
        image = a;
    }
    if (image.empty())
        return wrongUsage("geef een IMAGE");

    std::vector<uint8_t> bytes;
    std::string why;
    if (!readFile(image, bytes, why))
        return imageFault(image, why);
    std::vector<uint8_t> memory;
    ImageError error;
    const bool hex = endsWith(image, ".hex") || endsWith(image, ".ihx");
    if (!(hex ? parseIntelHex(bytes, memory, error) : loadRawImage(bytes, memory, error)))
        return imageFault(image, (hex ? "ongeldig Intel HEX: " : "") + describe(error));

    Core core;
    Peripherals io(core);
    core.clearMemory();
    core.load(0, memory);
    io.reset();
    if (haveLimit)
        io.run(limit, false);
    else
        io.run(DEFAULT_LIMIT, true);

    std::string out = "{\"pc\":\"";
    appendHex(out, core.pc(), 4);
    out += "\",\"instructions\":" + std::to_string(core.instructions());
    out += ",\"cycles\":" + std::to_string(core.cycles());
    out += ",\"a\":\"";
    appendHex(out, core.a(), 2);
    out += "\",\"b\":\"";
    appendHex(out, core.b(), 2);
    out += "\",\"psw\":\"";
    appendHex(out, core.pswValue(), 2);
    out += "\",\"sp\":\"";
    appendHex(out, core.sp(), 2);
    out += "\",\"dptr\":\"";
    appendHex(out, core.dptr0(), 4);
    out += "\",\"iram\":\"";
    for (unsigned i = 0; i < 256; ++i)
        appendHex(out, core.iram(uint8_t(i)), 2);
    out += "\",\"xram\":\"";
    if (haveXram)
        for (uint32_t x = xFrom; x <= xTo; ++x)
            appendHex(out, core.xdata(uint16_t(x)), 2);
    out += "\"}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int coreMain(const std::vector<std::string>& args)
{
    if (args.empty())
        return wrongUsage("geef een opdracht: run");
    if (args[0] == "--help" || args[0] == "-h") {
        usage(stdout);
        return 0;
    }
    if (args[0] != "run")
        return wrongUsage("onbekende opdracht '" + args[0] + "'");
    return run(std::vector<std::string>(args.begin() + 1, args.end()));
}

} // namespace core8051
