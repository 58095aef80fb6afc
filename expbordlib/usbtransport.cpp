// All handles of one board in this process share one libusb device handle and
// its claimed interface, so that an abort on one handle reaches a read pending
// on another, as the general-purpose driver's abort does. Every request is an
// asynchronous transfer waited for on the calling thread while one event
// thread per process runs libusb's event handling; that way an abort or a
// cancel from another thread can end a transfer that has no time-out.
#include "usbtransport.h"
#include "devicetrace.h"
#include "ezusb.h"
#include "usbprotocol.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace device {

namespace {

// Bounds for everything but the key read, which waits for a key without end.
// A control request on a full-speed bus takes a few ms; one second means the
// board is not answering.
constexpr unsigned CONTROL_TIMEOUT_MS = 1000;
constexpr unsigned BULK_TIMEOUT_MS = 1000;
// The download request allows up to 64 KiB a transfer; shell loaders send
// binary images in 4 KiB pieces, which every host controller handles.
constexpr size_t ANCHOR_CHUNK = 4096;
// bmRequestType of vendor requests to the device.
constexpr uint8_t VENDOR_OUT = 0x40;
constexpr uint8_t VENDOR_IN = 0xC0;

std::string usbError(int code)
{
    return std::string(libusb_error_name(code)) + " (" + libusb_strerror(code) + ")";
}

std::string transferError(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return "completed";
    case LIBUSB_TRANSFER_ERROR:
        return "transfer failed";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "timed out";
    case LIBUSB_TRANSFER_CANCELLED:
        return "cancelled (aborted)";
    case LIBUSB_TRANSFER_STALL:
        return "stalled (the board refused the request)";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "device gone (unplugged)";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "overflow (the board sent more than asked)";
    }
    return "unknown transfer status";
}

// One libusb context per process, with the thread that runs its events. Once
// made it stays until the process ends: made again for every open, it would
// rescan the bus and restart libusb's hotplug monitor at each attempt of a
// wait for a re-enumerated board, and drop the monitor just as the board goes.
class UsbContext {
public:
    static std::shared_ptr<UsbContext> get(std::string& error, int& code)
    {
        static std::mutex mutex;
        static std::shared_ptr<UsbContext> current;
        std::lock_guard lock(mutex);
        if (current)
            return current;
        libusb_context* ctx = nullptr;
        int rc = libusb_init(&ctx);
        if (rc != 0) {
            error = "libusb_init: " + usbError(rc);
            code = rc;
            return nullptr;
        }
        auto c = std::shared_ptr<UsbContext>(new UsbContext(ctx));
        current = c;
        return c;
    }

    ~UsbContext()
    {
        stop_ = true;
        libusb_interrupt_event_handler(ctx_);
        events_.join();
        libusb_exit(ctx_);
    }

    libusb_context* ctx() const { return ctx_; }

private:
    explicit UsbContext(libusb_context* ctx) : ctx_(ctx)
    {
        events_ = std::thread([this] {
            while (!stop_) {
                timeval tv{0, 200000};
                libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
            }
        });
    }

    libusb_context* ctx_;
    std::atomic<bool> stop_{false};
    std::thread events_;
};

struct DeviceList {
    libusb_device** devices = nullptr;
    ssize_t count = 0;
    ~DeviceList()
    {
        if (devices)
            libusb_free_device_list(devices, 1);
    }
};

struct Found {
    UsbBoardInfo info;
    libusb_device* device;
    std::vector<uint8_t> portNumbers;
};

// Every device when allIds, else only the boards recognised.
std::vector<Found> findDevices(libusb_context* ctx, DeviceList& list, std::string& error, int& code,
                               bool allIds)
{
    std::vector<Found> found;
    list.count = libusb_get_device_list(ctx, &list.devices);
    if (list.count < 0) {
        error = "libusb_get_device_list: " + usbError(int(list.count));
        code = int(list.count);
        list.devices = nullptr;
        return found;
    }
    const std::vector<usbids::UsbId> ids = usbids::boardIds();
    for (ssize_t i = 0; i < list.count; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list.devices[i], &desc) != 0)
            continue;
        usbids::UsbId id{desc.idVendor, desc.idProduct};
        if (!allIds && !usbids::isBoard(id, ids))
            continue;
        Found f;
        f.device = list.devices[i];
        uint8_t ports[8];
        int n = libusb_get_port_numbers(f.device, ports, sizeof ports);
        f.portNumbers.assign(ports, ports + std::max(n, 0));
        f.info.bus = libusb_get_bus_number(f.device);
        f.info.address = libusb_get_device_address(f.device);
        f.info.id = id;
        for (size_t p = 0; p < f.portNumbers.size(); ++p) {
            if (p)
                f.info.ports += '.';
            f.info.ports += std::to_string(f.portNumbers[p]);
        }
        found.push_back(std::move(f));
    }
    // Board numbers follow where a board is plugged in, not the order the
    // kernel happened to enumerate them.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.info.bus != b.info.bus)
            return a.info.bus < b.info.bus;
        if (a.portNumbers != b.portNumbers)
            return a.portNumbers < b.portNumbers;
        return a.info.address < b.info.address;
    });
    for (size_t i = 0; i < found.size(); ++i)
        found[i].info.number = unsigned(i);
    return found;
}

