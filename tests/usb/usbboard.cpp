/*
 * Emulates a USB device node for tests under umockdev. A handler answers the usbfs ioctls that a
 * client such as libusb sends. It turns each URB either into a call on a board model, or, when a
 * firmware image is given, into a transfer of the host of a simulated 8051 board that runs on a
 * thread of its own. All state sits in State behind one mutex. URBs stay in `flying`, keyed by
 * client and the URB's user address, until reaped; `finish` marks them complete and queues them
 * for their client. add and remove attach and drop the node and its sysfs record, unplug and plug
 * go through them, and a firmware download that reenumerates goes through leave and comeBack.
 */
#include "usbboard.h"
#include "coreboard.h"
#include "ezusb.h"
#include "image.h"

#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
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

// Two lowercase hex digits per byte, high nibble first, so {0x12, 0x01} gives "1201"; add uses it
// for the descriptors attribute.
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

using core8051::Chip;
using core8051::UsbHost;
using Clock = std::chrono::steady_clock;

// What usbfs puts in a URB's status for each way a transfer of the host ends.
int urbStatus(UsbHost::Status s)
{
    switch (s) {
    case UsbHost::Status::Done:
        return 0;
    case UsbHost::Status::Stalled:
        return -EPIPE;
    case UsbHost::Status::NoResponse:
        return -EPROTO;
    case UsbHost::Status::TimedOut:
        return -ETIMEDOUT;
    case UsbHost::Status::Cancelled:
        return -ENOENT;
    case UsbHost::Status::Gone:
        return -ESHUTDOWN;
    }
    // Reached only for a value outside the listed enumerators.
    return -EPROTO;
}

// Reads the whole file; a first byte of ':' selects Intel HEX parsing, anything else (an empty
// file too) goes to the raw loader. Throws runtime_error when the file cannot be opened or parsed,
// with the parser's description appended.
std::vector<uint8_t> readImage(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read firmware image " + path);
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    std::vector<uint8_t> memory;
    core8051::ImageError error;
    const bool hex = !bytes.empty() && bytes[0] == ':';
    if (!(hex ? core8051::parseIntelHex(bytes, memory, error)
              : core8051::loadRawImage(bytes, memory, error)))
        throw std::runtime_error("bad firmware image " + path + ": " + core8051::describe(error));
    return memory;
}

// Behind by more than this, the board's clock slips instead of racing.
constexpr uint64_t MAX_CATCH_UP_CYCLES = Chip::CYCLES_PER_SECOND / 5;
// An idle board still runs this often, so nothing waits on a missed wake-up.
constexpr uint64_t IDLE_WAKE_CYCLES = Chip::CYCLES_PER_SECOND / 10;

} // namespace

// Records the bits the watched port drives (out masked by enable), appending only when they differ
// from the last entry, so repeated writes collapse; out 0xFF with enable 0x0F records 0x0F.
void UsbBoard::OutputWatch::pinsChanged(core8051::Board& board, int port, uint64_t)
{
    if (port != port_)
        return;
    const core8051::PortPins p = board.pins(port);
    const uint8_t driven = uint8_t(p.out & p.enable);
    if (seen_.empty() || seen_.back() != driven)
        seen_.push_back(driven);
}

