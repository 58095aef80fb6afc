// Which transport serves a device path, and the failure trace for the socket
// transport (the USB transport traces its own failures with libusb's reasons).
#include "devicelayer.h"
#include "devicetrace.h"
#include "usbtransport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

} // namespace

std::unique_ptr<Transport> selectTransport(const std::string& path, const std::string& name)
{
    clearOpenAttempts();
    const char* forced = std::getenv("EXPBORD_TRANSPORT");
    const std::string mode = forced ? forced : "";
    if (!mode.empty() && mode != "sim" && mode != "usb") {
        noteOpenFailure(path, {"-", "EXPBORD_TRANSPORT", "must be sim or usb, not \"" + mode + "\"",
                               OpenAttempt::BadTransport});
        return nullptr;
    }
    if (mode != "usb") {
        const std::string socketPath = deviceFolder() + "/" + name;
        errno = 0;
        SocketOpenResult result;
        auto transport = openSocketTransport(socketPath, &result);
        if (transport)
            return std::make_unique<TracedTransport>(std::move(transport), path, socketPath);
        result.failure.where = socketPath;
        noteOpenFailure(path, result.failure);
        // A virtual board that answers owns the name, also when it refuses.
        if (result.served || mode == "sim")
            return nullptr;
    }
    const std::optional<unsigned> number = boardNumberOf(name);
    if (!number) {
        noteOpenFailure(
            path, {"usb", "", "not a board name of the form ezusb-N", OpenAttempt::NotABoardName});
        return nullptr;
    }
    return openUsbTransport(*number, path);
}

} // namespace device