std::vector<Found> findBoards(libusb_context* ctx, DeviceList& list, std::string& error, int& code)
{
    return findDevices(ctx, list, error, code, false);
}

class UsbTransport;

void LIBUSB_CALL transferDone(libusb_transfer* transfer);

// A transfer on its way, ended by transferDone on the event thread.
struct Pending {
    Pending(libusb_transfer* t, const UsbTransport* owner)
        : transfer(t), owner(owner), endpoint(t->endpoint)
    {
        t->callback = transferDone;
        t->user_data = this;
    }

    libusb_transfer* const transfer;
    const UsbTransport* const owner;
    const uint8_t endpoint;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void wait()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done; });
    }
};

void LIBUSB_CALL transferDone(libusb_transfer* transfer)
{
    auto* p = static_cast<Pending*>(transfer->user_data);
    std::lock_guard lock(p->mutex);
    p->done = true;
    p->cv.notify_all();
}

// A request on a handle of its own, which nothing else cancels. Done on the
// event thread like every other, not with libusb's synchronous calls: their
// completion flag is plain memory that the event thread writes, so a thread
// checker cannot see that the transfer is finished before it is freed.
libusb_transfer_status runAlone(libusb_transfer* t, int& submitError)
{
    Pending p(t, nullptr);
    submitError = libusb_submit_transfer(t);
    if (submitError != 0)
        return LIBUSB_TRANSFER_ERROR;
    p.wait();
    return t->status;
}

// One open board, shared by every handle of it in this process.
class SharedDevice {
public:
    SharedDevice(std::shared_ptr<UsbContext> context, libusb_device_handle* handle, int interface,
                 bool claimed, std::vector<uint8_t> endpoints, UsbBoardInfo info)
        : context_(std::move(context)), handle_(handle), interface_(interface), claimed_(claimed),
          endpoints_(std::move(endpoints)), info_(std::move(info)), where_(info_.where())
    {}
    ~SharedDevice()
    {
        if (claimed_)
            libusb_release_interface(handle_, interface_);
        libusb_close(handle_);
    }

    const std::string& where() const { return where_; }
    const UsbBoardInfo& info() const { return info_; }
    // Without the interface (another program holds it) only the device's own
    // control requests work: the anchor download and the LED request.
    bool claimed() const { return claimed_; }
    bool gone() const { return gone_; }
    // The endpoint address of pipe N, or 0 when the interface has no pipe N.
    uint8_t endpoint(uint32_t pipe) const
    {
        return pipe < endpoints_.size() ? endpoints_[pipe] : 0;
    }

    // Runs one transfer to its end. libusb's own status, or a submit error as
    // a negative libusb code in submitError.
    libusb_transfer_status run(const UsbTransport* owner, libusb_transfer* t, int& submitError)
    {
        Pending p(t, owner);
        {
            std::lock_guard lock(mutex_);
            submitError = libusb_submit_transfer(t);
            if (submitError != 0) {
                if (submitError == LIBUSB_ERROR_NO_DEVICE)
                    gone_ = true;
                return LIBUSB_TRANSFER_ERROR;
            }
            pending_.insert(&p);
            // A quit that came between the caller's check and the submit
            // found nothing to cancel here yet.
            if (allDevicesCancelled())
                libusb_cancel_transfer(t);
        }
        p.wait();
        {
            std::lock_guard lock(mutex_);
            pending_.erase(&p);
        }
        if (t->status == LIBUSB_TRANSFER_NO_DEVICE)
            gone_ = true;
        return t->status;
    }

