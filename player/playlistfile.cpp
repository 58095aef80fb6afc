#include "playlistfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace playlist {

Entries parse(std::string_view text)
{
    Entries entries;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            entries.emplace_back(text.substr(start, i - start));
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size())
        entries.emplace_back(text.substr(start));
    return entries;
}

std::string format(const Entries& entries)
{
    size_t size = 0;
    for (const std::string& e : entries)
        size += e.size() + 2;
    std::string out;
    out.reserve(size);
    for (const std::string& e : entries) {
        out += e;
        out += "\r\n";
    }
    return out;
}

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

LoadResult load(const std::string& path, Entries& entries)
{
    // O_NONBLOCK: a FIFO in the playlist's place must not hold up the start.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ENOENT ? LoadResult::Missing : LoadResult::Unreadable;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return LoadResult::Unreadable;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return LoadResult::Unreadable;
        if (n == 0)
            break;
        text.append(buffer, size_t(n));
    }
    entries = parse(text);
    return LoadResult::Loaded;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// Whether a save may go where link leads. A player run by root in a folder
// another user can write must not replace whatever file a link planted there
// names, so a link is trusted only when its owner is us, when nobody else can
// have put it there, or when it belongs to the owner of a sticky folder. This
// is the kernel's protected-symlinks rule, stricter for a folder others may
// write without the sticky bit.
bool mayFollow(const std::string& link, const struct stat& linkStat)
{
    const uid_t self = ::geteuid();
    if (linkStat.st_uid == self)
        return true;
    struct stat folder {};
    if (::stat(folderOf(link).c_str(), &folder) != 0)
        return false;
    if ((folder.st_uid == self || folder.st_uid == 0) &&
        (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return (folder.st_mode & S_ISVTX) != 0 && folder.st_uid == linkStat.st_uid;
}

// The file a save replaces: path itself, or where its symbolic links lead, so
// that a playlist shared through a link stays shared. Empty for a loop or for
// a link we may not follow.
std::string saveTarget(std::string path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        if (!mayFollow(path, st))
            return {};
        std::string target(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || size_t(n) >= target.size())
            return {};
        target.resize(size_t(n));
        if (target.empty())
            return {};
        if (target[0] == '/') {
            path = target;
        } else {
            const size_t slash = path.rfind('/');
            path =
                (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
        }
    }
    return {};
}

} // namespace

bool save(const std::string& path, const Entries& entries)
{
    const std::string target = saveTarget(path);
    if (target.empty())
        return false;
    std::string temp = target + ".XXXXXX";
    Fd fd(::mkstemp(temp.data()));
    if (fd.get() < 0)
        return false;
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) {
        // The user's choices stay: the file's permission bits, and its owner
        // and group where we may set them (root saving a user's playlist).
        ::fchmod(fd.get(), old.st_mode & 07777);
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            // A user may not give a file away; then the save is ours.
            [[maybe_unused]] int refused = ::fchown(fd.get(), old.st_uid, old.st_gid);
        }
    } else {
        // mkstemp makes the file 0600; a new playlist is an ordinary file of the user.
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd.get(), 0666 & ~mask);
    }
    bool ok = writeAll(fd.get(), format(entries)) && ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

} // namespace playlist
