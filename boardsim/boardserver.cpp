/*
 * Serves each board's device and control Unix sockets from Qt notifiers. start checks the folder
 * and every socket path, and listenOn binds each socket and watches it so that accept makes a
 * Client per connection. Device clients pass bytes to a DeviceConnection, whose frames come back
 * through queue. Control clients buffer bytes, parse requests and queue encoded replies; a `type`
 * that outruns the key buffer hands the connection to a timer driving typeMore. drop only marks a
 * client dead, and reap deletes it on a later event-loop turn, so lambdas holding a raw Client
 * pointer stay usable until then.
 */
#include "boardserver.h"
#include "ctlcommands.h"
#include "ctlprotocol.h"
#include "deviceconnection.h"
#include "unixsocket.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace boardsim {

namespace {

// Unsent output above which readFrom stops reading that client: 1 MiB.
constexpr size_t maxPendingOutput = 1u << 20;

// Keeps the permission, setuid, setgid and sticky bits as four octal digits, e.g. 040755 gives
// "0755"; eight chars hold the four digits and the terminator.
std::string octalMode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// Creates dir and its missing parents 0700. A folder that already exists keeps
// its mode, since it may be one the user shares on purpose (--dir ~), but it
// must be the user's own and closed to other writers: whoever can write in it
// can replace the sockets with their own.
bool preparePrivateFolder(const std::string& dir, std::string& error)
{
    bool created = false;
    // Tries mkdir on every prefix ending before a '/' and on the whole path, starting at 1 so a
    // leading '/' gives no empty prefix: "/tmp/a/b" tries "/tmp", "/tmp/a", then "/tmp/a/b".
    // EEXIST just moves on.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) == 0) {
            // Only the last component counts as created; parents made on the way are not checked
            // further.
            created = pos == dir.size();
        } else if (errno != EEXIST) {
            error = "kan de map " + part + " niet maken: " + std::strerror(errno);
            return false;
        }
    }
    struct stat st {};
    // stat follows symlinks, so a link to a folder passes, and the owner and mode checked below
    // are the target's.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = dir + " is geen map";
        return false;
    }
    if (st.st_uid != ::getuid()) {
        error = "de map " + dir + " is van een andere gebruiker (uid " + std::to_string(st.st_uid) +
                "); kies een eigen map met --dir";
        return false;
    }
    // A folder made just now only needs its mode set.
    if (created) {
        // The umask may have taken bits the owner needs.
        if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
            error = "kan de rechten van " + dir + " niet op 0700 zetten: " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // An existing folder may be readable by others (0755 passes) but not group- or world-writable
    // (0775 or 0757 fails).
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "de map " + dir + " is schrijfbaar voor anderen (rechten " + octalMode(st.st_mode) +
                "), die de sockets zouden kunnen vervangen; maak hem alleen voor jezelf "
                "schrijfbaar (chmod go-w " +
                dir + ") of kies een andere map met --dir";
        return false;
    }
    return true;
}

} // namespace

// One per listening socket; it owns the descriptor and the notifier that calls accept.
struct BoardServer::Listener {
    int fd = -1;
    int board = 0;
    bool control = false;
    std::unique_ptr<QSocketNotifier> notifier;
    ~Listener()
    {
        // The notifier goes before the descriptor is closed, so it never watches a closed
        // descriptor.
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }
};

struct BoardServer::Client {
    int fd = -1;
    int id = 0;
    int board = 0;
    bool control = false;
    // Set by drop; the Client stays in clients_, ignored by every method, until reap erases it.
    bool dead = false;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
    std::vector<uint8_t> out;
    // Bytes of out before this index are sent; out.size() - outOffset is what is still pending.
    size_t outOffset = 0;
    std::vector<uint8_t> in; // control connections
    // A `type` that found the key buffer full: the blocks still to type, one
    // as room comes; the connection's next command waits for its reply.
    TypeLater typing;
    std::unique_ptr<QTimer> typist;
    // When the board last took a block; typeMore gives up once typingPatience passes without one.
    std::chrono::steady_clock::time_point lastTyped;
    std::unique_ptr<DeviceConnection> device;
    ~Client()
    {
        // The protocol side first: hanging up may still log to the board.
        device.reset();
        readable.reset();
        writable.reset();
        if (fd >= 0)
            ::close(fd);
    }
};

