// Boards on USB through libusb-1.0: the requests of the EZ-USB general-purpose
// driver as that driver defines them, and the board's own requests as
// usbprotocol.h describes them.
#pragma once

#include "devicelayer.h"
#include "usbids.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace device {

struct UsbBoardInfo {
    unsigned number = 0; // N of \\.\ezusb-N
    unsigned bus = 0;
    std::string ports; // port path from the root hub, "2" or "1.4"
    unsigned address = 0;
    usbids::UsbId id{};
    int cpucs = -1;            // -1: not read or not readable
    std::string where() const; // "bus 1 port 2 address 5 (0547:2131)"
};

// The EZ-USB boards on USB in board-number order (bus, then port path). With
// readCpucs each board is asked for CPUCS with the chip's read of 0xA0.
// error gets the libusb error when USB cannot be used at all.
std::vector<UsbBoardInfo> listUsbBoards(bool readCpucs, std::string* error = nullptr);

// The device plugged in at a port now, whatever its IDs; recognised tells
// whether it is one of the boards. None when the port is empty.
std::optional<UsbBoardInfo> usbDeviceAt(unsigned bus, const std::string& ports, bool& recognised);

// Where the board behind an open handle is on USB; none for another transport.
std::optional<UsbBoardInfo> usbBoardOf(Handle handle);

// libusb's text for one of its error codes in a language it knows ("nl", "en", ...).
std::string usbErrorText(int code, const char* locale);

// Board `number` on USB; nullptr when it is not there or does not open.
// path is only for the trace.
std::unique_ptr<Transport> openUsbTransport(unsigned number, const std::string& path);

} // namespace device
