// A board served over a Unix socket (the virtual board, or anything speaking
// the same frames): one connection per handle.
#include "devicelayer.h"
#include "localsocket.h"
#include "wireprotocol.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace device {

namespace {

wire::Request request(wire::Op op, uint32_t outLength = 0)
{
    wire::Request r;
    r.op = op;
    r.outLength = outLength;
    return r;
}

class SocketTransport : public Transport {
public:
    explicit SocketTransport(int fd) : fd_(fd) {}
    ~SocketTransport() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool open() { return roundTrip(request(wire::Op::Open)).ok; }

    bool ioControl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                   uint32_t* bytesReturned) override
    {
        wire::Request r = request(wire::Op::Ioctl, outLength);
        r.code = code;
        if (in && inLength)
            r.input.assign(static_cast<const uint8_t*>(in),
                           static_cast<const uint8_t*>(in) + inLength);
        if (wire::sendsSecondBuffer(code)) {
            if (outLength && !out)
                return false;
            if (outLength)
                r.output.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outLength);
        }
        wire::Reply reply = roundTrip(r);
        if (wire::sendsSecondBuffer(code)) {
            // The device took bytes from the buffer; it sends none back.
            if (!reply.data.empty() || reply.count > outLength)
                return false;
        } else {
            // The device cannot fill more than the caller offered, and the
            // count it reports must be the bytes that came.
            if (reply.data.size() > outLength || (reply.data.size() && !out) ||
                reply.count != reply.data.size())
                return false;
            if (!reply.data.empty())
                std::memcpy(out, reply.data.data(), reply.data.size());
        }
        if (bytesReturned)
            *bytesReturned = reply.count;
        return reply.ok;
    }

    bool read(void* buffer, uint32_t length, uint32_t* bytesRead) override
    {
        wire::Reply reply = roundTrip(request(wire::Op::Read, length));
        if (reply.data.size() > length || (reply.data.size() && !buffer) ||
            reply.count != reply.data.size())
            return false;
        if (!reply.data.empty())
            std::memcpy(buffer, reply.data.data(), reply.data.size());
        if (bytesRead)
            *bytesRead = static_cast<uint32_t>(reply.data.size());
        return reply.ok;
    }

    bool write(const void* buffer, uint32_t length, uint32_t* bytesWritten) override
    {
        if (length && !buffer)
            return false;
        wire::Request r = request(wire::Op::Write);
        r.input.assign(static_cast<const uint8_t*>(buffer),
                       static_cast<const uint8_t*>(buffer) + length);
        wire::Reply reply = roundTrip(r);
        if (!reply.data.empty() || reply.count > length)
            return false;
        if (bytesWritten)
            *bytesWritten = reply.count;
        return reply.ok;
    }

    bool close() override { return roundTrip(request(wire::Op::Close)).ok; }

    void cancel() override
    {
        // Shutting the connection down wakes a recv blocked on another thread;
        // the mutex keeps the descriptor from being closed and reused meanwhile.
        std::lock_guard lock(fdMutex_);
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }

private:
    // A failed send or receive leaves the stream unusable: the connection is
    // dropped and every later request fails.
    wire::Reply roundTrip(const wire::Request& request)
    {
        if (fd_ < 0 || allDevicesCancelled())
            return {};
        std::vector<uint8_t> bytes = wire::encodeRequest(request);
        // The board drops a connection that sends a frame past the limit; such a
        // request only fails, the handle stays.
        if (bytes.size() - 4 > wire::maxBodyLength)
            return {};
        if (!sendAll(bytes.data(), bytes.size()))
            return broken();
        std::vector<uint8_t> in;
        uint8_t chunk[4096];
        for (;;) {
            wire::Reply reply;
            wire::ParseResult pr = wire::parseReply(in, reply);
            if (pr.status == wire::ParseStatus::Ok && pr.consumed == in.size())
                return reply;
            if (pr.status != wire::ParseStatus::NeedMore)
                return broken();
            if (!ready(POLLIN))
                return broken();
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return broken();
            in.insert(in.end(), chunk, chunk + n);
        }
    }

    bool sendAll(const uint8_t* p, size_t n)
    {
        while (n > 0) {
            if (!ready(POLLOUT))
                return false;
            ssize_t sent = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            p += sent;
            n -= size_t(sent);
        }
        return true;
    }

    // Waits for the connection without a time-out (the board answers when it
    // has the answer), but not past a quit: false once every device is
    // cancelled, however silent the board is.
    bool ready(short events)
    {
        pollfd fds[2] = {{fd_, events, 0}, {allDevicesCancelledFd(), POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            // The connection's own errors and hang-ups are for recv/send to report.
            return !(fds[1].revents & POLLIN);
        }
    }

    wire::Reply broken()
    {
        std::lock_guard lock(fdMutex_);
        ::close(fd_);
        fd_ = -1;
        return {};
    }

    // Written by the thread that uses the handle, under fdMutex_; cancel()
    // reads it from another thread under the same mutex.
    int fd_;
    std::mutex fdMutex_;
};

OpenAttempt describe(const LocalConnection& c)
{
    OpenAttempt a;
    a.transport = "sim";
    switch (c.result) {
    case LocalConnection::BadPath:
        a.reason = OpenAttempt::PathTooLong;
        a.error = "path too long for a socket";
        return a;
    case LocalConnection::UntrustedFolder:
        a.reason = c.folder == FolderTrust::ForeignOwner       ? OpenAttempt::FolderForeign
                   : c.folder == FolderTrust::WritableByOthers ? OpenAttempt::FolderWritable
                                                               : OpenAttempt::FolderNotAFolder;
        a.error = c.folder == FolderTrust::ForeignOwner ? "device folder owned by another user"
                  : c.folder == FolderTrust::WritableByOthers ? "device folder writable by others"
                                                              : "device folder is not a folder";
        return a;
    case LocalConnection::UntrustedPeer:
        a.reason = OpenAttempt::PeerForeign;
        a.error = "socket served by another user";
        return a;
    case LocalConnection::Connected:
    case LocalConnection::NotServed:
    case LocalConnection::Failed:
        break;
    }
    a.reason = OpenAttempt::SystemError;
    a.code = c.error ? c.error : EIO;
    a.error = std::strerror(a.code);
    return a;
}

} // namespace

std::unique_ptr<Transport> openSocketTransport(const std::string& socketPath,
                                               SocketOpenResult* result)
{
    SocketOpenResult ignored;
    SocketOpenResult& r = result ? *result : ignored;
    LocalConnection c = connectLocal(socketPath);
    r.served = c.result == LocalConnection::Connected;
    if (!r.served) {
        r.failure = describe(c);
        return nullptr;
    }
    auto transport = std::make_unique<SocketTransport>(c.fd);
    if (!transport->open()) {
        r.failure.transport = "sim";
        r.failure.reason = OpenAttempt::BoardRefused;
        r.failure.error = "the board refused the open";
        return nullptr;
    }
    return transport;
}

} // namespace device
