// The socket family over real descriptors: error numbering and texts, the
// output queue, close notifications, lingering sockets and listeners.
#include "net/proxy_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/event_loop.h"
#include "platform/socket.h"

namespace {

namespace plat = mavo::platform;
using Clock = std::chrono::steady_clock;

// Runs the main loop until `done` holds or two seconds pass.
bool RunUntil(const std::function<bool()>& done) {
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        plat::MainLoop().RunOnce(10);
    }
    return true;
}

struct TextCase {
    int32_t code;
    const char* text;
};

TEST(SocketErrorText, KnownCodesHaveTheirTextsOthersNone) {
    const TextCase cases[] = {
        {10061, "The attempt to connect was forcefully rejected.\n"},
        {10060, "The attempt to connect timed out without establishing a connection. \n"},
        {10051, "The network cannot be reached from this host at this time.\n"},
        {10048, "The specified address is already in use.\n"},
        {10024, "No more file descriptors are available.\n"},
        {10054, ""},
        {10053, ""},
        {10050, ""},
        {10035, ""},
        {0, ""},
        {-1, ""},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(GetSocketErrorText(c.code), c.text) << c.code;
}

TEST(SocketErrorText, ErrnoValuesMapOntoTheWindowsNumbers) {
    const std::pair<int, int32_t> cases[] = {
        {0, 0},
        {ECONNREFUSED, 10061},
        {ETIMEDOUT, 10060},
        {ENETUNREACH, 10051},
        {EADDRINUSE, 10048},
        {EINPROGRESS, 10035},
        {EAGAIN, 10035},
        {ECONNRESET, 10054},
        {EPIPE, 10054},
        {EMFILE, 10024},
        {ENOTCONN, 10057},
        {EPERM, 10022},
    };
    for (const auto& [err, code] : cases)
        EXPECT_EQ(plat::MapErrno(err), code) << err;
}

// Records what a socket tells its owner; may destroy the socket on close.
class RecordingOwner : public CConnSocketOwner {
  public:
    bool OnSocketClose(CConnSocket* socket, int32_t) override {
        ++closes;
        if (destroyOnClose && socket == held.get())
            held.reset();
        return true;
    }
    bool OnSocketReceive(CConnSocket* socket, int32_t) override {
        ++receives;
        char buffer[65536];
        long n = socket->Receive(buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
        return true;
    }
    bool OnServerConnect(int32_t error) override {
        connectError = error;
        ++connects;
        return true;
    }
    void OnSocketDrained(CConnSocket*) override { ++drains; }

    std::unique_ptr<CConnSocket> held;
    bool destroyOnClose = false;
    int closes = 0;
    int receives = 0;
    int connects = 0;
    int drains = 0;
    int32_t connectError = -1;
    std::string received;
};

// A socket of the family on one end of a stream pair; the test holds the other.
class ConnSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        owner.held = std::make_unique<CConnSocket>(&owner);
        ASSERT_TRUE(owner.held->Adopt(fds[0]));
        peer = fds[1];
    }
    void TearDown() override {
        owner.held.reset();
        if (peer >= 0)
            close(peer);
    }
    // Reads what is there on the test's end, without waiting.
    std::string Drain() {
        std::string out;
        char buffer[65536];
        for (;;) {
            ssize_t n = read(peer, buffer, sizeof buffer);
            if (n <= 0)
                return out;
            out.append(buffer, static_cast<size_t>(n));
        }
    }

    RecordingOwner owner;
    int peer = -1;
};

TEST_F(ConnSocketTest, OutputBeyondTheKernelBufferIsQueuedAndWrittenInOrder) {
    std::string data(8 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4099);
    // Two sends: the second must queue behind the first, never overtake it.
    ASSERT_TRUE(owner.held->Send(std::string_view(data).substr(0, 5 << 20)));
    ASSERT_TRUE(owner.held->Send(std::string_view(data).substr(5 << 20)));
    EXPECT_GT(owner.held->QueuedBytes(), 0u);
    std::string got;
    ASSERT_TRUE(RunUntil([&] {
        got += Drain();
        return got.size() == data.size();
    }));
    EXPECT_TRUE(got == data);
    EXPECT_EQ(owner.held->QueuedBytes(), 0u);
    EXPECT_EQ(owner.drains, 1);
}

TEST_F(ConnSocketTest, PiecesGoOutAsOneStreamWhereverTheKernelStops) {
    std::string data(6 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13 + i / 65521);
    const std::string_view all(data);
    // The kernel stops somewhere inside the large piece: the rest of it and
    // every later piece wait in order, and a later write queues behind them.
    const std::string_view first[] = {
        all.substr(0, 3), all.substr(3, 5 << 20), {}, all.substr(3 + (5 << 20), 1000)};
    const size_t firstSize = 3 + (5 << 20) + 1000;
    const std::string_view second[] = {all.substr(firstSize, 10), all.substr(firstSize + 10)};
    ASSERT_TRUE(owner.held->Send(first));
    EXPECT_GT(owner.held->QueuedBytes(), 0u);
    ASSERT_TRUE(owner.held->Send(second));
    std::string got;
    ASSERT_TRUE(RunUntil([&] {
        got += Drain();
        return got.size() >= data.size();
    }));
    EXPECT_TRUE(got == data);
    EXPECT_EQ(owner.held->QueuedBytes(), 0u);
}

TEST_F(ConnSocketTest, PeerCloseIsReportedOnceAfterTheLastData) {
    ASSERT_EQ(write(peer, "last words", 10), 10);
    close(peer);
    peer = -1;
    ASSERT_TRUE(RunUntil([&] { return owner.closes > 0; }));
    EXPECT_EQ(owner.received, "last words");
    for (int i = 0; i < 5; ++i)
        plat::MainLoop().RunOnce(10);
    EXPECT_EQ(owner.closes, 1);
}

