#include "localsocket.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace device {

bool socketAddress(const std::string& path, sockaddr_un& addr)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

namespace {
bool trustedUid(uid_t uid)
{
    return uid == ::getuid() || uid == 0;
}
} // namespace

FolderTrust folderTrust(const std::string& dir)
{
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? FolderTrust::Missing : FolderTrust::NotAFolder;
    if (!S_ISDIR(st.st_mode))
        return FolderTrust::NotAFolder;
    if (!trustedUid(st.st_uid))
        return FolderTrust::ForeignOwner;
    // Whoever may write the folder may replace the sockets in it.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return FolderTrust::WritableByOthers;
    return FolderTrust::Trusted;
}

bool peerTrusted(int fd)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return false;
    return trustedUid(cred.uid);
}

LocalConnection connectLocal(const std::string& path)
{
    LocalConnection c;
    sockaddr_un addr;
    if (!socketAddress(path, addr)) {
        c.result = LocalConnection::BadPath;
        return c;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    c.folder = folderTrust(dir);
    if (c.folder == FolderTrust::Missing) {
        c.result = LocalConnection::NotServed;
        c.error = ENOENT;
        return c;
    }
    if (c.folder != FolderTrust::Trusted) {
        c.result = LocalConnection::UntrustedFolder;
        return c;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        c.error = errno;
        return c;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        c.error = errno;
        c.result = c.error == ENOENT || c.error == ECONNREFUSED ? LocalConnection::NotServed
                                                                : LocalConnection::Failed;
        ::close(fd);
        return c;
    }
    if (!peerTrusted(fd)) {
        ::close(fd);
        c.result = LocalConnection::UntrustedPeer;
        return c;
    }
    c.result = LocalConnection::Connected;
    c.fd = fd;
    return c;
}

} // namespace device