    // Cancels what is pending on an endpoint (0: every endpoint) for one
    // owner (nullptr: every handle).
    void cancel(uint8_t endpoint, const UsbTransport* owner)
    {
        std::lock_guard lock(mutex_);
        for (Pending* p : pending_)
            if ((!endpoint || p->endpoint == endpoint) && (!owner || p->owner == owner))
                libusb_cancel_transfer(p->transfer);
    }

    libusb_device_handle* handle() const { return handle_; }

private:
    std::shared_ptr<UsbContext> context_;
    libusb_device_handle* handle_;
    int interface_;
    bool claimed_;
    std::vector<uint8_t> endpoints_;
    UsbBoardInfo info_;
    std::string where_;
    std::atomic<bool> gone_{false};
    std::mutex mutex_;
    std::set<Pending*> pending_;
};

struct TransferFree {
    void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};
using TransferPtr = std::unique_ptr<libusb_transfer, TransferFree>;

class UsbTransport : public Transport {
public:
    UsbTransport(std::shared_ptr<SharedDevice> device, std::string path,
                 usbprotocol::BoardProtocol protocol)
        : device_(std::move(device)), path_(std::move(path)), protocol_(protocol),
          info_(device_->info())
    {}

    bool ioControl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                   uint32_t* bytesReturned) override
    {
        const auto* input = static_cast<const uint8_t*>(in);
        uint32_t returned = 0;
        bool ok = false;
        switch (code) {
        case ezusb::IOCTL_ANCHOR_DOWNLOAD:
            ok = anchorDownload(input, inLength, static_cast<const uint8_t*>(out), outLength);
            returned = ok ? outLength : 0;
            break;
        case ezusb::IOCTL_SET_LEDS:
            if (!input || inLength != 1 || outLength != 0)
                return fail("set LEDs", "expects a 1-byte pattern and no second buffer");
            ok = control("set LEDs", protocol_.ledsRequest, input[0], nullptr, 0);
            break;
        case ezusb::IOCTL_ABORT_PIPE: {
            uint32_t pipe = 0;
            if (!pipeOf(input, inLength, pipe))
                return fail("abort pipe", "expects a 4-byte pipe block");
            uint8_t ep = device_->endpoint(pipe);
            if (!usable("abort pipe " + std::to_string(pipe)))
                return false;
            if (!ep)
                return fail("abort pipe " + std::to_string(pipe), "the interface has no such pipe");
            device_->cancel(ep, nullptr);
            ok = true;
            break;
        }
        case ezusb::IOCTL_BULK_READ:
        case ezusb::IOCTL_BULK_WRITE: {
            const bool reading = code == ezusb::IOCTL_BULK_READ;
            uint32_t pipe = 0;
            const std::string name = std::string(reading ? "bulk read" : "bulk write") + " pipe ";
            if (!pipeOf(input, inLength, pipe))
                return fail(name + "?", "expects a 4-byte pipe block");
            if (outLength && !out)
                return fail(name + std::to_string(pipe), "no buffer");
            ok = bulk(name + std::to_string(pipe), pipe, reading, static_cast<uint8_t*>(out),
                      outLength, BULK_TIMEOUT_MS, returned);
            break;
        }
        default:
            return fail("control code " + std::to_string(code), "not a request of this board");
        }
        if (ok && bytesReturned)
            *bytesReturned = returned;
        return ok;
    }

    bool read(void* buffer, uint32_t length, uint32_t* bytesRead) override
    {
        if (length && !buffer)
            return fail("key read", "no buffer");
        uint32_t count = 0;
        // No time-out: the board answers when a key is pressed; an abort of
        // the pipe, a cancel or an unplug ends the wait.
        if (!bulk("key read pipe " + std::to_string(protocol_.keyPipe), protocol_.keyPipe, true,
                  static_cast<uint8_t*>(buffer), std::min<uint32_t>(length, ezusb::KEY_BLOCK_SIZE),
                  0, count))
            return false;
        if (bytesRead)
            *bytesRead = count;
        return true;
    }

    bool write(const void* buffer, uint32_t length, uint32_t* bytesWritten) override
    {
        if (length && !buffer)
            return fail("display write", "no buffer");
        uint32_t count = 0;
        // The bytes only travel to the board; the buffer stays the caller's.
        if (!bulk("display write pipe " + std::to_string(protocol_.displayPipe),
                  protocol_.displayPipe, false,
                  const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), length,
                  BULK_TIMEOUT_MS, count))
            return false;
        if (bytesWritten)
            *bytesWritten = count;
        return true;
    }

    bool close() override
    {
        cancel();
        std::shared_ptr<SharedDevice> last;
        {
            std::lock_guard lock(deviceMutex_);
            last = std::move(device_);
        }
        return true;
    }

    const UsbBoardInfo* usbBoard() const override { return &info_; }

    void cancel() override
    {
        cancelled_ = true;
        // From any thread, also while the owner closes the handle.
        std::shared_ptr<SharedDevice> d;
        {
            std::lock_guard lock(deviceMutex_);
            d = device_;
        }
        if (d)
            d->cancel(0, this);
    }