TEST_F(ConnSocketTest, OwnerMayDestroyTheSocketInsideItsCloseNotification) {
    owner.destroyOnClose = true;
    close(peer);
    peer = -1;
    ASSERT_TRUE(RunUntil([&] { return owner.held == nullptr; }));
    for (int i = 0; i < 5; ++i)
        plat::MainLoop().RunOnce(10);
    EXPECT_EQ(owner.closes, 1);
}

TEST_F(ConnSocketTest, PausedSocketIsNotToldOfData) {
    owner.held->PauseReading(true);
    ASSERT_EQ(write(peer, "x", 1), 1);
    for (int i = 0; i < 5; ++i)
        plat::MainLoop().RunOnce(10);
    EXPECT_EQ(owner.receives, 0);
    owner.held->PauseReading(false);
    ASSERT_TRUE(RunUntil([&] { return owner.received == "x"; }));
}

TEST_F(ConnSocketTest, LingeringSocketDeliversItsQueueThenCloses) {
    std::string data(6 << 20, 'q');
    ASSERT_TRUE(owner.held->Send(data));
    ASSERT_GT(owner.held->QueuedBytes(), 0u);
    CConnSocket::Linger(std::move(owner.held));
    EXPECT_EQ(CConnSocket::LingeringCount(), 1u);
    std::string got;
    bool closed = false;
    ASSERT_TRUE(RunUntil([&] {
        char buffer[65536];
        ssize_t n = read(peer, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
        if (n == 0)
            closed = true;
        return closed;
    }));
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(CConnSocket::LingeringCount(), 0u);
}

TEST_F(ConnSocketTest, LingeringSocketWhosePeerNeverReadsIsClosedAfterItsTime) {
    CConnSocket::SetLingerMilliseconds(100);
    ASSERT_TRUE(owner.held->Send(std::string(6 << 20, 'q')));
    CConnSocket::Linger(std::move(owner.held));
    EXPECT_EQ(CConnSocket::LingeringCount(), 1u);
    ASSERT_TRUE(RunUntil([] { return CConnSocket::LingeringCount() == 0; }));
}

TEST_F(ConnSocketTest, SocketWithNothingQueuedIsClosedAtOnceWhenLetGo) {
    CConnSocket::Linger(std::move(owner.held));
    EXPECT_EQ(CConnSocket::LingeringCount(), 0u);
    char c;
    EXPECT_EQ(read(peer, &c, 1), 0);
}

TEST(ConnSocketConnect, RefusedConnectReportsTheRefusal) {
    // A port that was just free: nothing listens there.
    CListenSocket probe(nullptr, nullptr);
    ASSERT_TRUE(probe.Create(0));
    const int32_t port = probe.Port();
    probe.Close();

    RecordingOwner owner;
    auto socket = std::make_unique<CConnSocket>(&owner);
    ASSERT_TRUE(socket->Create(0));
    int32_t result = socket->Connect(plat::Ipv4{127, 0, 0, 1}, port);
    if (result == plat::kSockWouldBlock) {
        ASSERT_TRUE(RunUntil([&] { return owner.connects > 0; }));
        EXPECT_EQ(owner.connectError, plat::kSockConnRefused);
        EXPECT_FALSE(socket->IsValid());
    } else {
        EXPECT_EQ(result, plat::kSockConnRefused);
    }
}

// Takes every waiting client, or none.
class AcceptingOwner : public CListenSocketOwner {
  public:
    void OnAccept(CListenSocket& socket) override {
        ++calls;
        if (!accept)
            return;
        accepted = std::make_unique<CConnSocket>(&connOwner);
        accepted->AcceptFrom(socket);
    }
    bool accept = true;
    int calls = 0;
    RecordingOwner connOwner;
    std::unique_ptr<CConnSocket> accepted;
};

TEST(ListenSocket, ClientNobodyTakesIsLetGoAndTheListenerGoesOn) {
    AcceptingOwner owner;
    owner.accept = false;
    CListenSocket listener(&owner, nullptr);
    ASSERT_TRUE(listener.Create(0));
    ASSERT_TRUE(listener.Listen(SOMAXCONN));

    RecordingOwner clientOwner;
    auto client = std::make_unique<CConnSocket>(&clientOwner);
    ASSERT_TRUE(client->Create(0));
    client->Connect(plat::Ipv4{127, 0, 0, 1}, listener.Port());
    ASSERT_TRUE(RunUntil([&] { return clientOwner.closes > 0; }));
    // Told once, not again and again for the same client.
    EXPECT_EQ(owner.calls, 1);

    owner.accept = true;
    auto second = std::make_unique<CConnSocket>(&clientOwner);
    ASSERT_TRUE(second->Create(0));
    second->Connect(plat::Ipv4{127, 0, 0, 1}, listener.Port());
    ASSERT_TRUE(RunUntil([&] { return owner.accepted != nullptr; }));
    EXPECT_TRUE(owner.accepted->IsValid());
}

TEST(ListenSocket, TakenPortCannotBeOpenedTwice) {
    CListenSocket first(nullptr, nullptr);
    ASSERT_TRUE(first.Create(0));
    ASSERT_TRUE(first.Listen(SOMAXCONN));
    CListenSocket second(nullptr, nullptr);
    EXPECT_FALSE(second.Create(first.Port()));
    EXPECT_EQ(second.LastError(), plat::kSockAddrInUse);
}

}  // namespace