// Strips trailing spaces; an all-space line gives npos, and npos + 1 wraps to 0, so the whole text
// is erased and the result is empty.
std::string UsbBoard::FirmwareBoard::line(int n) const
{
    std::string text = display.line(n);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Shared by the umockdev handler, the firmware thread, the reenumeration thread and the test's
// calls; each of them takes mutex before touching a member.
struct UsbBoard::State {
    Options options;
    std::mutex mutex;
    boardsim::BoardModel model;
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::string sysPath;
    // add increments it before use, so the first node is 002 and each later attach gets the next
    // number.
    int devnum = 1;
    // While false, every request but reap and discard fails with ENODEV.
    bool plugged = false;
    // When set, submitted URBs are accepted but never served, so they end only by discard, a
    // client vanishing or failAll.
    bool silent = false;
    // Set by comeBack and polled by waitUntilReenumerated.
    bool reenumerated = false;
    // Runs the drop-off and return after a firmware download; the destructor joins it before
    // tearing down.
    std::thread reenumeration;
    // The client holding interface 0, as usbfs keeps it: another one's claim
    // or bulk transfer fails with EBUSY.
    UMockdevIoctlClient* claimant = nullptr;
    uint16_t vendor = 0, product = 0;

    struct Urb {
        UMockdevIoctlData* data = nullptr; // our reference to the client's struct
        // A bulk IN on 0x81 longer than the model's report size, in model mode only; it is served
        // by model.read, whose answer may come later, and a discard cancels it in the model.
        bool keyRead = false;
        // Set once by finish; later completions of the same URB are ignored.
        bool finished = false;
        uint8_t endpoint = 0;
        int transfer = 0; // the host's transfer id (firmware mode)
    };
    struct Client {
        // The handle this client has open in the model, from nextHandle.
        int handle = 0;
        // User addresses of finished URBs, in the order they finished; reap hands them out front
        // first.
        std::deque<gulong> reapable;
    };
    std::map<UMockdevIoctlClient*, Client> clients;
    // Each entry holds a reference on the client's URB data until it is reaped, its client
    // vanishes, or the destructor drops it.
    std::map<UrbKey, Urb> flying;
    int nextHandle = 1;

    // Firmware mode: the chip's board, run on a thread of its own against
    // the monotonic clock (chip cycle epochCycles was at epoch), and the
    // descriptors its firmware enumerated with. Not a CoreBoard: a URB may
    // be any control transfer, on any endpoint, and must end as the host saw
    // it (a stall apart from other failures), where CoreBoard offers the
    // driver's requests with a yes or no; and a plain thread needs no event
    // loop beside umockdev's.
    std::unique_ptr<FirmwareBoard> firmware;
    std::thread firmwareThread;
    // Notified when a submit, a test input or stopping means the thread should not sleep until its
    // computed wake time.
    std::condition_variable firmwareWake;
    bool stopping = false;
    Clock::time_point epoch;
    uint64_t epochCycles = 0;
    std::vector<uint8_t> deviceDescriptorRead, configDescriptorRead;
    // Empty until readDescriptors reports, then whether all three reads succeeded.
    std::optional<bool> descriptorsRead;
    std::condition_variable descriptorsCv;

    // Any ioctl from an unseen client, even a reap, creates its entry and opens a fresh handle in
    // the model; vanished closes it again.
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
        // Unknown or already finished URBs are left alone, so a late completion after a discard,
        // failAll or vanished does nothing.
        auto it = flying.find({c, addr});
        if (it == flying.end() || it->second.finished)
            return;
        Urb& u = it->second;
        usbdevfs_urb* urb = urbOf(u);
        u.finished = true;
        urb->status = status;
        // Write paths pass no bytes and set actual_length afterwards from the length they sent.
        urb->actual_length = int(count);
        if (count) {
            // The buffer was resolved as a child of the struct at submit time.
            GError* error = nullptr;
            UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
                u.data, offsetof(usbdevfs_urb, buffer), size_t(urb->buffer_length), &error);
            if (buffer) {
                // The offset lets a control read land after its 8-byte setup packet: with offset 8
                // and 4 bytes, buffer bytes 8 to 11 are written.
                std::memcpy(buffer->data + offset, bytes, count);
                g_object_unref(buffer);
            }
            g_clear_error(&error);
        }
        // From here a reap can return it.
        clients[c].reapable.push_back(addr);
    }

    // Reap and discard are served even when unplugged, so the host can collect URBs that a
    // disconnect failed; every other request needs plugged.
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
                // EAGAIN while plugged means nothing is ready yet; ENODEV once gone tells libusb
                // the device has left.
                umockdev_ioctl_client_complete(c, -1, again ? EAGAIN : ENODEV);
                return TRUE;
            }
            gulong addr = cl.reapable.front();
            cl.reapable.pop_front();
            auto it = flying.find({c, addr});
            // The argument is a pointer-sized slot in the client; the URB's own user address is
            // written back into it.
            UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
            if (!ptr || it == flying.end()) {
                g_clear_error(&error);
                umockdev_ioctl_client_complete(c, -1, EFAULT);
                return TRUE;
            }
            umockdev_ioctl_data_set_ptr(ptr, 0, it->second.data);
            umockdev_ioctl_client_complete(c, 0, 0);
            g_object_unref(ptr);
            // Drops the reference taken at submit; the entry goes with it.
            g_object_unref(it->second.data);
            flying.erase(it);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            // The argument's value is itself the URB's user address, the key used at submit.
            const gulong addr = *reinterpret_cast<gulong*>(arg->data);
            auto it = flying.find({c, addr});
            // An unknown or already finished URB cannot be discarded.
            if (it == flying.end() || it->second.finished) {
                umockdev_ioctl_client_complete(c, -1, EINVAL);
                return TRUE;
            }
            const bool keyRead = it->second.keyRead;
            const int transfer = it->second.transfer;
            finish(c, addr, -ENOENT, nullptr, 0);
            // The host's transfer ends too (its own end then finds the URB
            // finished), as does the read the model holds for this handle.
            if (firmware && transfer)
                firmware->board.host().cancel(transfer);
            else if (keyRead)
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
        // Reports no packet-size limit and zero-length packet support.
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
        // A second claim by the same client succeeds; another client's claim fails while this one
        // holds it.
        case USBDEVFS_CLAIMINTERFACE:
            if (claimant && claimant != c) {
                umockdev_ioctl_client_complete(c, -1, EBUSY);
                return TRUE;
            }
            claimant = c;
            umockdev_ioctl_client_complete(c, 0, 0);
            return TRUE;
        // A release by a client that does not hold the interface still succeeds, without effect.
        case USBDEVFS_RELEASEINTERFACE:
            if (claimant == c)
                claimant = nullptr;
            umockdev_ioctl_client_complete(c, 0, 0);
            return TRUE;
        // Accepted with no effect on the model or the firmware.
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

    // The submit ioctl succeeds before the URB is served; its outcome comes later through finish
    // and a reap, at once or when the model or firmware answers.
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
        // The URB's address in the client, the key that discard and reap use.
        const gulong addr = data->client_addr;
        const uint8_t* bytes = buffer ? buffer->data : nullptr;
        // A negative buffer_length is treated as no data.
        const size_t length = size_t(std::max(urb->buffer_length, 0));
        Urb u;
        u.data = data;
        u.endpoint = urb->endpoint;
        // With a report size of R, a read of exactly R bytes is served at once as a control report
        // through IOCTL_BULK_READ, while a read of R + 1 or more waits for keys.
        u.keyRead = !firmware && urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == 0x81 &&
                    length > boardsim::BoardModel::reportSize;
        flying[{c, addr}] = u;
        umockdev_ioctl_client_complete(c, 0, 0);
        // Copied because the buffer reference is dropped next and the model or firmware may use
        // the bytes later.
        std::vector<uint8_t> copy(bytes, bytes + length);
        if (buffer)
            g_object_unref(buffer);

        if (silent)
            return TRUE; // only a discard ends it
        if (firmware) {
            firmwareSubmit(c, addr, urb->type, urb->endpoint, std::move(copy));
            return TRUE;
        }
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
            control(c, cl.handle, addr, copy);
        else if (urb->type == USBDEVFS_URB_TYPE_BULK)
            bulk(c, cl.handle, addr, urb->endpoint, copy, u.keyRead);
        else
            finish(c, addr, -EPIPE, nullptr, 0);
        return TRUE;
    }

    // The first 8 bytes are the setup packet: bmRequestType, bRequest, wValue and wIndex
    // little-endian, then wLength; any data stage follows them.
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
        // A vendor OUT request 0xA0 is a download into chip memory at wValue; a wValue of 0x7F92
        // is passed on as {0x92, 0x7F}.
        if (type == 0x40 && request == 0xA0) {
            // Sampled before the download, so a download that releases the reset can be told
            // apart.
            const bool held = model.heldInReset();
            wire::Reply r = model.ioControl(handle, ezusb::IOCTL_ANCHOR_DOWNLOAD,
                                            {uint8_t(value), uint8_t(value >> 8)}, 0, payload);
            // A firmware that enumerates anew drops off the bus as it starts.
            const bool leaves = r.ok && held && !model.heldInReset() && model.imageRunning() &&
                                options.firmwareIds && !reenumeration.joinable();
            // With leaveBeforeStatus the URB fails with -EPROTO, as for a device that dropped off
            // before the status stage.
            if (leaves && options.leaveBeforeStatus) {
                finish(c, addr, -EPROTO, nullptr, 0);
                // Gone for the host at once; the node goes on the board's own
                // thread, not in umockdev's handler.
                plugged = false;
                claimant = nullptr;
                model.unplug();
                failAll();
                // remove runs on this thread; it takes mutex and so waits until this handler
                // returns.
                reenumeration = std::thread([this] {
                    {
                        std::lock_guard lock(mutex);
                        remove();
                    }
                    comeBack();
                });
                return;
            }
            // Successful downloads report the whole payload as sent, since finish set
            // actual_length to 0.
            finish(c, addr, r.ok ? 0 : -EPIPE, nullptr, 0);
            if (r.ok)
                urbOf(flying[{c, addr}])->actual_length = int(payload.size());
            // After a normal status stage, the device drops off leaveAfterMs later, then comes
            // back under the firmware's IDs.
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
        // A vendor IN request 0xA0 reads wLength bytes of model memory from wValue, wrapping at 16
        // bits, into the buffer after the setup; a wLength of 0 stalls.
        if (type == 0xC0 && request == 0xA0 && length >= 1) {
            std::vector<uint8_t> out(length);
            for (size_t i = 0; i < length; ++i)
                out[i] = model.peek(uint16_t(value + i));
            finish(c, addr, 0, out.data(), out.size(), 8);
            return;
        }
        // The LED request carries its value in wValue's low byte and no data stage.
        if (type == 0x40 && request == options.ledsRequest && length == 0) {
            wire::Reply r = model.ioControl(handle, ezusb::IOCTL_SET_LEDS, {uint8_t(value)}, 0, {});
            finish(c, addr, r.ok ? 0 : -EPIPE, nullptr, 0);
            return;
        }
        // Every other request stalls.
        finish(c, addr, -EPIPE, nullptr, 0);
    }

    // Pipes by endpoint address as in configDescriptor: 0x81 IN, 0x01 OUT to the jog LED block,
    // 0x02 OUT with display text; any other address stalls.
    void bulk(UMockdevIoctlClient* c, int handle, gulong addr, uint8_t endpoint,
              const std::vector<uint8_t>& b, bool keyRead)
    {
        if (endpoint == 0x81 && keyRead) {
            model.read(handle, uint32_t(b.size()),
                       [this, c, addr](bool ok, const std::vector<uint8_t>& bytes) {
                           // A failed key read ends in -EPIPE while plugged and -ESHUTDOWN once
                           // unplugged.
                           finish(c, addr, ok ? 0 : (plugged ? -EPIPE : -ESHUTDOWN), bytes.data(),
                                  ok ? bytes.size() : 0);
                       });
            return;
        }
        if (endpoint == 0x81) {
            // A short read on 0x81 is answered at once with the model's control report.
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

    // --- Firmware mode. Everything below runs under mutex.

    // A URB becomes the host's transfer on the endpoint it names; usbfs
    // gives URBs no time-out (libusb discards them at its own).
    void firmwareSubmit(UMockdevIoctlClient* c, gulong addr, int type, uint8_t endpoint,
                        std::vector<uint8_t> bytes)
    {
        // The chip first runs up to the present, so the transfer starts at the chip's own present
        // time, not at some past cycle.
        catchUp();
        UsbHost& host = firmware->board.host();
        CoreTransfer record;
        record.endpoint = endpoint;
        // For bulk, the endpoint's bit 7 gives the direction; for control, bmRequestType's bit 7
        // overrides it.
        bool in = endpoint & 0x80;
        size_t offset = 0;
        std::vector<uint8_t> out;
        if (type == USBDEVFS_URB_TYPE_CONTROL) {
            if (bytes.size() < 8) {
                finish(c, addr, -EPIPE, nullptr, 0);
                return;
            }
            record.control = true;
            std::copy_n(bytes.begin(), 8, record.setup.begin());
            in = record.setup[0] & 0x80;
            // IN data of a control URB lands after its 8-byte setup.
            offset = 8;
            if (!in)
                out.assign(bytes.begin() + 8, bytes.end());
        } else if (type == USBDEVFS_URB_TYPE_BULK) {
            if (!in)
                out = std::move(bytes);
        } else {
            finish(c, addr, -EPIPE, nullptr, 0);
            return;
        }
        if (!in)
            record.data = out;
        // Kept before record moves into the callback.
        const bool control = record.control;
        const std::array<uint8_t, 8> setup = record.setup;
        // Runs when the host ends the transfer. It logs the transfer with its usbfs status in
        // firmware->transfers, copies IN data into the URB, and for a successful OUT sets
        // actual_length to the bytes sent.
        auto done = [this, c, addr, in, offset, record = std::move(record)](
                        UsbHost::Status s, std::vector<uint8_t> data) mutable {
            record.status = urbStatus(s);
            if (in)
                record.data = data;
            firmware->transfers.push_back(record);
            if (in) {
                finish(c, addr, record.status, data.data(), data.size(), offset);
                return;
            }
            finish(c, addr, record.status, nullptr, 0);
            auto it = flying.find({c, addr});
            if (record.status == 0 && it != flying.end())
                urbOf(it->second)->actual_length = int(record.data.size());
        };
        int id = 0;
        // For a bulk IN, the URB's buffer length is how much the host asks for.
        if (control)
            id = host.control(setup, std::move(out), 0, std::move(done));
        else if (in)
            id = host.bulkIn(endpoint, bytes.size(), 0, std::move(done));
        else
            id = host.bulkOut(endpoint, std::move(out), 0, std::move(done));
        // The id lets a discard, a vanishing client or failAll cancel the host's transfer.
        flying[{c, addr}].transfer = id;
        // Lets the firmware thread recompute its wake time with the new work.
        firmwareWake.notify_one();
    }

    // Maps wall time to chip cycles from the epoch pair: with C cycles a second, 250 ms after
    // epoch gives epochCycles + C / 4. Times before epoch clamp to epochCycles.
    uint64_t cyclesAt(Clock::time_point t) const
    {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - epoch).count();
        return epochCycles +
               uint64_t(std::max<int64_t>(0, ns)) * Chip::CYCLES_PER_SECOND / 1'000'000'000ull;
    }

    // The inverse of cyclesAt; cycle counts at or before epochCycles map to epoch.
    Clock::time_point timeAt(uint64_t cycles) const
    {
        const uint64_t after = cycles > epochCycles ? cycles - epochCycles : 0;
        return epoch + std::chrono::nanoseconds(after * 1'000'000'000ull / Chip::CYCLES_PER_SECOND);
    }

    // Runs the board up to now: before anything from outside reaches it, and
    // whenever it can change by itself.
    void catchUp()
    {
        // When the board lags by more than MAX_CATCH_UP_CYCLES, the epoch moves so now equals
        // chip.now() + MAX_CATCH_UP_CYCLES. One call then runs at most a fifth of a second of chip
        // time, and later times count from the new epoch.
        const auto now = Clock::now();
        uint64_t target = cyclesAt(now);
        const Chip& chip = firmware->board.chip();
        if (target > chip.now() + MAX_CATCH_UP_CYCLES) {
            epoch = now;
            epochCycles = chip.now() + MAX_CATCH_UP_CYCLES;
            target = epochCycles;
        }
        if (target > chip.now())
            firmware->board.runUntil(target);
    }

    // When the board's answers can next change by themselves: every frame
    // while the firmware works on a transfer, else at the firmware's or the
    // host's next event or a part's on the pins. Requests and test inputs
    // wake it earlier.
    Clock::time_point nextWake() const
    {
        // Defaults to IDLE_WAKE_CYCLES ahead; a busy host shortens that, and a device part's
        // pending event shortens it further.
        const core8051::Board& board = firmware->board;
        const uint64_t now = board.chip().now();
        const uint64_t nextFrame = (board.frame() + 1) * Chip::CYCLES_PER_FRAME;
        uint64_t wakeAt = now + IDLE_WAKE_CYCLES;
        if (!board.host().idle()) {
            const auto waiting = board.chip().waitingUntil();
            // No wait point means the firmware is running, so it is checked again at the next
            // frame boundary.
            if (!waiting) {
                wakeAt = nextFrame;
            } else {
                // A waiting firmware is woken at its wait's end or the host's next work frame, but
                // never before the next frame boundary.
                wakeAt = std::min(wakeAt, std::max(*waiting, nextFrame));
                if (const auto work = board.host().nextWork())
                    wakeAt = std::min(wakeAt, std::max(*work * Chip::CYCLES_PER_FRAME, nextFrame));
            }
        }
        if (const auto event = board.nextDeviceEvent())
            wakeAt = std::min(wakeAt, std::max(*event, now + 1));
        // A millisecond at least: a keyboard's bits come every 40 us, and one
        // run covers all of a millisecond's exactly.
        return std::max(timeAt(wakeAt), Clock::now() + std::chrono::milliseconds(1));
    }

    // wait_until releases mutex while sleeping, so ioctls and test calls get in between runs; the
    // loop ends once stopping is set and notified.
    void runFirmware()
    {
        std::unique_lock lock(mutex);
        while (!stopping) {
            catchUp();
            firmwareWake.wait_until(lock, nextWake());
        }
    }

    // The descriptors, read as a host's stack reads them once the device is
    // configured: the device's, the configuration's first 9 bytes for its
    // total length, then all of it.
    void readDescriptors(std::function<void(bool)> ready)
    {
        UsbHost& host = firmware->board.host();
        auto get = [&host](uint8_t type, uint16_t length, UsbHost::Done done) {
            // A standard GET_DESCRIPTOR: descriptor type in wValue's high byte, index 0, and
            // wLength little-endian.
            host.control({0x80, 0x06, 0, type, 0, 0, uint8_t(length), uint8_t(length >> 8)}, {},
                         1000, std::move(done));
        };
        get(1, 18, [this, get, ready](UsbHost::Status s, std::vector<uint8_t> device) {
            if (s != UsbHost::Status::Done || device.size() != 18)
                return ready(false);
            deviceDescriptorRead = device;
            get(2, 9, [this, get, ready](UsbHost::Status s, std::vector<uint8_t> head) {
                if (s != UsbHost::Status::Done || head.size() != 9)
                    return ready(false);
                // wTotalLength, bytes 2 and 3 of the configuration's header.
                const uint16_t total = uint16_t(head[2] | head[3] << 8);
                get(2, total, [this, total, ready](UsbHost::Status s, std::vector<uint8_t> all) {
                    if (s != UsbHost::Status::Done || all.size() != total)
                        return ready(false);
                    configDescriptorRead = all;
                    ready(true);
                });
            });
        });
    }

    // Powers the chip with the image and puts the board on the bus once its
    // firmware has enumerated (false when it did not in time).
    bool startFirmware(const std::vector<uint8_t>& image)
    {
        firmware = std::make_unique<FirmwareBoard>();
        FirmwareBoard& fw = *firmware;
        // Attaches the parts that match the image's kind; an Unknown image runs with none.
        switch (boardsim::CoreBoard::kindOfImage(image)) {
        case boardsim::CoreBoard::Kind::Player:
            fw.board.add(fw.keyboard);
            fw.board.add(fw.display);
            fw.board.add(fw.portA);
            break;
        case boardsim::CoreBoard::Kind::Jog:
            fw.board.add(fw.keyChain);
            fw.board.add(fw.ledChain);
            fw.board.add(fw.encoder);
            break;
        case boardsim::CoreBoard::Kind::Unknown:
            break;
        }
        fw.board.chip().core().load(0, image);
        fw.board.chip().setCpucs(0);
        // Taken right after the image is loaded, so chip cycles and wall time start aligned.
        epoch = Clock::now();
        epochCycles = fw.board.chip().now();
        firmwareThread = std::thread([this] { runFirmware(); });

        // Polls every 10 ms because the host's state is checked, not signalled; the firmware
        // thread runs the enumeration meanwhile.
        std::unique_lock lock(mutex);
        bool asked = false;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!descriptorsRead && Clock::now() < deadline) {
            if (!asked && fw.board.host().state() == UsbHost::State::Configured) {
                asked = true;
                readDescriptors([this](bool ok) {
                    descriptorsRead = ok;
                    descriptorsCv.notify_all();
                });
                // Starts the first descriptor read at once rather than at the thread's next wake.
                firmwareWake.notify_one();
            }
            descriptorsCv.wait_for(lock, std::chrono::milliseconds(10));
        }
        // On time-out or a failed read no node is added and plugged stays false.
        if (!descriptorsRead || !*descriptorsRead)
            return false;
        // idVendor is at bytes 8 and 9, idProduct at 10 and 11, both little-endian.
        vendor = uint16_t(deviceDescriptorRead[8] | deviceDescriptorRead[9] << 8);
        product = uint16_t(deviceDescriptorRead[10] | deviceDescriptorRead[11] << 8);
        plugged = true;
        add();
        return true;
    }

    // stopping is set under mutex, so the thread cannot miss it between its check and its wait;
    // the join happens outside the lock.
    void stopFirmware()
    {
        if (!firmwareThread.joinable())
            return;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            firmwareWake.notify_one();
        }
        firmwareThread.join();
    }

    // Off the bus: requests and pending transfers fail, the node goes.
    void leave()
    {
        // plugged goes false first, so requests racing with the removal fail with ENODEV, and
        // failAll ends pending URBs with -ESHUTDOWN.
        plugged = false;
        claimant = nullptr;
        model.unplug();
        failAll();
        remove();
    }

    // On the reenumeration thread: back as a new device under the firmware's IDs.
    void comeBack()
    {
        // Sleeps without the mutex; only reached with options.firmwareIds set.
        std::this_thread::sleep_for(std::chrono::milliseconds(options.offBusMs));
        std::lock_guard lock(mutex);
        vendor = options.firmwareIds->first;
        product = options.firmwareIds->second;
        model.plug();
        plugged = true;
        add();
        reenumerated = true;
    }

    // Drops every URB of the client, reaped or not, and closes its model handle.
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
                // The kernel kills a closing file's URBs on the bus too.
                if (firmware && f->second.transfer && !f->second.finished) {
                    // Marked finished before the cancel, so a completion that the cancel brings
                    // about is ignored by finish.
                    f->second.finished = true;
                    firmware->board.host().cancel(f->second.transfer);
                }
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
        for (auto& [key, u] : flying) {
            if (u.finished)
                continue;
            finish(key.first, key.second, -ESHUTDOWN, nullptr, 0);
            // Nothing left on the firmware's endpoints for the next device.
            if (firmware && u.transfer)
                firmware->board.host().cancel(u.transfer);
        }
    }

    // Each call attaches a new node number (002, then 003 after a reenumeration) under the same
    // sysfs path. The fixed descriptors get vendor and product patched in at bytes 8 to 11, while
    // firmware mode uses the descriptors read from the chip. bConfigurationValue comes from the
    // configuration's byte 5.
    void add()
    {
        ++devnum;
        char node[32];
        std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
        std::vector<uint8_t> desc(std::begin(deviceDescriptor), std::end(deviceDescriptor));
        std::vector<uint8_t> config(std::begin(configDescriptor), std::end(configDescriptor));
        desc[8] = uint8_t(vendor);
        desc[9] = uint8_t(vendor >> 8);
        desc[10] = uint8_t(product);
        desc[11] = uint8_t(product >> 8);
        if (firmware) {
            desc = deviceDescriptorRead;
            config = configDescriptorRead;
        }
        umockdev_testbed_attach_ioctl(testbed, node, handler, nullptr);
        // The descriptors attribute holds device and configuration descriptors back to back, two
        // hex digits per byte.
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
                      "A: bConfigurationValue=%d\\n\n"
                      "A: speed=12\\n\n"
                      "H: descriptors=%s%s\n",
                      devnum, devnum, node, devnum, config.size() > 5 ? config[5] : 1,
                      hex(desc.data(), desc.size()).c_str(),
                      hex(config.data(), config.size()).c_str());
        GError* error = nullptr;
        umockdev_testbed_add_from_string(testbed, record, &error);
        g_clear_error(&error);
        sysPath = "/sys/devices/pci0000:00/usb1/1-2";
    }

    // Uses the current devnum, so it must run before the next add bumps it.
    void remove()
    {
        char node[32];
        std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
        umockdev_testbed_uevent(testbed, sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, sysPath.c_str());
        umockdev_testbed_detach_ioctl(testbed, node, nullptr);
    }
};

