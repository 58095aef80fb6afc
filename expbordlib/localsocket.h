// Connections to a board's Unix sockets. Another local user could create the
// device folder first (/tmp is shared) and answer in the board's place, so a
// socket is used only when its folder and the process serving it belong to
// this user or to root.
#pragma once

#include <string>

#include <sys/un.h>

namespace device {

// False when path does not fit a socket address.
bool socketAddress(const std::string& path, sockaddr_un& addr);

enum class FolderTrust { Trusted, Missing, NotAFolder, ForeignOwner, WritableByOthers };
// Judges dir itself, not following a symbolic link in its place.
FolderTrust folderTrust(const std::string& dir);

// Whether the process on the other end of a connected socket runs as this
// user or as root (SO_PEERCRED).
bool peerTrusted(int fd);

struct LocalConnection {
    enum Result { Connected, BadPath, UntrustedFolder, NotServed, Failed, UntrustedPeer };
    Result result = Failed;
    int fd = -1;   // owned by the caller when Connected
    int error = 0; // errno of a failed connect
    FolderTrust folder = FolderTrust::Trusted;
};
// Connects to the socket at path after checking its folder, then checks the peer.
LocalConnection connectLocal(const std::string& path);

} // namespace device