private:
    static bool pipeOf(const uint8_t* in, uint32_t inLength, uint32_t& pipe)
    {
        if (!in || inLength != 4)
            return false;
        pipe =
            uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
        return true;
    }

    bool fail(const std::string& request, const std::string& error) const
    {
        trace("usb", path_, device_ ? device_->where() : std::string(), request, error);
        return false;
    }

    bool usable(const std::string& request) const
    {
        if (cancelled_ || allDevicesCancelled())
            return fail(request, "handle cancelled");
        if (device_->gone())
            return fail(request, "device gone (unplugged)");
        return true;
    }

    bool anchorDownload(const uint8_t* in, uint32_t inLength, const uint8_t* data, uint32_t length)
    {
        const std::optional<uint16_t> named =
            in ? ezusb::anchorAddress({in, inLength}) : std::nullopt;
        if (!named || (length && !data))
            return fail("anchor download", "expects a 2-byte address and the bytes");
        const uint32_t address = *named;
        char name[48];
        std::snprintf(name, sizeof name, "anchor download 0x%04X (%u bytes)", address, length);
        // Nothing of a write that does not fit is sent, so a refused image
        // leaves the board's memory as it was.
        bool fits = false;
        for (const ezusb::MemoryRegion& r : ezusb::ANCHOR_REGIONS)
            if (address >= r.first && uint64_t(address) + length <= uint64_t(r.last) + 1)
                fits = true;
        if (!fits || length == 0)
            return fail(name, "outside the chip's writable memory");
        // The 8051 starts the new image as CPUCS is cleared; firmware that
        // re-enumerates may drop off the bus before the status stage.
        const bool release = address == ezusb::CPUCS_ADDRESS && length == 1 && data[0] == 0;
        for (uint32_t done = 0; done < length;) {
            const uint32_t n = uint32_t(std::min<size_t>(ANCHOR_CHUNK, length - done));
            int error = 0;
            if (!controlRaw(ezusb::RW_INTERNAL_REQUEST, uint16_t(address + done), data + done, n,
                            error)) {
                if (release && (error == LIBUSB_ERROR_IO || error == LIBUSB_ERROR_NO_DEVICE))
                    return true;
                return fail(name, error ? usbError(error) : "short transfer");
            }
            done += n;
        }
        return true;
    }

    bool control(const std::string& name, uint8_t request, uint16_t value, const uint8_t* data,
                 uint16_t length)
    {
        int error = 0;
        if (controlRaw(request, value, data, length, error))
            return true;
        return fail(name, error ? usbError(error) : "short transfer");
    }

    // Vendor request, host to device; error gets a libusb code on failure.
    bool controlRaw(uint8_t request, uint16_t value, const uint8_t* data, uint32_t length,
                    int& error)
    {
        const bool cancelled = cancelled_ || allDevicesCancelled();
        if (cancelled || device_->gone()) {
            error = cancelled ? LIBUSB_ERROR_INTERRUPTED : LIBUSB_ERROR_NO_DEVICE;
            return false;
        }
        std::vector<uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + length);
        libusb_fill_control_setup(buffer.data(), VENDOR_OUT, request, value, 0, uint16_t(length));
        if (length)
            std::memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
        TransferPtr t(libusb_alloc_transfer(0));
        if (!t) {
            error = LIBUSB_ERROR_NO_MEM;
            return false;
        }
        libusb_fill_control_transfer(t.get(), device_->handle(), buffer.data(), nullptr, nullptr,
                                     CONTROL_TIMEOUT_MS);
        int submitError = 0;
        libusb_transfer_status status = device_->run(this, t.get(), submitError);
        if (submitError) {
            error = submitError;
            return false;
        }
        error = statusError(status);
        return status == LIBUSB_TRANSFER_COMPLETED && uint32_t(t->actual_length) == length;
    }

    static int statusError(libusb_transfer_status status)
    {
        switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return 0;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_CANCELLED:
            return LIBUSB_ERROR_INTERRUPTED;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
        default:
            return LIBUSB_ERROR_IO;
        }
    }

    bool bulk(const std::string& name, uint32_t pipe, bool in, uint8_t* buffer, uint32_t length,
              unsigned timeoutMs, uint32_t& count)
    {
        if (!usable(name))
            return false;
        if (!device_->claimed())
            return fail(name, "another program holds the board's interface");
        const uint8_t ep = device_->endpoint(pipe);
        if (!ep || bool(ep & LIBUSB_ENDPOINT_IN) != in)
            return fail(name, in ? "the interface has no such IN pipe"
                                 : "the interface has no such OUT pipe");
        TransferPtr t(libusb_alloc_transfer(0));
        if (!t)
            return fail(name, "out of memory");
        // libusb wants a buffer even for a transfer of 0 bytes.
        uint8_t none = 0;
        libusb_fill_bulk_transfer(t.get(), device_->handle(), ep, buffer ? buffer : &none,
                                  int(length), nullptr, nullptr, timeoutMs);
        int submitError = 0;
        libusb_transfer_status status = device_->run(this, t.get(), submitError);
        if (submitError)
            return fail(name, "submit: " + usbError(submitError));
        if (status != LIBUSB_TRANSFER_COMPLETED)
            return fail(name, transferError(status));
        count = uint32_t(t->actual_length);
        // A short write lost part of the message: an error, not a success.
        if (!in && count != length)
            return fail(name, "short transfer: " + std::to_string(count) + " of " +
                                  std::to_string(length) + " bytes");
        return true;
    }

    // Used by the owner's thread; cancel() may copy it from another thread.
    std::shared_ptr<SharedDevice> device_;
    std::mutex deviceMutex_;
    std::string path_;
    usbprotocol::BoardProtocol protocol_;
    const UsbBoardInfo info_;
    std::atomic<bool> cancelled_{false};
};

