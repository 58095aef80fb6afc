// Where the boards' devices live and what they are called: the device folder
// of the virtual boards, the device path's name, and board N's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace device {

// $EXPBORD_DEVICE_DIR, else $XDG_RUNTIME_DIR/expbord, else /tmp/expbord-<uid>.
std::string deviceFolder();
// The name after "\\.\", or empty when path is not of that form or the name
// could leave the device folder.
std::string deviceName(const std::string& path);

// Board N's device name, "ezusb-N": the virtual board's socket and the key
// to the N-th board on USB.
std::string boardDeviceName(unsigned number);
// N of a board's device name: decimal digits after "ezusb-", at most INT_MAX;
// nothing for any other name (also "ezusb-N.ctl").
std::optional<unsigned> boardNumberOf(std::string_view name);

} // namespace device