BoardServer::BoardServer(std::string dir) : dir_(std::move(dir)) {}

BoardServer::~BoardServer()
{
    // Connections are closed before listeners, and the socket files are unlinked last.
    clients_.clear();
    listeners_.clear();
    for (const std::string& path : ownSockets_)
        ::unlink(path.c_str());
}

std::string BoardServer::devicePath(int number) const
{
    return dir_ + "/" + deviceSocketName(number);
}

std::string BoardServer::controlPath(int number) const
{
    return dir_ + "/" + controlSocketName(number);
}

BoardModel* BoardServer::board(int number)
{
    auto it = boards_.find(number);
    return it == boards_.end() ? nullptr : it->second.get();
}

bool BoardServer::start(const std::vector<int>& boards, std::string& error)
{
    if (!preparePrivateFolder(dir_, error))
        return false;
    // One clock for all boards, in microseconds since start, so every board counts from the same
    // zero.
    auto started = std::chrono::steady_clock::now();
    BoardModel::Clock clock = [started] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - started)
            .count();
    };
    // Check every socket before making one, so a refusal leaves nothing behind.
    for (int n : boards) {
        // Both paths of board n are checked: too long for sockaddr_un, taken by something that is
        // not a socket, or a socket still answered.
        for (const std::string& path : {devicePath(n), controlPath(n)}) {
            sockaddr_un addr;
            if (!socketAddress(path, addr)) {
                error = "het pad " + path + " is te lang voor een socket";
                return false;
            }
            struct stat st {};
            // lstat does not follow links, so a symlink at the path is refused as no socket; a
            // path that cannot be stat'ed is free.
            if (::lstat(path.c_str(), &st) != 0)
                continue;
            if (!S_ISSOCK(st.st_mode)) {
                error = path + " bestaat al en is geen socket";
                return false;
            }
            if (socketServed(path)) {
                error = "bord " + std::to_string(n) + " wordt al bediend door een ander proces (" +
                        path + "); stop dat eerst of kies een andere map met --dir";
                return false;
            }
        }
    }
    // The board model exists before its listeners, so accept's boards_.at always finds it. A
    // failure here leaves earlier sockets in ownSockets_, for the destructor to remove.
    for (int n : boards) {
        boards_[n] = std::make_unique<BoardModel>(clock);
        if (!listenOn(devicePath(n), n, false, error) || !listenOn(controlPath(n), n, true, error))
            return false;
    }
    return true;
}

bool BoardServer::listenOn(const std::string& path, int board, bool control, std::string& error)
{
    sockaddr_un addr;
    // The length was checked in start, so the result is not looked at again.
    socketAddress(path, addr);
    // What is left here is a socket nobody serves any more.
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("kan geen socket maken: ") + std::strerror(errno);
        return false;
    }
    auto listener = std::make_unique<Listener>();
    listener->fd = fd;
    listener->board = board;
    listener->control = control;
    // The socket never exists with wider rights than 0600.
    mode_t oldMask = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int bindError = errno;
    ::umask(oldMask);
    if (bound != 0) {
        error = "kan " + path + " niet maken: " + std::strerror(bindError);
        // The descriptor is closed by the Listener's destructor as the unique_ptr leaves scope.
        return false;
    }
    // Recorded before chmod and listen so a later failure still gets the file removed.
    ownSockets_.push_back(path);
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
        error = "kan niet luisteren op " + path + ": " + std::strerror(errno);
        return false;
    }
    // The listener stays in listeners_ until the server goes, so the raw pointer in the lambda
    // stays valid.
    Listener* l = listener.get();
    listener->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(listener->notifier.get(), &QSocketNotifier::activated, &context_,
                     [this, l] { accept(*l); });
    listeners_.push_back(std::move(listener));
    return true;
}

