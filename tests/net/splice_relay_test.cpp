// Two sockets of the family spliced together over real loopback TCP: bytes
// both ways arrive intact, a stalled reader holds the other side back, and
// what was sent before a close still arrives after it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/conn_socket.h"
#include "platform/event_loop.h"

namespace {

namespace plat = mavo::platform;
using Clock = std::chrono::steady_clock;

// A connected loopback pair, both ends non-blocking: {ours, theirs}.
bool TcpPair(int* a, int* b) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    *a = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = ok && *a >= 0 && connect(*a, reinterpret_cast<sockaddr*>(&address), length) == 0;
    *b = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK) : -1;
    if (listener >= 0)
        close(listener);
    if (*a >= 0)
        fcntl(*a, F_SETFL, O_NONBLOCK);
    return ok && *b >= 0;
}

// Bytes of every value in an order that shows loss, doubling or reordering.
std::string Pattern(size_t size, unsigned seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 131 + seed + i / 977) & 0xff);
    return text;
}

// The test's end of one connection: writes what it is given, reads while
// it is allowed to.
struct End {
    int fd = -1;
    std::string out;
    size_t sent = 0;
    std::string in;
    bool reading = true;
    bool closed = false;  // the other side ended the stream

    // True when anything moved.
    bool Step() {
        bool moved = false;
        while (sent < out.size()) {
            ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
            moved = true;
        }
        char buffer[65536];
        while (reading && !closed) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n == 0)
                closed = true;
            if (n <= 0)
                break;
            in.append(buffer, static_cast<size_t>(n));
            moved = true;
        }
        return moved;
    }
};

class Owner : public CConnSocketOwner {
  public:
    bool OnSocketClose(CConnSocket* socket, int32_t) override {
        ++closes;
        // As a session ends: the other side keeps its unwritten output.
        std::unique_ptr<CConnSocket>& gone = socket == left.get() ? left : right;
        std::unique_ptr<CConnSocket>& other = socket == left.get() ? right : left;
        gone.reset();
        CConnSocket::Linger(std::move(other));
        return true;
    }
    bool OnSocketReceive(CConnSocket*, int32_t) override {
        ++receives;
        return true;
    }
    bool OnServerConnect(int32_t) override { return true; }
    void OnSocketDrained(CConnSocket*) override {}

    std::unique_ptr<CConnSocket> left;
    std::unique_ptr<CConnSocket> right;
    int closes = 0;
    int receives = 0;
};

// client end <-> left socket, spliced to right socket <-> server end.
class SpliceRelay : public ::testing::Test {
  protected:
    void SetUp() override {
        int leftFd = -1, rightFd = -1;
        ASSERT_TRUE(TcpPair(&client.fd, &leftFd));
        ASSERT_TRUE(TcpPair(&server.fd, &rightFd));
        // Small kernel buffers on the way, so that the pipe is what holds a
        // stalled stream.
        const int small = 64 * 1024;
        for (int fd : {client.fd, server.fd})
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        for (int fd : {leftFd, rightFd})
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        owner.left = std::make_unique<CConnSocket>(&owner);
        owner.right = std::make_unique<CConnSocket>(&owner);
        ASSERT_TRUE(owner.left->Adopt(leftFd));
        ASSERT_TRUE(owner.right->Adopt(rightFd));
        ASSERT_TRUE(CConnSocket::SpliceTogether(*owner.left, *owner.right));
        CConnSocket::SetLingerMilliseconds(5000);
    }
    void TearDown() override {
        owner.left.reset();
        owner.right.reset();
        // Lingering sockets whose peers go now are dropped by the loop.
        for (End* end : {&client, &server}) {
            if (end->fd >= 0)
                close(end->fd);
        }
        RunFor(std::chrono::milliseconds(50), [] { return false; });
        CConnSocket::SetLingerMilliseconds(30000);
    }
    // Runs the loop and both ends until `done`, or until nothing moved for
    // `quiet` (then false), within ten seconds in all.
    bool RunFor(std::chrono::milliseconds quiet, const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        auto lastMove = Clock::now();
        while (!done()) {
            const auto now = Clock::now();
            if (now > deadline || now - lastMove > quiet)
                return false;
            bool moved = plat::MainLoop().RunOnce(1) > 0;
            moved = client.Step() || moved;
            moved = server.Step() || moved;
            if (moved)
                lastMove = Clock::now();
        }
        return true;
    }

    Owner owner;
    End client;
    End server;
};

TEST_F(SpliceRelay, MegabytesBothWaysAtOnceArriveIntactWithoutPassingTheOwner) {
    client.out = Pattern(8 << 20, 7);
    server.out = Pattern(8 << 20, 91);
    ASSERT_TRUE(RunFor(std::chrono::seconds(2), [&] {
        return client.in.size() >= server.out.size() && server.in.size() >= client.out.size();
    }));
    EXPECT_TRUE(server.in == client.out);
    EXPECT_TRUE(client.in == server.out);
    EXPECT_EQ(owner.receives, 0);
    EXPECT_EQ(owner.closes, 0);
}

