#include "usbboard.h"
#include "ezusb.h"

#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

namespace testsupport {

namespace {

// Device descriptor: USB 1.1, vendor class, 64-byte EP0, IDs patched in.
constexpr uint8_t deviceDescriptor[18] = {0x12, 0x01, 0x10, 0x01, 0xFF, 0xFF, 0xFF, 0x40, 0,
                                          0,    0,    0,    0x01, 0x00, 0x00, 0x00, 0x00, 0x01};
// One configuration, one interface, three bulk endpoints in pipe order:
// pipe 0 EP1 IN (keys, control report), pipe 1 EP1 OUT (jog LED block),
// pipe 2 EP2 OUT (display text).
constexpr uint8_t configDescriptor[39] = {
    0x09, 0x02, 39,   0x00, 0x01, 0x01, 0x00, 0x80, 0x32, // configuration
    0x09, 0x04, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x00, 0x00, // interface 0
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,             // pipe 0
    0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,             // pipe 1
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,             // pipe 2
};

std::string hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

using UrbKey = std::pair<UMockdevIoctlClient*, gulong>;

} // namespace

struct UsbBoard::State {
    Options options;
    std::mutex mutex;
    boardsim::BoardModel model;
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::string sysPath;
    int devnum = 1;
    bool plugged = false;
    bool silent = false;
    bool reenumerated = false;
    std::thread reenumeration;
    // The client holding interface 0, as usbfs keeps it: another one's claim
    // or bulk transfer fails with EBUSY.
    UMockdevIoctlClient* claimant = nullptr;
    uint16_t vendor = 0, product = 0;

    struct Urb {
        UMockdevIoctlData* data = nullptr; // our reference to the client's struct
        bool keyRead = false;
        bool finished = false;
    };
    struct Client {
        int handle = 0;
        std::deque<gulong> reapable;
    };
    std::map<UMockdevIoctlClient*, Client> clients;
    std::map<UrbKey, Urb> flying;
    int nextHandle = 1;

    Client& client(UMockdevIoctlClient* c)
    {
        auto it = clients.find(c);
        if (it == clients.end()) {
            it = clients.emplace(c, Client{nextHandle++, {}}).first;
            model.open(it->second.handle);
        }
        return it->second;
    }

    usbdevfs_urb* urbOf(const Urb& u) { return reinterpret_cast<usbdevfs_urb*>(u.data->data); }

    // The URB completes: the host may reap it now.
    void finish(UMockdevIoctlClient* c, gulong addr, int status, const uint8_t* bytes, size_t count,
                size_t offset = 0)
    {
        auto it = flying.find({c, addr});
        if (it == flying.end() || it->second.finished)
            return;
        Urb& u = it->second;
        usbdevfs_urb* urb = urbOf(u);
        u.finished = true;
        urb->status = status;
        urb->actual_length = int(count);
        if (count) {
            // The buffer was resolved as a child of the struct at submit time.
            GError* error = nullptr;
            UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
                u.data, offsetof(usbdevfs_urb, buffer), size_t(urb->buffer_length), &error);
            if (buffer) {
                std::memcpy(buffer->data + offset, bytes, count);
                g_object_unref(buffer);
            }
            g_clear_error(&error);
        }
        clients[c].reapable.push_back(addr);
    }

