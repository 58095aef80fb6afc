// The board's own requests on USB. The general-purpose driver's requests are
// fixed by the chip and that driver; these three are defined by the board's
// firmware, so the two numbers another firmware may change are read from
// $XDG_CONFIG_HOME/expbord/usb.conf (else ~/.config/expbord/usb.conf):
//
//   # lines of KEY = VALUE, '#' starts a comment
//   display-pipe = 2        # pipe of the display text's bulk OUT transfer
//   leds-request = 0xB1     # vendor request that sets the LED pattern
//
// The key-data read is always a bulk IN read of pipe 0.
#pragma once

#include "boardids.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace usbprotocol {

struct BoardProtocol {
    uint32_t keyPipe = 0;
    uint32_t displayPipe = 2;
    // Control OUT, vendor, device: bRequest = this, wValue = pattern, wIndex = 0, no data.
    uint8_t ledsRequest = EXPBORD_LEDS_REQUEST;
};

// False with a reason (naming the line) when text is not a valid file; the
// protocol is then left as it was.
bool parse(std::string_view text, BoardProtocol& protocol, std::string& error);

std::string configPath();

// The defaults, changed by the configuration file when there is one; a file
// that cannot be read or parsed leaves the defaults and is traced.
BoardProtocol load();

} // namespace usbprotocol
