// The transports that can serve a board's device name, one row each. The
// device layer opens a name through the rows in order, expbord-fw lists the
// boards of every row and names a row to its user by its description. A new
// transport is a new row here and its source file in the library.
#pragma once

#include "devicelayer.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace device {

// One board a transport reaches, as `expbord-fw --list` shows it.
struct BoardListing {
    unsigned number = 0; // N of \\.\ezusb-N
    std::string where;   // Dutch: the socket path, or bus, port and address
    std::string id;      // the USB IDs, "-" without
    int cpucs = -1;      // -1: unknown
};

struct BoardList {
    std::vector<BoardListing> boards; // in board order
    std::string searched;             // Dutch: where it looked, and why it could not
};

struct TransportRow {
    const char* name;        // EXPBORD_TRANSPORT's value and the trace's transport
    const char* kind;        // Dutch, one word: the kind of board in a listing
    const char* description; // Dutch: the transport in a failed open's lines
    // Whether it can serve this device name at all.
    bool (*serves)(std::string_view name);
    // Opens path ("\\.\" + name), or notes why not and gives nullptr; claimed
    // is set when the name is taken even so (a virtual board that refuses),
    // so that no later row tries it.
    std::unique_ptr<Transport> (*open)(const std::string& path, const std::string& name,
                                       bool& claimed);
    BoardList (*list)();
};

// In the order the device layer tries them.
std::span<const TransportRow> transportRows();
// The row of that name, or null.
const TransportRow* findTransport(std::string_view name);
// The rows' names for a user: "sim of usb" (conjunction "of"), or "sim or usb".
std::string transportNames(const char* conjunction);

} // namespace device