    gboolean ioctl(UMockdevIoctlClient* c)
    {
        const gulong request = umockdev_ioctl_client_get_request(c);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
        std::unique_lock lock(mutex);
        Client& cl = client(c);
        GError* error = nullptr;
        switch (request) {
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            if (cl.reapable.empty()) {
                // libusb polls the emulated node, which always reads as ready,
                // and reaps again at once; a short pause keeps that loop from
                // taking a core while a key read waits.
                const bool again = plugged;
                lock.unlock();
                if (again)
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                umockdev_ioctl_client_complete(c, -1, again ? EAGAIN : ENODEV);
                return TRUE;
            }
            gulong addr = cl.reapable.front();
            cl.reapable.pop_front();
            auto it = flying.find({c, addr});
            UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
            if (!ptr || it == flying.end()) {
                g_clear_error(&error);
                umockdev_ioctl_client_complete(c, -1, EFAULT);
                return TRUE;
            }
            umockdev_ioctl_data_set_ptr(ptr, 0, it->second.data);
            umockdev_ioctl_client_complete(c, 0, 0);
            g_object_unref(ptr);
            g_object_unref(it->second.data);
            flying.erase(it);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            const gulong addr = *reinterpret_cast<gulong*>(arg->data);
            auto it = flying.find({c, addr});
            if (it == flying.end() || it->second.finished) {
                umockdev_ioctl_client_complete(c, -1, EINVAL);
                return TRUE;
            }
            const bool keyRead = it->second.keyRead;
            finish(c, addr, -ENOENT, nullptr, 0);
            // The read the model holds for this handle ends with the transfer.
            if (keyRead)
                model.cancelReads(cl.handle);
            umockdev_ioctl_client_complete(c, 0, 0);
            return TRUE;
        }
        default:
            break;
        }
        if (!plugged) {
            umockdev_ioctl_client_complete(c, -1, ENODEV);
            return TRUE;
        }
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
            if (d) {
                *reinterpret_cast<uint32_t*>(d->data) =
                    USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET;
                g_object_unref(d);
            }
            g_clear_error(&error);
            umockdev_ioctl_client_complete(c, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
            if (claimant && claimant != c) {
                umockdev_ioctl_client_complete(c, -1, EBUSY);
                return TRUE;
            }
            claimant = c;
            umockdev_ioctl_client_complete(c, 0, 0);
            return TRUE;
        case USBDEVFS_RELEASEINTERFACE:
            if (claimant == c)
                claimant = nullptr;
            umockdev_ioctl_client_complete(c, 0, 0);
            return TRUE;
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
            umockdev_ioctl_client_complete(c, 0, 0);
            return TRUE;
        case USBDEVFS_SUBMITURB:
            return submit(c, cl, arg);
        default:
            // No kernel driver is bound (GETDRIVER and friends).
            umockdev_ioctl_client_complete(c, -1, request == USBDEVFS_GETDRIVER ? ENODATA : ENOTTY);
            return TRUE;
        }
    }

    gboolean submit(UMockdevIoctlClient* c, Client& cl, UMockdevIoctlData* arg)
    {
        GError* error = nullptr;
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (!data) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(c, -1, EFAULT);
            return TRUE;
        }
        auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
        // usbfs claims the interface for a bulk transfer of a client that has
        // not, and fails it when another client holds the interface.
        if (urb->type == USBDEVFS_URB_TYPE_BULK) {
            if (claimant && claimant != c) {
                g_object_unref(data);
                umockdev_ioctl_client_complete(c, -1, EBUSY);
                return TRUE;
            }
            claimant = c;
        }
        UMockdevIoctlData* buffer = nullptr;
        if (urb->buffer_length > 0) {
            buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                                 size_t(urb->buffer_length), &error);
            if (!buffer) {
                g_clear_error(&error);
                g_object_unref(data);
                umockdev_ioctl_client_complete(c, -1, EFAULT);
                return TRUE;
            }
        }
        const gulong addr = data->client_addr;
        const uint8_t* bytes = buffer ? buffer->data : nullptr;
        const size_t length = size_t(std::max(urb->buffer_length, 0));
        Urb u;
        u.data = data;
        u.keyRead = urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == 0x81 &&
                    length > boardsim::BoardModel::reportSize;
        flying[{c, addr}] = u;
        umockdev_ioctl_client_complete(c, 0, 0);
        std::vector<uint8_t> copy(bytes, bytes + length);
        if (buffer)
            g_object_unref(buffer);

        if (silent)
            return TRUE; // only a discard ends it
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
            control(c, cl.handle, addr, copy);
        else if (urb->type == USBDEVFS_URB_TYPE_BULK)
            bulk(c, cl.handle, addr, urb->endpoint, copy, u.keyRead);
        else
            finish(c, addr, -EPIPE, nullptr, 0);
        return TRUE;
    }

    void control(UMockdevIoctlClient* c, int handle, gulong addr, const std::vector<uint8_t>& b)
    {
        if (b.size() < 8) {
            finish(c, addr, -EPIPE, nullptr, 0);
            return;
        }
        const uint8_t type = b[0], request = b[1];
        const uint16_t value = uint16_t(b[2] | b[3] << 8);
        const uint16_t length = uint16_t(b[6] | b[7] << 8);
        const std::vector<uint8_t> payload(b.begin() + 8, b.end());
        if (type == 0x40 && request == 0xA0) {
            const bool held = model.heldInReset();
            wire::Reply r = model.ioControl(handle, ezusb::IOCTL_ANCHOR_DOWNLOAD,
                                            {uint8_t(value), uint8_t(value >> 8)}, 0, payload);
            // A firmware that enumerates anew drops off the bus as it starts.
            const bool leaves = r.ok && held && !model.heldInReset() && model.imageRunning() &&
                                options.firmwareIds && !reenumeration.joinable();
            if (leaves && options.leaveBeforeStatus) {
                finish(c, addr, -EPROTO, nullptr, 0);
                // Gone for the host at once; the node goes on the board's own
                // thread, not in umockdev's handler.
                plugged = false;
                claimant = nullptr;
                model.unplug();
                failAll();
                reenumeration = std::thread([this] {
                    {
                        std::lock_guard lock(mutex);
                        remove();
                    }
                    comeBack();
                });
                return;
            }
            finish(c, addr, r.ok ? 0 : -EPIPE, nullptr, 0);
            if (r.ok)
                urbOf(flying[{c, addr}])->actual_length = int(payload.size());
            if (leaves)
                reenumeration = std::thread([this] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(options.leaveAfterMs));
                    {
                        std::lock_guard lock(mutex);
                        leave();
                    }
                    comeBack();
                });
            return;
        }
        if (type == 0xC0 && request == 0xA0 && length >= 1) {
            std::vector<uint8_t> out(length);
            for (size_t i = 0; i < length; ++i)
                out[i] = model.peek(uint16_t(value + i));
            finish(c, addr, 0, out.data(), out.size(), 8);
            return;
        }
        if (type == 0x40 && request == options.ledsRequest && length == 0) {
            wire::Reply r = model.ioControl(handle, ezusb::IOCTL_SET_LEDS, {uint8_t(value)}, 0, {});
            finish(c, addr, r.ok ? 0 : -EPIPE, nullptr, 0);
            return;
        }
        finish(c, addr, -EPIPE, nullptr, 0);
    }

    void bulk(UMockdevIoctlClient* c, int handle, gulong addr, uint8_t endpoint,
              const std::vector<uint8_t>& b, bool keyRead)
    {
        if (endpoint == 0x81 && keyRead) {
            model.read(handle, uint32_t(b.size()),
                       [this, c, addr](bool ok, const std::vector<uint8_t>& bytes) {
                           finish(c, addr, ok ? 0 : (plugged ? -EPIPE : -ESHUTDOWN), bytes.data(),
                                  ok ? bytes.size() : 0);
                       });
            return;
        }
        if (endpoint == 0x81) {
            wire::Reply r = model.ioControl(handle, ezusb::IOCTL_BULK_READ, {0, 0, 0, 0},
                                            uint32_t(b.size()), {});
            finish(c, addr, r.ok ? 0 : -EPIPE, r.data.data(), r.ok ? r.data.size() : 0);
            return;
        }
        if (endpoint == 0x01) {
            wire::Reply r = model.ioControl(handle, ezusb::IOCTL_BULK_WRITE, {1, 0, 0, 0}, 0, b);
            finish(c, addr, r.ok ? 0 : -EPIPE, nullptr, 0);
            if (r.ok)
                urbOf(flying[{c, addr}])->actual_length = int(b.size());
            return;
        }
        if (endpoint == 0x02) {
            bool ok = model.write(handle, b);
            finish(c, addr, ok ? 0 : -EPIPE, nullptr, 0);
            if (ok)
                urbOf(flying[{c, addr}])->actual_length = int(b.size());
            return;
        }
        finish(c, addr, -EPIPE, nullptr, 0);
    }

    // Off the bus: requests and pending transfers fail, the node goes.
    void leave()
    {
        plugged = false;
        claimant = nullptr;
        model.unplug();
        failAll();
        remove();
    }

    // On the reenumeration thread: back as a new device under the firmware's IDs.
    void comeBack()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.offBusMs));
        std::lock_guard lock(mutex);
        vendor = options.firmwareIds->first;
        product = options.firmwareIds->second;
        model.plug();
        plugged = true;
        add();
        reenumerated = true;
    }

    void vanished(UMockdevIoctlClient* c)
    {
        std::lock_guard lock(mutex);
        if (claimant == c)
            claimant = nullptr;
        auto it = clients.find(c);
        if (it == clients.end())
            return;
        model.close(it->second.handle);
        for (auto f = flying.begin(); f != flying.end();) {
            if (f->first.first == c) {
                g_object_unref(f->second.data);
                f = flying.erase(f);
            } else {
                ++f;
            }
        }
        clients.erase(it);
    }

    // Failed pending transfers stay reapable, as the kernel keeps them after
    // a disconnect.
    void failAll()
    {
        for (auto& [key, u] : flying)
            if (!u.finished)
                finish(key.first, key.second, -ESHUTDOWN, nullptr, 0);
    }

    void add()
    {
        ++devnum;
        char node[32];
        std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
        uint8_t desc[sizeof deviceDescriptor];
        std::memcpy(desc, deviceDescriptor, sizeof desc);
        desc[8] = uint8_t(vendor);
        desc[9] = uint8_t(vendor >> 8);
        desc[10] = uint8_t(product);
        desc[11] = uint8_t(product >> 8);
        umockdev_testbed_attach_ioctl(testbed, node, handler, nullptr);
        char record[1024];
        std::snprintf(record, sizeof record,
                      "P: /devices/pci0000:00/usb1/1-2\n"
                      "N: bus/usb/001/%03d\n"
                      "E: SUBSYSTEM=usb\n"
                      "E: DEVTYPE=usb_device\n"
                      "E: DRIVER=usb\n"
                      "E: BUSNUM=001\n"
                      "E: DEVNUM=%03d\n"
                      "E: DEVNAME=%s\n"
                      "A: busnum=1\\n\n"
                      "A: devnum=%d\\n\n"
                      "A: bConfigurationValue=1\\n\n"
                      "A: speed=12\\n\n"
                      "H: descriptors=%s%s\n",
                      devnum, devnum, node, devnum, hex(desc, sizeof desc).c_str(),
                      hex(configDescriptor, sizeof configDescriptor).c_str());
        GError* error = nullptr;
        umockdev_testbed_add_from_string(testbed, record, &error);
        g_clear_error(&error);
        sysPath = "/sys/devices/pci0000:00/usb1/1-2";
    }

    void remove()
    {
        char node[32];
        std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
        umockdev_testbed_uevent(testbed, sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, sysPath.c_str());
        umockdev_testbed_detach_ioctl(testbed, node, nullptr);
    }
};

