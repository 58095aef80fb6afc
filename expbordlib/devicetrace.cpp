#include "devicetrace.h"
#include "transports.h"
#include "usbtransport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace device {

bool tracing()
{
    // Read each time: tests switch it on and off within one process.
    const char* value = std::getenv("EXPBORD_DEBUG");
    return value && *value && std::strcmp(value, "0") != 0;
}

void trace(const std::string& transport, const std::string& path, const std::string& where,
           const std::string& request, const std::string& error)
{
    if (!tracing())
        return;
    std::string line = "expbord: " + transport;
    if (!path.empty())
        line += " " + path;
    if (!where.empty())
        line += " [" + where + "]";
    line += ": " + request + ": " + error + "\n";
    // One write, so lines of different threads do not interleave.
    std::fputs(line.c_str(), stderr);
}

} // namespace device

namespace device {

namespace {
thread_local std::vector<OpenAttempt> attempts;
}

void noteOpenFailure(const std::string& path, const OpenAttempt& attempt)
{
    attempts.push_back(attempt);
    trace(attempt.transport, path, attempt.where, "open", attempt.error);
}

std::vector<OpenAttempt> lastOpenAttempts()
{
    return attempts;
}

void clearOpenAttempts()
{
    attempts.clear();
}

std::string openFailureText(const OpenAttempt& a)
{
    using A = OpenAttempt;
    switch (a.reason) {
    case A::SystemError:
        return std::strerror(a.code);
    case A::BoardRefused:
        return "het bord weigerde het openen";
    case A::FolderForeign:
        return "de apparaatmap is van een andere gebruiker";
    case A::FolderWritable:
        return "anderen kunnen in de apparaatmap schrijven";
    case A::FolderNotAFolder:
        return "de apparaatmap is geen map";
    case A::PeerForeign:
        return "de socket wordt bediend door een andere gebruiker";
    case A::PathTooLong:
        return "het pad is te lang voor een socket";
    case A::BadTransport:
        return "EXPBORD_TRANSPORT moet " + transportNames("of") + " zijn";
    case A::NotABoardName: {
        const TransportRow* row = findTransport(a.transport);
        return std::string("op ") + (row ? row->description : a.transport.c_str()) +
               " zijn alleen namen van de vorm ezusb-N borden";
    }
    case A::UsbUnavailable:
        return "USB is niet te gebruiken: " + usbErrorText(a.code, "nl");
    case A::NoSuchUsbBoard:
        return "geen EZ-USB-bord nummer " + std::to_string(a.code) + " op USB (" +
               std::to_string(a.count) + " gevonden)";
    case A::UsbNoAccess:
        return usbErrorText(a.code, "nl") +
               " (geen toegang tot het apparaat: is de udev-regel geïnstalleerd?)";
    case A::UsbError:
        return usbErrorText(a.code, "nl");
    }
    return a.error;
}

} // namespace device