std::mutex registryMutex;
std::map<std::string, std::weak_ptr<SharedDevice>> registry;

std::string keyOf(const UsbBoardInfo& info)
{
    return std::to_string(info.bus) + "-" + info.ports + "@" + std::to_string(info.address);
}

std::shared_ptr<SharedDevice> openShared(const std::shared_ptr<UsbContext>& context,
                                         const Found& board, const std::string& path)
{
    const std::string where = board.info.where();
    libusb_device_handle* handle = nullptr;
    int rc = libusb_open(board.device, &handle);
    if (rc != 0) {
        std::string hint;
        if (rc == LIBUSB_ERROR_ACCESS)
            hint = "; no permission on the device node (is the udev rule installed?)";
        noteOpenFailure(
            path,
            {"usb", where, "libusb_open: " + usbError(rc) + hint,
             rc == LIBUSB_ERROR_ACCESS ? OpenAttempt::UsbNoAccess : OpenAttempt::UsbError, rc});
        return nullptr;
    }
    libusb_config_descriptor* config = nullptr;
    rc = libusb_get_active_config_descriptor(board.device, &config);
    if (rc != 0 || !config || config->bNumInterfaces == 0 ||
        config->interface[0].num_altsetting == 0) {
        if (config)
            libusb_free_config_descriptor(config);
        libusb_close(handle);
        noteOpenFailure(path, {"usb", where,
                               rc ? "configuration descriptor: " + usbError(rc) : "no interface",
                               OpenAttempt::UsbError, rc ? rc : LIBUSB_ERROR_NOT_FOUND});
        return nullptr;
    }
    // The driver's pipes are the first interface's endpoints in descriptor order.
    const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
    const int number = alt.bInterfaceNumber;
    std::vector<uint8_t> endpoints;
    for (int i = 0; i < alt.bNumEndpoints; ++i)
        endpoints.push_back(alt.endpoint[i].bEndpointAddress);
    libusb_free_config_descriptor(config);
    rc = libusb_claim_interface(handle, number);
    // Another program has the board open. The anchor download is a request to
    // the device, which needs no interface, so a loader may still load it.
    if (rc == LIBUSB_ERROR_BUSY) {
        trace("usb", path, where, "claim interface",
              usbError(rc) + "; another program holds the board: device requests only");
        return std::make_shared<SharedDevice>(context, handle, number, false, std::move(endpoints),
                                              board.info);
    }
    if (rc != 0) {
        libusb_close(handle);
        noteOpenFailure(
            path,
            {"usb", where, "claim interface: " + usbError(rc),
             rc == LIBUSB_ERROR_ACCESS ? OpenAttempt::UsbNoAccess : OpenAttempt::UsbError, rc});
        return nullptr;
    }
    return std::make_shared<SharedDevice>(context, handle, number, true, std::move(endpoints),
                                          board.info);
}

