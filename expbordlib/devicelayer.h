// Device calls with the semantics of the Win32 calls the board library was
// designed around: open a device path, close, device-I/O-control, blocking
// read and write. Every call is synchronous and reports success as a bool.
//
// "\\.\NAME" is served by a transport chosen from NAME: a Unix socket called
// NAME in the device folder (see deviceFolder()) when a virtual board serves it,
// else, for "ezusb-N", the N-th EZ-USB board on USB (see selectTransport()).
#pragma once

#include "devicenames.h"
#include "devicetrace.h"

#include <cstdint>
#include <memory>
#include <string>

namespace device {

using Handle = intptr_t;
inline constexpr Handle INVALID_HANDLE_VALUE = -1;

// One open device. Requests on one transport come from one thread at a time;
// different transports may be used from different threads at once.
struct UsbBoardInfo;

class Transport {
public:
    virtual ~Transport() = default;
    virtual bool ioControl(uint32_t code, const void* in, uint32_t inLength, void* out,
                           uint32_t outLength, uint32_t* bytesReturned) = 0;
    virtual bool read(void* buffer, uint32_t length, uint32_t* bytesRead) = 0;
    virtual bool write(const void* buffer, uint32_t length, uint32_t* bytesWritten) = 0;
    // Tells the device the handle goes away; the transport is destroyed after it.
    virtual bool close() = 0;
    // From any thread: ends what is pending on this handle from our side, as a
    // driver's cancel does; every request from then on fails.
    virtual void cancel() = 0;
    // Where the board is, for a board on USB.
    virtual const UsbBoardInfo* usbBoard() const { return nullptr; }
};

// Opens a device path for reading and writing. A malformed path, a device that
// is not there or that refuses the open gives INVALID_HANDLE_VALUE.
Handle openDevice(const char* path);
// Closing INVALID_HANDLE_VALUE or an unknown handle fails and does no harm.
bool closeDevice(Handle handle);
// The second buffer is sent to the device or filled from it according to the
// method bits of code (METHOD_IN_DIRECT sends it, METHOD_OUT_DIRECT fills it).
bool ioControl(Handle handle, uint32_t code, const void* in, uint32_t inLength, void* out,
               uint32_t outLength, uint32_t* bytesReturned);
// Blocks until the device has data.
bool readDevice(Handle handle, void* buffer, uint32_t length, uint32_t* bytesRead);
bool writeDevice(Handle handle, const void* buffer, uint32_t length, uint32_t* bytesWritten);
// Makes a request pending on handle (on any thread) fail at once, without the
// device's help, and leaves the handle failing every request until it is closed.
bool cancelDevice(Handle handle);
// At a quit, from any thread: every request pending on any handle fails at
// once, and so does every open and request from then on, whatever the board
// does. There is no way back; the process is on its way out.
void cancelAllDevices();
bool allDevicesCancelled();
// Becomes readable when cancelAllDevices() runs, for transports that wait in poll().
int allDevicesCancelledFd();

struct SocketOpenResult {
    bool served = false; // a trusted peer accepted the connection
    OpenAttempt failure; // why it did not open
};
// Backend for names served by a Unix socket; nullptr when it does not open.
std::unique_ptr<Transport> openSocketTransport(const std::string& socketPath,
                                               SocketOpenResult* result = nullptr);

// The transport for path ("\\.\" + name): $EXPBORD_TRANSPORT=sim or usb forces
// one; otherwise the socket when a virtual board serves name, else USB.
std::unique_ptr<Transport> selectTransport(const std::string& path, const std::string& name);

} // namespace device
