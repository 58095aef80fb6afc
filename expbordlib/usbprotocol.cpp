#include "usbprotocol.h"
#include "devicetrace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace usbprotocol {

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool number(std::string_view text, unsigned long max, unsigned long& value)
{
    std::string s(text);
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(s.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0' && value <= max;
}

} // namespace

bool parse(std::string_view text, BoardProtocol& protocol, std::string& error)
{
    BoardProtocol result = protocol;
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trim(line);
        if (line.empty())
            continue;
        size_t equals = line.find('=');
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        if (equals == std::string_view::npos) {
            error = where + "expected KEY = VALUE";
            return false;
        }
        std::string_view key = trim(line.substr(0, equals));
        std::string_view value = trim(line.substr(equals + 1));
        unsigned long n = 0;
        if (key == "display-pipe") {
            // The key pipe carries data from the board; it cannot take the text.
            if (!number(value, 31, n) || n == result.keyPipe) {
                error = where + "display-pipe must be a pipe number 1..31";
                return false;
            }
            result.displayPipe = uint32_t(n);
        } else if (key == "leds-request") {
            // 0xA0..0xAF are the chip's and the loaders' own requests.
            if (!number(value, 0xFF, n) || (n >= 0xA0 && n <= 0xAF)) {
                error = where + "leds-request must be 0..255 outside 0xA0..0xAF";
                return false;
            }
            result.ledsRequest = uint8_t(n);
        } else {
            error = where + "unknown key \"" + std::string(key) + "\"";
            return false;
        }
    }
    protocol = result;
    return true;
}

std::string configPath()
{
    if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir && *dir == '/')
        return std::string(dir) + "/expbord/usb.conf";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/expbord/usb.conf";
    return {};
}

BoardProtocol load()
{
    BoardProtocol protocol;
    const std::string path = configPath();
    if (path.empty())
        return protocol;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno != ENOENT)
            device::trace("usb", "", path, "read configuration", std::strerror(errno));
        return protocol;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    if (!parse(text.str(), protocol, error))
        device::trace("usb", "", path, "read configuration", error + "; defaults used");
    return protocol;
}

} // namespace usbprotocol
