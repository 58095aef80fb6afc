#include "devicenames.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace device {

std::string deviceFolder()
{
    if (const char* dir = std::getenv("EXPBORD_DEVICE_DIR"); dir && *dir)
        return dir;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        return std::string(run) + "/expbord";
    return "/tmp/expbord-" + std::to_string(getuid());
}

std::string deviceName(const std::string& path)
{
    const std::string prefix = "\\\\.\\";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return {};
    std::string name = path.substr(prefix.size());
    if (name == "." || name == ".." ||
        name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return {};
    return name;
}

namespace {
constexpr std::string_view boardNamePrefix = "ezusb-";
}

std::string boardDeviceName(unsigned number)
{
    return std::string(boardNamePrefix) + std::to_string(number);
}

std::optional<unsigned> boardNumberOf(std::string_view name)
{
    if (!name.starts_with(boardNamePrefix))
        return std::nullopt;
    const std::string_view digits = name.substr(boardNamePrefix.size());
    // Unsigned from_chars takes no sign or space; every byte must be a digit.
    unsigned number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc{} || end != digits.data() + digits.size() || number > unsigned(INT_MAX))
        return std::nullopt;
    return number;
}

} // namespace device
