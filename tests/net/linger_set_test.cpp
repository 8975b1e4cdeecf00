// Lingering sockets: the last bytes of an ended session still go out, and a
// socket leaves the set as soon as nothing more can go out, or its time is up.
#include "net/linger_set.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/conn_socket.h"
#include "net/listen_socket.h"
#include "net/socket_fixture.h"
#include "platform/socket.h"

namespace {

namespace plat = mavo::platform;

// The socket of the fixture, with the linger time long enough that only the
// socket's own end takes it out of the set within a test's waits.
class LingerSet : public ConnSocketTest {
  protected:
    void SetUp() override {
        ConnSocketTest::SetUp();
        CConnSocket::SetLingerMilliseconds(30000);
    }
    void TearDown() override {
        ConnSocketTest::TearDown();
        CConnSocket::SetLingerMilliseconds(30000);
    }
    // Reads until the socket's end closes the stream; what came before it.
    bool ReadToEnd(std::string* got) {
        return RunUntil([&] {
            char buffer[65536];
            ssize_t n = read(peer, buffer, sizeof buffer);
            if (n > 0)
                got->append(buffer, static_cast<size_t>(n));
            return n == 0;
        });
    }
};

TEST_F(LingerSet, LingeringSocketDeliversItsQueueThenCloses) {
    std::string data(6 << 20, 'q');
    ASSERT_TRUE(owner.held->Send(data));
    ASSERT_GT(owner.held->QueuedBytes(), 0u);
    CConnSocket::Linger(std::move(owner.held));
    EXPECT_EQ(CConnSocket::LingeringCount(), 1u);
    std::string got;
    ASSERT_TRUE(ReadToEnd(&got));
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(CConnSocket::LingeringCount(), 0u);
}

TEST_F(LingerSet, LingeringSocketWhosePeerNeverReadsIsClosedAfterItsTime) {
    CConnSocket::SetLingerMilliseconds(100);
    ASSERT_TRUE(owner.held->Send(std::string(6 << 20, 'q')));
    CConnSocket::Linger(std::move(owner.held));
    EXPECT_EQ(CConnSocket::LingeringCount(), 1u);
    ASSERT_TRUE(RunUntil([] { return CConnSocket::LingeringCount() == 0; }));
}

TEST_F(LingerSet, SocketWithNothingQueuedIsClosedAtOnceWhenLetGo) {
    CConnSocket::Linger(std::move(owner.held));
    EXPECT_EQ(CConnSocket::LingeringCount(), 0u);
    char c;
    EXPECT_EQ(read(peer, &c, 1), 0);
}

// As a session ends when its peer ends the stream: the reply queued for that
// peer still reaches it, since only the peer's sending side is done.
TEST_F(LingerSet, APeerThatEndedItsStreamStillGetsWhatWasQueuedForIt) {
    struct LingerOnClose : RecordingOwner {
        bool OnSocketClose(CConnSocket* socket, int32_t error) override {
            RecordingOwner::OnSocketClose(socket, error);
            CConnSocket::Linger(std::move(held));
            return true;
        }
    } closer;
    closer.held = std::move(owner.held);
    closer.held->SetOwner(&closer);
    const std::string reply(6 << 20, 'r');
    ASSERT_TRUE(closer.held->Send(reply));
    ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
    ASSERT_TRUE(RunUntil([&] { return closer.closes > 0; }));
    EXPECT_EQ(CConnSocket::LingeringCount(), 1u);
    std::string got;
    ASSERT_TRUE(ReadToEnd(&got));
    EXPECT_TRUE(got == reply);
    EXPECT_EQ(CConnSocket::LingeringCount(), 0u);
}

// A session lets its server socket go before it lingers. The set then owns
// it and must hear of its end: a socket whose peer went, or whose connect
// failed, leaves at once instead of staying for the whole linger time.
TEST_F(LingerSet, ALetGoSocketLeavesAtOnceWhenItsPeerGoes) {
    ASSERT_TRUE(owner.held->Send(std::string(6 << 20, 'q')));
    owner.held->SetAutoDelete();
    CConnSocket::Linger(std::move(owner.held));
    ASSERT_EQ(CConnSocket::LingeringCount(), 1u);
    close(peer);
    peer = -1;
    EXPECT_TRUE(RunUntil([] { return CConnSocket::LingeringCount() == 0; }));
}

TEST(LingerSetConnect, ALetGoSocketLeavesAtOnceWhenItsConnectFails) {
    CConnSocket::SetLingerMilliseconds(30000);
    // A port that was just free: nothing listens there.
    CListenSocket probe(nullptr, nullptr);
    ASSERT_TRUE(probe.Create(0));
    const int32_t port = probe.Port();
    probe.Close();

    RecordingOwner owner;
    auto socket = std::make_unique<CConnSocket>(&owner);
    ASSERT_TRUE(socket->Create(0));
    if (socket->Connect(plat::Ipv4{127, 0, 0, 1}, port) != plat::kSockWouldBlock)
        GTEST_SKIP() << "the connect ended at once";
    // The client's last words, queued while the connect is under way.
    ASSERT_TRUE(socket->Send("QUIT\r\n"));
    socket->SetAutoDelete();
    CConnSocket::Linger(std::move(socket));
    ASSERT_EQ(CConnSocket::LingeringCount(), 1u);
    EXPECT_TRUE(RunUntil([] { return CConnSocket::LingeringCount() == 0; }));
    EXPECT_EQ(owner.connects, 0);
    EXPECT_EQ(owner.closes, 0);
}

}  // namespace
