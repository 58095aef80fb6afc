#include "usbids.h"
#include "devicetrace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace usbids {

namespace {

std::optional<uint16_t> hex16(std::string_view s)
{
    if (s.empty() || s.size() > 4)
        return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return uint16_t(value);
}

} // namespace

std::optional<std::vector<UsbId>> parseIdList(std::string_view text)
{
    std::vector<UsbId> ids;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ',' || text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        size_t end = text.find_first_of(", \t", i);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view entry = text.substr(i, end - i);
        size_t colon = entry.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        auto vendor = hex16(entry.substr(0, colon));
        auto product = hex16(entry.substr(colon + 1));
        if (!vendor || !product)
            return std::nullopt;
        ids.push_back({*vendor, *product});
        i = end;
    }
    return ids;
}

std::vector<UsbId> boardIds()
{
    std::vector<UsbId> ids;
    for (const KnownChip& chip : knownChips)
        ids.push_back(chip.id);
    if (const char* extra = std::getenv("EXPBORD_USB_IDS"); extra && *extra) {
        if (auto parsed = parseIdList(extra))
            ids.insert(ids.end(), parsed->begin(), parsed->end());
        else
            device::trace("usb", "", "EXPBORD_USB_IDS", "ignored",
                          std::string("malformed list \"") + extra + "\"");
    }
    return ids;
}

bool isBoard(UsbId id, const std::vector<UsbId>& ids)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string toString(UsbId id)
{
    char text[10];
    std::snprintf(text, sizeof text, "%04X:%04X", id.vendor, id.product);
    return text;
}

} // namespace usbids
