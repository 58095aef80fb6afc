// The transport table, which transport serves a device path, and the failure
// trace for the socket transport (the USB transport traces its own failures
// with libusb's reasons).
#include "ctlclient.h"
#include "devicelayer.h"
#include "devicetrace.h"
#include "localsocket.h"
#include "transports.h"
#include "usbtransport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace device {

namespace {

// Forwards to the socket transport and traces each request that fails.
class TracedTransport : public Transport {
public:
    TracedTransport(std::unique_ptr<Transport> inner, std::string path, std::string where)
        : inner_(std::move(inner)), path_(std::move(path)), where_(std::move(where))
    {}

    bool ioControl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                   uint32_t* bytesReturned) override
    {
        char name[40];
        std::snprintf(name, sizeof name, "control code 0x%08X", code);
        errno = 0;
        return check(inner_->ioControl(code, in, inLength, out, outLength, bytesReturned), name);
    }
    bool read(void* buffer, uint32_t length, uint32_t* bytesRead) override
    {
        errno = 0;
        return check(inner_->read(buffer, length, bytesRead), "read");
    }
    bool write(const void* buffer, uint32_t length, uint32_t* bytesWritten) override
    {
        errno = 0;
        return check(inner_->write(buffer, length, bytesWritten), "write");
    }
    bool close() override
    {
        errno = 0;
        return check(inner_->close(), "close");
    }
    void cancel() override { inner_->cancel(); }

private:
    bool check(bool ok, const char* request)
    {
        if (!ok && tracing()) {
            // The socket transport keeps no error of its own; errno is what the
            // last system call left, so it is named as such.
            const int error = errno;
            trace("sim", path_, where_, request,
                  error ? std::string("failed (last system error: ") + std::strerror(error) + ")"
                        : std::string("the board answered failure"));
        }
        return ok;
    }

    std::unique_ptr<Transport> inner_;
    std::string path_;
    std::string where_;
};

// ---- the virtual board: a Unix socket named like the device in the device folder

bool simServes(std::string_view)
{
    return true;
}

std::unique_ptr<Transport> simOpen(const std::string& path, const std::string& name, bool& claimed)
{
    const std::string socketPath = deviceFolder() + "/" + name;
    errno = 0;
    SocketOpenResult result;
    auto transport = openSocketTransport(socketPath, &result);
    if (transport)
        return std::make_unique<TracedTransport>(std::move(transport), path, socketPath);
    result.failure.where = socketPath;
    noteOpenFailure(path, result.failure);
    // A virtual board that answers owns the name, also when it refuses.
    claimed = result.served;
    return nullptr;
}

// The CPUCS value a virtual board reports through its control socket, or -1.
int simCpucs(const std::string& dir, unsigned board)
{
    boardsim::CtlReply reply = boardsim::sendCtlCommand(dir, int(board), {"state"}, 2000);
    if (reply.exitCode != boardsim::CtlOk)
        return -1;
    const size_t at = reply.output.find("\"cpucs\":");
    return at == std::string::npos ? -1 : std::atoi(reply.output.c_str() + at + 8);
}

BoardList simList()
{
    const std::string dir = deviceFolder();
    BoardList list;
    list.searched = "virtueel in " + dir;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return list;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const std::optional<unsigned> number = boardNumberOf(name);
        if (!number)
            continue;
        LocalConnection c = connectLocal(dir + "/" + name);
        if (c.result != LocalConnection::Connected)
            continue;
        ::close(c.fd);
        list.boards.push_back({*number, dir + "/" + name, "-", -1});
    }
    ::closedir(d);
    std::sort(list.boards.begin(), list.boards.end(),
              [](const BoardListing& a, const BoardListing& b) { return a.number < b.number; });
    for (BoardListing& b : list.boards)
        b.cpucs = simCpucs(dir, b.number);
    return list;
}

// ---- boards on USB: board N is the N-th EZ-USB board by bus and port

bool usbServes(std::string_view name)
{
    return boardNumberOf(name).has_value();
}

std::unique_ptr<Transport> usbOpen(const std::string& path, const std::string& name, bool&)
{
    return openUsbTransport(*boardNumberOf(name), path);
}

BoardList usbList()
{
    std::string error;
    BoardList list;
    for (const UsbBoardInfo& b : listUsbBoards(true, &error))
        list.boards.push_back({b.number,
                               "bus " + std::to_string(b.bus) + " poort " + b.ports + " adres " +
                                   std::to_string(b.address),
                               usbids::toString(b.id), b.cpucs});
    list.searched = "op USB" + (error.empty() ? "" : ": " + error);
    return list;
}

constexpr TransportRow rows[] = {
    {"sim", "virtueel", "virtueel bord", simServes, simOpen, simList},
    {"usb", "usb", "USB", usbServes, usbOpen, usbList},
};

} // namespace

std::span<const TransportRow> transportRows()
{
    return rows;
}

const TransportRow* findTransport(std::string_view name)
{
    for (const TransportRow& row : rows)
        if (name == row.name)
            return &row;
    return nullptr;
}

std::string transportNames(const char* conjunction)
{
    std::string text;
    for (size_t i = 0; i < std::size(rows); ++i) {
        if (i)
            text += i + 1 == std::size(rows) ? std::string(" ") + conjunction + " " : ", ";
        text += rows[i].name;
    }
    return text;
}

std::unique_ptr<Transport> selectTransport(const std::string& path, const std::string& name)
{
    clearOpenAttempts();
    const char* forced = std::getenv("EXPBORD_TRANSPORT");
    const std::string mode = forced ? forced : "";
    if (!mode.empty() && !findTransport(mode)) {
        noteOpenFailure(path, {"-", "EXPBORD_TRANSPORT",
                               "must be " + transportNames("or") + ", not \"" + mode + "\"",
                               OpenAttempt::BadTransport});
        return nullptr;
    }
    for (const TransportRow& row : rows) {
        if (!mode.empty() && mode != row.name)
            continue;
        if (!row.serves(name)) {
            noteOpenFailure(path, {row.name, "", "not a board name of the form ezusb-N",
                                   OpenAttempt::NotABoardName});
            continue;
        }
        bool claimed = false;
        if (auto transport = row.open(path, name, claimed))
            return transport;
        if (claimed)
            return nullptr;
    }
    return nullptr;
}

} // namespace device