void BoardServer::accept(Listener& listener)
{
    // Drains every waiting connection, since one notifier wake-up may stand for several.
    for (;;) {
        int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN, or out of descriptors: try again on the next wake-up
        }
        ucred cred{};
        socklen_t length = sizeof cred;
        // SO_PEERCRED gives the peer's uid; connections from any other user than ours are closed
        // at once.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
            cred.uid != ::getuid()) {
            std::fprintf(stderr, "expbord-sim: verbinding van gebruiker %u geweigerd\n",
                         unsigned(cred.uid));
            ::close(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        Client* c = client.get();
        c->fd = fd;
        // Ids only grow, so a key in clients_ is never reused, even after reap.
        c->id = nextConnection_++;
        c->board = listener.board;
        c->control = listener.control;
        if (!c->control) {
            c->device = std::make_unique<DeviceConnection>(
                *boards_.at(c->board), c->id,
                [this, c](std::vector<uint8_t> frame) { queue(*c, std::move(frame)); });
            c->device->setOnBroken([this, c] { drop(*c, "onleesbaar verzoek"); });
        }
        c->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        c->writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        // Write readiness is wanted only while output is stuck; flush turns it on at EAGAIN.
        c->writable->setEnabled(false);
        QObject::connect(c->readable.get(), &QSocketNotifier::activated, &context_,
                         [this, c] { readFrom(*c); });
        QObject::connect(c->writable.get(), &QSocketNotifier::activated, &context_,
                         [this, c] { flush(*c); });
        clients_[c->id] = std::move(client);
    }
}

void BoardServer::readFrom(Client& c)
{
    uint8_t chunk[64 * 1024];
    // Bounded per wake-up so one busy client cannot starve the others.
    for (int round = 0; round < 16 && !c.dead; ++round) {
        // A client that sends without reading its replies waits until it does.
        if (c.out.size() - c.outOffset > maxPendingOutput) {
            // Reading resumes when flush has sent everything and re-enables readable.
            c.readable->setEnabled(false);
            return;
        }
        ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // 0 is the peer hanging up; other errors drop silently too.
        if (n <= 0) {
            drop(c, nullptr);
            return;
        }
        std::span<const uint8_t> bytes(chunk, size_t(n));
        if (c.device) {
            if (!c.device->receive(bytes)) {
                drop(c, "onleesbaar verzoek");
                return;
            }
            // A device connection parses inside DeviceConnection, so reading just goes on.
            continue;
        }
        c.in.insert(c.in.end(), bytes.begin(), bytes.end());
        // False means the client was dropped; its notifiers are off and nothing more is read.
        if (!serveCommands(c))
            return;
    }
}

bool BoardServer::serveCommands(Client& c)
{
    // Replies go out in order: nothing more while a `type` is still typing.
    while (c.typing.blocks.empty()) {
        std::vector<std::string> args;
        // NeedMore leaves `in` untouched until more bytes arrive; a partial request is never run.
        wire::ParseResult pr = parseCtlRequest(c.in, args);
        if (pr.status == wire::ParseStatus::NeedMore)
            return true;
        if (pr.status == wire::ParseStatus::Malformed) {
            drop(c, "onleesbare opdracht");
            return false;
        }
        // Only the parsed request is removed; bytes of later requests stay for the next loop.
        c.in.erase(c.in.begin(), c.in.begin() + long(pr.consumed));
        // runCtlCommand may fill c.typing; then the reply waits, and requests still in `in` wait
        // behind it.
        CtlReply reply = runCtlCommand(*boards_.at(c.board), args, &c.typing);
        if (!c.typing.blocks.empty()) {
            startTyping(c);
            return true;
        }
        queue(c, encodeCtlReply(reply.exitCode, reply.output));
        // queue may have dropped the client through flush.
        if (c.dead)
            return false;
    }
    return true;
}

void BoardServer::startTyping(Client& c)
{
    // Patience counts from the start of typing, not from an earlier `type`.
    c.lastTyped = std::chrono::steady_clock::now();
    // The timer is made once per client and reused; each tick looks the client up by id, so one no
    // longer in clients_ is skipped.
    if (!c.typist) {
        c.typist = std::make_unique<QTimer>();
        c.typist->setInterval(typingInterval);
        const int id = c.id;
        QObject::connect(c.typist.get(), &QTimer::timeout, &context_, [this, id] {
            auto it = clients_.find(id);
            if (it != clients_.end())
                typeMore(*it->second);
        });
    }
    c.typist->start();
}