TEST_F(SpliceRelay, StalledReaderHoldsTheOtherSideBackThenGetsEverything) {
    const std::string text = Pattern(48 << 20, 3);
    client.out = text;
    server.reading = false;
    // Stalls: the client cannot write it all while nobody reads.
    EXPECT_FALSE(
        RunFor(std::chrono::milliseconds(300), [&] { return client.sent == text.size(); }));
    EXPECT_LT(client.sent, text.size());
    // The process holds no copies; its pipe holds at most its size.
    EXPECT_LE(owner.right->QueuedBytes(), CConnSocket::kSplicePipeSize);
    EXPECT_GT(owner.right->QueuedBytes(), 0u);

    server.reading = true;
    ASSERT_TRUE(RunFor(std::chrono::seconds(2), [&] { return server.in.size() >= text.size(); }));
    EXPECT_TRUE(server.in == text);
    EXPECT_EQ(owner.receives, 0);
}

TEST_F(SpliceRelay, WriteAfterSplicedBytesGoesOutAfterThem) {
    const std::string text = Pattern(6 << 20, 5);
    const std::string reply = "-ERR Mavo: last words \r\n";
    client.out = text;
    server.reading = false;
    RunFor(std::chrono::milliseconds(200), [&] { return client.sent == text.size(); });
    // Everything spliced so far is due before the reply; what the client
    // sent after it may follow it.
    const size_t before = server.in.size() + owner.right->QueuedBytes();
    ASSERT_GT(owner.right->QueuedBytes(), 0u);
    ASSERT_TRUE(owner.right->Send(reply));
    server.reading = true;
    ASSERT_TRUE(RunFor(std::chrono::seconds(2), [&] {
        return client.sent == text.size() && server.in.size() >= text.size() + reply.size();
    }));
    const size_t at = server.in.find(reply);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(at, before);
    EXPECT_TRUE(server.in.erase(at, reply.size()) == text);
}

// A write larger than the kernel takes at once, made while spliced bytes
// wait: it goes out whole, after them and before what is spliced later, even
// while the pipe fills again behind it.
TEST_F(SpliceRelay, ALargeWriteAmongSplicedBytesGoesOutWholeAndInPlace) {
    const std::string text = Pattern(8 << 20, 13);
    const std::string reply = Pattern(1 << 20, 77);
    client.out = text;
    server.reading = false;
    RunFor(std::chrono::milliseconds(200), [&] { return client.sent == text.size(); });
    const size_t before = server.in.size() + owner.right->QueuedBytes();
    ASSERT_GT(owner.right->QueuedBytes(), 0u);
    ASSERT_TRUE(owner.right->Send(reply));
    server.reading = true;
    ASSERT_TRUE(RunFor(std::chrono::seconds(2), [&] {
        return client.sent == text.size() && server.in.size() >= text.size() + reply.size();
    }));
    EXPECT_EQ(server.in.size(), text.size() + reply.size());
    const size_t at = server.in.find(reply);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(at, before);
    EXPECT_TRUE(server.in.erase(at, reply.size()) == text);
}

// Either side ends the stream mid-transfer while its last bytes still wait
// in the other direction's pipe: they arrive, then the stream ends.
struct CloseCase {
    const char* name;
    bool clientCloses;
};

class SpliceRelayClose : public SpliceRelay, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(SpliceRelayClose, BytesSentBeforeTheCloseStillArrive) {
    End& closer = GetParam().clientCloses ? client : server;
    End& reader = GetParam().clientCloses ? server : client;
    // More than the pipe holds, less than the pipe and the kernel buffers
    // after it hold together: the end of the stream reaches the proxy while
    // part of the text still waits in it.
    const std::string text = Pattern(CConnSocket::kSplicePipeSize + (64 << 10), 11);
    closer.out = text;
    reader.reading = false;
    ASSERT_TRUE(RunFor(std::chrono::milliseconds(300), [&] { return closer.sent == text.size(); }));
    shutdown(closer.fd, SHUT_WR);
    ASSERT_TRUE(RunFor(std::chrono::milliseconds(300), [&] { return owner.closes == 1; }));
    EXPECT_EQ(CConnSocket::LingeringCount(), 1u);
    EXPECT_LT(reader.in.size(), text.size());
    reader.reading = true;
    ASSERT_TRUE(RunFor(std::chrono::seconds(2), [&] { return reader.closed; }));
    EXPECT_TRUE(reader.in == text);
    EXPECT_EQ(CConnSocket::LingeringCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sides, SpliceRelayClose,
                         ::testing::Values(CloseCase{"ClientCloses", true},
                                           CloseCase{"ServerCloses", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpliceRelaySetUp, OnlyConnectedPlainSocketsAreSpliced) {
    Owner owner;
    int a = -1, b = -1;
    ASSERT_TRUE(TcpPair(&a, &b));
    CConnSocket connected(&owner);
    ASSERT_TRUE(connected.Adopt(b));
    CConnSocket unopened(&owner);
    EXPECT_FALSE(CConnSocket::SpliceTogether(connected, unopened));
    EXPECT_FALSE(CConnSocket::SpliceTogether(connected, connected));
    EXPECT_FALSE(connected.IsSpliced());
    close(a);
}

}  // namespace
