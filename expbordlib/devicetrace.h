// Why an open or a request failed, for developers: with EXPBORD_DEBUG=1 each
// failure is one line on stderr. The board library's results stay booleans.
#pragma once

#include <string>
#include <vector>

namespace device {

bool tracing();
// "expbord: TRANSPORT PATH [WHERE]: REQUEST: ERROR"
void trace(const std::string& transport, const std::string& path, const std::string& where,
           const std::string& request, const std::string& error);

} // namespace device

namespace device {

// What one open tried and why it failed: a transport ("sim", "usb"), where it
// looked (socket path, USB bus and port), the reason as a code for programs
// that tell a user in their own words, and the English text of the trace.
struct OpenAttempt {
    enum Reason {
        SystemError,      // code: errno
        BoardRefused,     // the virtual board answered the open with failure
        FolderForeign,    // the device folder belongs to another user
        FolderWritable,   // others may write the device folder
        FolderNotAFolder, // the device folder is something else
        PeerForeign,      // another user serves the socket
        PathTooLong,      // the socket path does not fit an address
        BadTransport,     // EXPBORD_TRANSPORT names no transport
        NotABoardName,    // the transport serves only ezusb-N
        UsbUnavailable,   // code: libusb error of init or enumeration
        NoSuchUsbBoard,   // code: the board number, count: boards found
        UsbNoAccess,      // code: libusb error (LIBUSB_ERROR_ACCESS)
        UsbError,         // code: libusb error of open, descriptor or claim
    };
    std::string transport;
    std::string where;
    std::string error;
    Reason reason = SystemError;
    int code = 0;
    int count = 0;
};

// Why the step failed, in the programs' own Dutch words for a user.
std::string openFailureText(const OpenAttempt& attempt);

// Records a failed step of the current thread's open (and traces it).
void noteOpenFailure(const std::string& path, const OpenAttempt& attempt);
// The failed steps of this thread's last openDevice, oldest first.
std::vector<OpenAttempt> lastOpenAttempts();
void clearOpenAttempts();

} // namespace device