// True only while the umockdev preload library is in LD_PRELOAD, which the emulated node needs.
bool UsbBoard::available()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "umockdev");
}

UsbBoard::UsbBoard() : UsbBoard(Options{}) {}

UsbBoard::UsbBoard(Options options) : state_(std::make_unique<State>())
{
    // Read before the testbed exists, so a bad image throws with nothing to tear down.
    const std::vector<uint8_t> image =
        options.firmware.empty() ? std::vector<uint8_t>{} : readImage(options.firmware);
    State& s = *state_;
    s.options = options;
    s.vendor = options.vendor;
    s.product = options.product;
    s.testbed = umockdev_testbed_new();
    s.handler = umockdev_ioctl_base_new();
    // The State's address is the signal's user data, which each handler casts back.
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
    if (!options.firmware.empty()) {
        // A firmware that did not enumerate in time leaves the board absent; present() reports it.
        s.startFirmware(image);
        return;
    }
    std::lock_guard lock(s.mutex);
    s.plugged = true;
    s.add();
}

// The reenumeration thread is joined first since it adds a node, then the firmware thread stops,
// then pending URBs fail, before the testbed and handler go and the remaining URB references are
// dropped.
UsbBoard::~UsbBoard()
{
    State& s = *state_;
    if (s.reenumeration.joinable())
        s.reenumeration.join();
    s.stopFirmware();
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

// The shared lock, for tests that touch the model directly.
std::mutex& UsbBoard::mutex()
{
    return state_->mutex;
}

boardsim::BoardModel& UsbBoard::model()
{
    return state_->model;
}

// Does nothing when already unplugged.
void UsbBoard::unplug()
{
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.plugged)
        return;
    s.leave();
}

// Does nothing when already plugged; in firmware mode add reuses the descriptors read at start.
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

// Polls every 2 ms and returns true at once if the device has already come back.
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

// Affects only URBs submitted afterwards.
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

bool UsbBoard::present() const
{
    std::lock_guard lock(state_->mutex);
    return state_->plugged;
}

// Counts URBs not yet finished on that endpoint address, such as 0x81 for pending key reads.
int UsbBoard::pendingUrbs(uint8_t endpoint) const
{
    std::lock_guard lock(state_->mutex);
    int n = 0;
    for (const auto& [key, u] : state_->flying)
        n += !u.finished && u.endpoint == endpoint;
    return n;
}

// Runs the board up to now before handing it out; it does not take mutex itself.
UsbBoard::FirmwareBoard& UsbBoard::firmwareNow()
{
    State& s = *state_;
    if (!s.firmware)
        throw std::logic_error("UsbBoard: no firmware board without Options::firmware");
    s.catchUp();
    return *s.firmware;
}

// After a test changes an input, the thread recomputes when to wake next.
void UsbBoard::wakeFirmware()
{
    state_->firmwareWake.notify_one();
}

} // namespace testsupport
