#include "devicelayer.h"
#include "usbtransport.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace device {

namespace {

// Handles are never reused within a process, so a stale handle fails instead
// of reaching another device.
struct HandleTable {
    std::mutex mutex;
    std::map<Handle, std::shared_ptr<Transport>> open;
    Handle next = 1;
};

// Never destroyed: a quit's cancel may still walk it on its own thread while
// the process runs its exit handlers.
HandleTable& table()
{
    static HandleTable& t = *new HandleTable;
    return t;
}

std::atomic<bool> everythingCancelled{false};

std::shared_ptr<Transport> lookup(Handle handle)
{
    HandleTable& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.open.find(handle);
    return it == t.open.end() ? nullptr : it->second;
}

} // namespace

Handle openDevice(const char* path)
{
    if (!path)
        return INVALID_HANDLE_VALUE;
    std::string name = deviceName(path);
    if (name.empty() || everythingCancelled)
        return INVALID_HANDLE_VALUE;
    std::unique_ptr<Transport> transport = selectTransport(path, name);
    if (!transport)
        return INVALID_HANDLE_VALUE;
    HandleTable& t = table();
    std::lock_guard lock(t.mutex);
    // cancelAllDevices() may have walked the table while this one opened.
    if (everythingCancelled)
        transport->cancel();
    Handle handle = t.next++;
    t.open.emplace(handle, std::move(transport));
    return handle;
}

bool closeDevice(Handle handle)
{
    std::shared_ptr<Transport> transport;
    {
        HandleTable& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.open.find(handle);
        if (it == t.open.end())
            return false;
        transport = std::move(it->second);
        t.open.erase(it);
    }
    return transport->close();
}

bool ioControl(Handle handle, uint32_t code, const void* in, uint32_t inLength, void* out,
               uint32_t outLength, uint32_t* bytesReturned)
{
    auto transport = lookup(handle);
    return transport && transport->ioControl(code, in, inLength, out, outLength, bytesReturned);
}

bool readDevice(Handle handle, void* buffer, uint32_t length, uint32_t* bytesRead)
{
    auto transport = lookup(handle);
    return transport && transport->read(buffer, length, bytesRead);
}

bool writeDevice(Handle handle, const void* buffer, uint32_t length, uint32_t* bytesWritten)
{
    auto transport = lookup(handle);
    return transport && transport->write(buffer, length, bytesWritten);
}

bool cancelDevice(Handle handle)
{
    auto transport = lookup(handle);
    if (!transport)
        return false;
    transport->cancel();
    return true;
}

std::optional<UsbBoardInfo> usbBoardOf(Handle handle)
{
    auto transport = lookup(handle);
    const UsbBoardInfo* info = transport ? transport->usbBoard() : nullptr;
    return info ? std::optional<UsbBoardInfo>(*info) : std::nullopt;
}

int allDevicesCancelledFd()
{
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

bool allDevicesCancelled()
{
    return everythingCancelled;
}

void cancelAllDevices()
{
    // The flag first: an open or a request that starts after this point sees
    // it; one already past its check is in the table and cancelled below.
    if (everythingCancelled.exchange(true))
        return;
    if (const int fd = allDevicesCancelledFd(); fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
    std::vector<std::shared_ptr<Transport>> open;
    {
        HandleTable& t = table();
        std::lock_guard lock(t.mutex);
        for (auto& [handle, transport] : t.open)
            open.push_back(transport);
    }
    for (auto& transport : open)
        transport->cancel();
}

} // namespace device