bool UsbBoard::available()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "umockdev");
}

UsbBoard::UsbBoard() : UsbBoard(Options{}) {}

UsbBoard::UsbBoard(Options options) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.options = options;
    s.vendor = options.vendor;
    s.product = options.product;
    s.testbed = umockdev_testbed_new();
    s.handler = umockdev_ioctl_base_new();
    g_signal_connect(s.handler, "handle-ioctl",
                     G_CALLBACK(+[](UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
                         return static_cast<State*>(self)->ioctl(c);
                     }),
                     &s);
    g_signal_connect(s.handler, "client-vanished",
                     G_CALLBACK(+[](UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
                         static_cast<State*>(self)->vanished(c);
                     }),
                     &s);
    std::lock_guard lock(s.mutex);
    s.plugged = true;
    s.add();
}

UsbBoard::~UsbBoard()
{
    State& s = *state_;
    if (s.reenumeration.joinable())
        s.reenumeration.join();
    {
        std::lock_guard lock(s.mutex);
        s.plugged = false;
        s.failAll();
    }
    g_object_unref(s.testbed);
    g_object_unref(s.handler);
    std::lock_guard lock(s.mutex);
    for (auto& [key, u] : s.flying)
        g_object_unref(u.data);
    s.flying.clear();
}

std::mutex& UsbBoard::mutex()
{
    return state_->mutex;
}

boardsim::BoardModel& UsbBoard::model()
{
    return state_->model;
}

void UsbBoard::unplug()
{
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.plugged)
        return;
    s.leave();
}

void UsbBoard::plug()
{
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.plugged)
        return;
    s.model.plug();
    s.plugged = true;
    s.add();
}

bool UsbBoard::waitUntilReenumerated(int timeoutMs)
{
    State& s = *state_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (s.reenumerated)
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void UsbBoard::setSilent(bool silent)
{
    std::lock_guard lock(state_->mutex);
    state_->silent = silent;
}

std::string UsbBoard::sysPath() const
{
    return state_->sysPath;
}

int UsbBoard::clients() const
{
    std::lock_guard lock(state_->mutex);
    return int(state_->clients.size());
}

} // namespace testsupport