// The 8051's CPUCS register through the loader's read request, or nothing
// when the device does not answer it.
std::optional<uint8_t> cpucsOf(libusb_device_handle* handle)
{
    uint8_t buffer[LIBUSB_CONTROL_SETUP_SIZE + 1] = {};
    libusb_fill_control_setup(buffer, VENDOR_IN, ezusb::RW_INTERNAL_REQUEST, ezusb::CPUCS_ADDRESS,
                              0, 1);
    TransferPtr t(libusb_alloc_transfer(0));
    if (!t)
        return std::nullopt;
    libusb_fill_control_transfer(t.get(), handle, buffer, nullptr, nullptr, CONTROL_TIMEOUT_MS);
    int submitError = 0;
    if (runAlone(t.get(), submitError) != LIBUSB_TRANSFER_COMPLETED || submitError ||
        t->actual_length != 1)
        return std::nullopt;
    return buffer[LIBUSB_CONTROL_SETUP_SIZE];
}

} // namespace

std::string usbErrorText(int code, const char* locale)
{
    libusb_setlocale(locale);
    std::string text = libusb_strerror(code);
    libusb_setlocale("en");
    return text;
}

std::string UsbBoardInfo::where() const
{
    return "bus " + std::to_string(bus) + " port " + (ports.empty() ? "?" : ports) + " address " +
           std::to_string(address) + " (" + usbids::toString(id) + ")";
}

std::vector<UsbBoardInfo> listUsbBoards(bool readCpucs, std::string* error)
{
    std::string why;
    int code = 0;
    auto context = UsbContext::get(why, code);
    if (!context) {
        if (error)
            *error = why;
        return {};
    }
    DeviceList list;
    std::vector<Found> found = findBoards(context->ctx(), list, why, code);
    if (!why.empty() && error)
        *error = why;
    std::vector<UsbBoardInfo> boards;
    for (Found& f : found) {
        if (readCpucs) {
            libusb_device_handle* h = nullptr;
            if (libusb_open(f.device, &h) == 0) {
                if (const auto value = cpucsOf(h))
                    f.info.cpucs = *value;
                libusb_close(h);
            }
        }
        boards.push_back(f.info);
    }
    return boards;
}

std::optional<UsbBoardInfo> usbDeviceAt(unsigned bus, const std::string& ports, bool& recognised)
{
    std::string error;
    int code = 0;
    auto context = UsbContext::get(error, code);
    if (!context)
        return std::nullopt;
    DeviceList list;
    const std::vector<usbids::UsbId> ids = usbids::boardIds();
    for (const Found& f : findDevices(context->ctx(), list, error, code, true)) {
        if (f.info.bus == bus && f.info.ports == ports) {
            recognised = usbids::isBoard(f.info.id, ids);
            return f.info;
        }
    }
    return std::nullopt;
}

std::unique_ptr<Transport> openUsbTransport(unsigned number, const std::string& path)
{
    std::string error;
    int code = 0;
    auto context = UsbContext::get(error, code);
    DeviceList list;
    std::vector<Found> found;
    if (context)
        found = findBoards(context->ctx(), list, error, code);
    if (!error.empty()) {
        noteOpenFailure(path, {"usb", "", error, OpenAttempt::UsbUnavailable, code});
        return nullptr;
    }
    if (number >= found.size()) {
        noteOpenFailure(path, {"usb", "",
                               "no EZ-USB board number " + std::to_string(number) + " on USB (" +
                                   std::to_string(found.size()) + " found)",
                               OpenAttempt::NoSuchUsbBoard, int(number), int(found.size())});
        return nullptr;
    }
    const Found& board = found[number];
    std::shared_ptr<SharedDevice> shared;
    {
        std::lock_guard lock(registryMutex);
        std::erase_if(registry, [](const auto& e) { return e.second.expired(); });
        auto it = registry.find(keyOf(board.info));
        if (it != registry.end())
            shared = it->second.lock();
        if (shared && shared->gone())
            shared.reset();
        if (!shared) {
            shared = openShared(context, board, path);
            if (!shared)
                return nullptr;
            // A handle without the interface is not shared: the next open
            // may find the interface free.
            if (shared->claimed())
                registry[keyOf(board.info)] = shared;
        }
    }
    return std::make_unique<UsbTransport>(shared, path, usbprotocol::load());
}

} // namespace device
