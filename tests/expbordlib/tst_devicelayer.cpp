// The device layer against peers that are not a well-behaved board of ours: a
// peer whose replies do not add up, a folder or a peer of another user, and a
// read cut off from our side.
#include "devicelayer.h"
#include "localsocket.h"
#include "simboard.h"
#include "unitexpbordlib.h"
#include "wireprotocol.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The id these tests use as both uid and gid for "another user", in the cases that only root can
// set up.
constexpr uid_t nobody = 65534;

// Sets EXPBORD_DEVICE_DIR for the test's lifetime.
struct DeviceDir {
    // Overwrites any value already set, since setenv's third argument is 1. The destructor removes
    // the variable outright.
    explicit DeviceDir(const std::string& dir) { ::setenv("EXPBORD_DEVICE_DIR", dir.c_str(), 1); }
    ~DeviceDir() { ::unsetenv("EXPBORD_DEVICE_DIR"); }
};

// Returns a Unix stream socket bound at path and listening with a backlog of 4. It returns -1 when
// the address does not fit, the socket cannot be made, or bind or listen fails; in that last case
// the descriptor is closed first.
int listenAt(const std::string& path)
{
    sockaddr_un addr;
    if (!device::socketAddress(path, addr))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one request frame; false when the connection ends first.
bool readRequest(int fd, Bytes& pending, wire::Request& request)
{
    // Tries to parse what is already buffered before receiving more, so a second frame that
    // arrived in the same recv is served without waiting. Bytes past the frame stay in pending for
    // the next call.
    for (;;) {
        wire::ParseResult r = wire::parseRequest(pending, request);
        if (r.status == wire::ParseStatus::Ok) {
            pending.erase(pending.begin(), pending.begin() + long(r.consumed));
            return true;
        }
        // A malformed frame ends the conversation just like a closed connection; any other status
        // means the frame is incomplete, so more bytes are read.
        if (r.status == wire::ParseStatus::Malformed)
            return false;
        uint8_t chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero (the peer closed) and an error both end the conversation.
        if (n <= 0)
            return false;
        pending.insert(pending.end(), chunk, chunk + n);
    }
}

bool sendReply(int fd, const wire::Reply& reply)
{
    Bytes bytes = wire::encodeReply(reply);
    // MSG_NOSIGNAL keeps a send to a peer that has gone from raising SIGPIPE; a short or failed
    // send returns false.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// A peer on one connection: answers the open, then the one request under test
// with a reply of its own making.
class ScriptedPeer {
public:
    // The listener exists before the thread starts, so a client that connects right after
    // construction finds the socket. If listenAt failed, accept in serve fails and the thread
    // returns at once.
    ScriptedPeer(const std::string& path, wire::Reply answer)
        : listener_(listenAt(path)), answer_(std::move(answer))
    {
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listener wakes an accept still blocked in serve when no client ever came,
    // so join cannot wait forever. The descriptor is closed only after the thread is done with it.
    ~ScriptedPeer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    bool listening() const { return listener_ >= 0; }

private:
    // Serves a single connection. The first request (the open) gets a plain ok, the second gets
    // answer_, and every later request gets ok again until the client goes away.
    void serve()
    {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        Bytes pending;
        wire::Request request;
        wire::Reply opened;
        opened.ok = true;
        if (readRequest(fd, pending, request) && sendReply(fd, opened) &&
            readRequest(fd, pending, request))
            sendReply(fd, answer_);
        // Hold the connection until the client closes it.
        while (readRequest(fd, pending, request))
            sendReply(fd, opened);
        ::close(fd);
    }

    int listener_;
    wire::Reply answer_;
    std::thread thread_;
};

// Builds a reply from its three fields; data defaults to empty for requests that expect nothing
// back.
wire::Reply reply(bool ok, uint32_t count, Bytes data = {})
{
    wire::Reply r;
    r.ok = ok;
    r.count = count;
    r.data = std::move(data);
    return r;
}

// answer is what the peer sends back to the one request under test, call makes that request
// through the handle, and result is what call must return.
struct ReplyCase {
    const char* name;
    wire::Reply answer;
    std::function<bool(BoardHandle)> call;
    bool result;
};

// Lets gtest print a case by its name instead of dumping the bytes of its members.
void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

class PeerReply : public testing::TestWithParam<ReplyCase> {};

// A reply whose byte count and data disagree is a failed request: nothing is
// made up from bytes that never came.
TEST_P(PeerReply, CountMustMatchTheData)
{
    // Each case gets a fresh folder, named through EXPBORD_DEVICE_DIR, and the ScriptedPeer's
    // socket sits in it as ezusb-0. The escaped literal below is \\.\ezusb-0 at run time, and it
    // must reach that socket for the open to succeed.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DeviceDir env(dir.path().toStdString());
    ScriptedPeer peer(dir.filePath("ezusb-0").toStdString(), GetParam().answer);
    ASSERT_TRUE(peer.listening());
    BoardHandle h = openBoard("\\\\.\\ezusb-0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetParam().call(h), GetParam().result);
    closeBoard(h);
}

// Succeeds only when readBoardControls does; the values it reads are thrown away. In the table,
// count 8 with eight bytes passes, while count 8 with seven bytes or count 7 with eight bytes
// fails.
bool controls(BoardHandle h)
{
    uint8_t keys[3];
    int8_t shuttle;
    uint8_t left, right, k6, k7;
    return readBoardControls(h, keys, shuttle, left, right, k6, k7);
}

// Also requires the count to be 4, matching the four key bytes in the keysWhole reply; a count of
// 5 over those same four bytes must fail.
bool keys(BoardHandle h)
{
    uint8_t buffer[64];
    uint32_t count = 0;
    return readBoardKeys(h, buffer, count) && count == 4;
}

const Bytes eight{1, 2, 3, 4, 5, 6, 7, 8};
const Bytes seven{1, 2, 3, 4, 5, 6, 7};
const Bytes four{0x1C, 0xF0, 0x1C, 0x00};

// For requests that send data and expect none back (LEDs, text, LED block), a reply that carries
// data fails. So does a reply whose count is larger than what was sent: "0abc" has four
// characters, yet count 9 fails. The last lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Replies, PeerReply,
    testing::Values(ReplyCase{"reportWhole", reply(true, 8, eight), controls, true},
                    ReplyCase{"reportCountBeyondData", reply(true, 8, seven), controls, false},
                    ReplyCase{"reportDataBeyondCount", reply(true, 7, eight), controls, false},
                    ReplyCase{"keysWhole", reply(true, 4, four), keys, true},
                    ReplyCase{"keysCountBeyondData", reply(true, 5, four), keys, false},
                    ReplyCase{"ledsWithDataBack", reply(true, 0, {1}),
                              [](BoardHandle h) { return setBoardLeds(h, 1); }, false},
                    ReplyCase{"textCountBeyondLength", reply(true, 9, {}),
                              [](BoardHandle h) { return writeBoardText(h, "0abc"); }, false},
                    ReplyCase{"ledBlockCountBeyondBlock", reply(true, 3, {}),
                              [](BoardHandle h) { return writeBoardLeds(h, 1, 2); }, false},
                    ReplyCase{"ledBlockWithDataBack", reply(true, 2, {1, 2}),
                              [](BoardHandle h) { return writeBoardLeds(h, 1, 2); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- trust

class ForeignFolder : public testing::Test {
protected:
    // Each test gets its own simulated board, serving from a folder that the test spoils and then
    // restores.
    testsupport::SimBoard sim;
};

// spoil changes the board's folder so it can no longer be trusted; needsRoot marks the cases that
// only root can set up.
struct FolderCase {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
    bool needsRoot;
};

void PrintTo(const FolderCase& c, std::ostream* os)
{
    *os << c.name;
}

class FolderTrustCase : public ForeignFolder, public testing::WithParamInterface<FolderCase> {};

// The board serves, but its folder is not one we can trust: nothing is sent.
TEST_P(FolderTrustCase, OpenFailsWithoutARequest)
{
    if (GetParam().needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "giving a folder away needs root";
    // Records the board's last sequence number, so the test can show afterwards that neither the
    // refused open nor ctl reached the board.
    const long before = sim.lastSeq();
    GetParam().spoil(sim.dir());
    EXPECT_EQ(openBoard(sim.devicePath().c_str()), INVALID_HANDLE_VALUE);
    // The control tool must refuse the same folder, which shows as a nonzero exit code.
    testsupport::CtlResult ctl = sim.ctl({"state"});
    EXPECT_NE(ctl.exitCode, 0) << "ctl trusted the folder too";
    // Restores mode 0700 and, when running as root, ownership by root, the user the test runs as
    // in that case. The folder is then trusted again for the final open. ASSERT stops the test if
    // the folder cannot be restored.
    ASSERT_EQ(::chmod(sim.dir().c_str(), 0700), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(sim.dir().c_str(), 0, 0), 0);
    }
    // An unchanged sequence number proves that nothing reached the board while the folder was
    // spoiled.
    EXPECT_EQ(sim.lastSeq(), before);
    BoardHandle h = openBoard(sim.devicePath().c_str());
    // An open that works after the restore shows the earlier failure came from the folder, not
    // from a board that had stopped serving.
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the restored folder is ours again";
    closeBoard(h);
}

// Folders writable by the group (0770) or by others (0777), and a folder owned by nobody, must all
// be refused; only the chown case needs root.
INSTANTIATE_TEST_SUITE_P(
    Folders, FolderTrustCase,
    testing::Values(FolderCase{"writableByOthers",
                               [](const std::string& d) { ::chmod(d.c_str(), 0777); }, false},
                    FolderCase{"writableByGroup",
                               [](const std::string& d) { ::chmod(d.c_str(), 0770); }, false},
                    FolderCase{"ownedByAnotherUser",
                               [](const std::string& d) {
                                   // This ASSERT can only return from the lambda, not from the
                                   // test body, though a failure here is still recorded.
                                   ASSERT_EQ(::chown(d.c_str(), nobody, nobody), 0);
                               },
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder in the expected place that is a link is judged as the link, not
// as where it leads.
TEST(DeviceFolder, LinkInTheFolderPlaceIsNotTrusted)
{
    // folderTrust is checked on three paths: a real 0700 folder is Trusted, a symlink to that
    // folder is NotAFolder, and a path that does not exist is Missing.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string real = dir.filePath("real").toStdString();
    const std::string link = dir.filePath("link").toStdString();
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    EXPECT_EQ(device::folderTrust(real), device::FolderTrust::Trusted);
    EXPECT_EQ(device::folderTrust(link), device::FolderTrust::NotAFolder);
    EXPECT_EQ(device::folderTrust(dir.filePath("none").toStdString()),
              device::FolderTrust::Missing);
}

// Another user's process serves the socket in our own folder: the connection
// is refused on its credentials.
TEST(PeerCredentials, AnotherUsersPeerIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "serving as another user needs root";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("ezusb-0").toStdString();
    // The child writes one byte on this pipe once it is listening, so the parent never connects
    // before the socket is there.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child binds as root, gives up its group before its user (setgid needs the privilege that
    // setuid drops), then listens. Any failure exits with status 1, and the parent's read on the
    // pipe then sees end of file.
    if (child == 0) {
        // Bound as root in our folder, listening as nobody: SO_PEERCRED reports
        // the listener's credentials.
        sockaddr_un addr;
        device::socketAddress(path, addr);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::setgid(nobody) != 0 || ::setuid(nobody) != 0 || ::listen(fd, 4) != 0)
            ::_exit(1);
        [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
        // Answers every request on every connection with ok until accept fails, so a refusal in
        // the parent can come only from the credential check, not from a missing reply.
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0)
                ::_exit(0);
            // Answer an open, as a board would.
            Bytes pending;
            wire::Request request;
            wire::Reply opened;
            opened.ok = true;
            while (readRequest(c, pending, request))
                sendReply(c, opened);
            ::close(c);
        }
    }
    ::close(ready[1]);
    char c;
    // read returns 1 only after the child's byte arrives; a child that exits before listening
    // makes it return 0.
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the peer did not come up";
    ::close(ready[0]);
    DeviceDir env(dir.path().toStdString());
    BoardHandle h = openBoard("\\\\.\\ezusb-0");
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    closeBoard(h);
    // connectLocal gives the reason itself: the connection is made, but UntrustedPeer marks its
    // credentials as refused.
    device::LocalConnection conn = device::connectLocal(path);
    EXPECT_EQ(conn.result, device::LocalConnection::UntrustedPeer);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// ---------------------------------------------------------------- cancel

// A read the board never ends is cut off at our end, from another thread;
// the handle then fails every request, and the board sees it go.
TEST(CancelRequests, EndsAPendingReadFromAnotherThread)
{
    // Makes the simulated board refuse every abort, so the pending read can end only through
    // cancelBoardRequests on our side.
    testsupport::SimBoard sim;
    sim.ctl({"fail", "abort", "always"});
    BoardHandle h = openBoard(sim.devicePath().c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // readBoardKeys blocks on its own thread, because the board holds the read open.
    auto read = std::async(std::launch::async, [h] {
        uint8_t buffer[64];
        uint32_t count = 0;
        return readBoardKeys(h, buffer, count);
    });
    // Polls the board's state every 2 ms for up to 3 s until it reports one pending read, so the
    // cancel below hits a request that is really outstanding.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (sim.state()["pendingReads"].toInt() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(sim.state()["pendingReads"].toInt(), 1);
    // A second handle asks the board to abort the read, and the board must refuse, showing that
    // the read is still held by the board.
    BoardHandle other = openBoard(sim.devicePath().c_str());
    EXPECT_FALSE(abortBoardRead(other)) << "the board was to refuse the abort";
    closeBoard(other);

    // Cancels from this thread. The blocked read must then return false within 3 s, and the same
    // handle must fail even a new LED request.
    EXPECT_TRUE(cancelBoardRequests(h));
    ASSERT_EQ(read.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_FALSE(read.get());
    EXPECT_FALSE(setBoardLeds(h, 1));
    closeBoard(h);
    // The board learns of the close on its own schedule, so this polls again until openHandles
    // drops to zero; both counts must then be zero.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (sim.state()["openHandles"].toInt() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(sim.state()["openHandles"].toInt(), 0);
    EXPECT_EQ(sim.state()["pendingReads"].toInt(), 0);
    // After closeBoard the handle is no longer known, so cancelling it fails.
    EXPECT_FALSE(cancelBoardRequests(h)) << "a closed handle is unknown";
}

} // namespace
