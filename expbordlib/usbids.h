// Which USB devices are EZ-USB boards: the AN21xx/FX chips as they enumerate
// before any firmware runs, plus the IDs a user names in $EXPBORD_USB_IDS,
// because a board's own firmware may re-enumerate under IDs of its own.
#pragma once

#include "boardids.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usbids {

struct UsbId {
    uint16_t vendor;
    uint16_t product;
    friend bool operator==(const UsbId&, const UsbId&) = default;
};

struct KnownChip {
    UsbId id;
    const char* name;
};

// Unprogrammed IDs of the chips whose CPUCS lies at 0x7F92, and the IDs our
// own board firmware (boardfw/) enumerates under. The FX2 family (CPUCS at
// 0xE600, e.g. 04B4:8613) is left out on purpose: our anchor downloads would
// write the wrong register.
inline constexpr KnownChip knownChips[] = {
    {{0x0547, 0x2122}, "EZ-USB AN2122"},
    {{0x0547, 0x2125}, "EZ-USB AN2121/AN2125"},
    {{0x0547, 0x2126}, "EZ-USB AN2126"},
    {{0x0547, 0x2131}, "EZ-USB AN2131/AN2135"},
    {{0x0547, 0x2136}, "EZ-USB AN2136"},
    {{0x0547, 0x2225}, "EZ-USB AN2225"},
    {{0x0547, 0x2226}, "EZ-USB AN2226"},
    {{0x0547, 0x2235}, "EZ-USB AN2235"},
    {{0x0547, 0x2236}, "EZ-USB AN2236"},
    {{0x04B4, 0x6473}, "EZ-USB FX (CY7C646xx)"},
    {{EXPBORD_VENDOR_ID, EXPBORD_PLAYER_PRODUCT_ID}, "expbord player board"},
    {{EXPBORD_VENDOR_ID, EXPBORD_JOG_PRODUCT_ID}, "expbord jog board"},
};

// "VVVV:PPPP[,VVVV:PPPP...]" in hex; separators may also be spaces. Nullopt
// when any entry is malformed, so a typo is not silently half-used.
std::optional<std::vector<UsbId>> parseIdList(std::string_view text);

// The known chips plus $EXPBORD_USB_IDS (ignored, with a trace line, when malformed).
std::vector<UsbId> boardIds();

bool isBoard(UsbId id, const std::vector<UsbId>& ids);

// "0547:2131"
std::string toString(UsbId id);

} // namespace usbids