void BoardServer::typeMore(Client& c)
{
    BoardModel& board = *boards_.at(c.board);
    const auto now = std::chrono::steady_clock::now();
    // A dead client ends without a reply: blocks are cleared and the timer stopped.
    bool ended = c.dead;
    CtlReply reply;
    // A board held in reset ends the typing with typeEnded(..., true) and the number of blocks
    // left.
    if (!ended && board.heldInReset()) {
        reply = typeEnded(c.typing.blocks.size(), c.typing.total, true);
        ended = true;
    }
    // Moves blocks while the board has room below maxQueuedKeyBlocks; each accepted block resets
    // lastTyped. At 10 ms a tick and 2000 ms patience, about 200 ticks pass without room before
    // giving up.
    while (!ended && !c.typing.blocks.empty() &&
           board.queuedKeyBlocks() < BoardModel::maxQueuedKeyBlocks) {
        board.queueKeys(std::move(c.typing.blocks.front()));
        c.typing.blocks.pop_front();
        c.lastTyped = now;
    }
    if (!ended && !c.typing.blocks.empty() && now - c.lastTyped >= typingPatience) {
        // Nobody reads the keyboard: the rest goes the way of any key the
        // buffer cannot take, dropped and logged.
        const size_t lost = c.typing.blocks.size();
        for (std::vector<uint8_t>& block : c.typing.blocks)
            board.queueKeys(std::move(block));
        reply = typeEnded(lost, c.typing.total, false);
        ended = true;
    }
    // Blocks left and time to wait: try again on the next tick.
    if (!ended && !c.typing.blocks.empty())
        return;
    c.typing.blocks.clear();
    c.typist->stop();
    if (c.dead)
        return;
    // The withheld reply goes out, then requests that came in while typing are served.
    queue(c, encodeCtlReply(reply.exitCode, reply.output));
    if (!c.dead)
        serveCommands(c);
}

void BoardServer::queue(Client& c, std::vector<uint8_t> bytes)
{
    if (c.dead)
        return;
    // With nothing pending, the new bytes replace the buffer instead of being appended to sent
    // ones.
    if (c.outOffset == c.out.size()) {
        c.out = std::move(bytes);
        c.outOffset = 0;
    } else {
        c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    }
    // Tries to send at once; only what the socket refuses waits for the write notifier.
    flush(c);
}

void BoardServer::flush(Client& c)
{
    while (!c.dead && c.outOffset < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.outOffset, c.out.size() - c.outOffset,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The rest waits for write readiness; readable is left as it is.
            c.writable->setEnabled(true);
            return;
        }
        if (n <= 0) {
            drop(c, nullptr);
            return;
        }
        c.outOffset += size_t(n);
    }
    if (c.dead)
        return;
    // All sent: stop watching for writes, undo readFrom's back-pressure, and reset the buffer.
    c.writable->setEnabled(false);
    c.readable->setEnabled(true);
    c.out.clear();
    c.outOffset = 0;
}

void BoardServer::drop(Client& c, const char* why)
{
    // A second drop is ignored, so only the first reason is logged.
    if (c.dead)
        return;
    c.dead = true;
    c.readable->setEnabled(false);
    c.writable->setEnabled(false);
    if (why)
        std::fprintf(stderr, "expbord-sim: verbinding %d gesloten: %s\n", c.id, why);
    // The device side is told the connection ended before the Client is destroyed.
    if (c.device)
        c.device->hangUp();
    // The client may be deep in a call chain of its own; it goes from the event loop.
    if (!reapScheduled_) {
        // One reap is scheduled per event-loop turn, however many clients are dropped.
        reapScheduled_ = true;
        QTimer::singleShot(0, &context_, [this] { reap(); });
    }
}

void BoardServer::reap()
{
    reapScheduled_ = false;
    // Destroying a dead Client closes its descriptor; see ~Client for the order.
    std::erase_if(clients_, [](const auto& entry) { return entry.second->dead; });
}

} // namespace boardsim
