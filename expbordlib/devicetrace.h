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
// looked (socket path, USB bus and port) and the system or libusb error.
struct OpenAttempt {
    std::string transport;
    std::string where;
    std::string error;
};

// Records a failed step of the current thread's open (and traces it).
void noteOpenFailure(const std::string& transport, const std::string& path,
                     const std::string& where, const std::string& error);
// The failed steps of this thread's last openDevice, oldest first.
std::vector<OpenAttempt> lastOpenAttempts();
void clearOpenAttempts();

} // namespace device
