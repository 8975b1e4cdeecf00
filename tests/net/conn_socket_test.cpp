// The connection socket over real descriptors: the output queue, close
// notifications, connects, and the state it goes through on the way.
#include "net/conn_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/listen_socket.h"
#include "net/socket_fixture.h"
#include "platform/event_loop.h"
#include "platform/socket.h"

namespace {

namespace plat = mavo::platform;
using State = CConnSocket::State;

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

// A write that finds the peer gone breaks the output only: what the peer
// sent before it went is still read, and its end still closes the socket.
TEST_F(ConnSocketTest, AFailedWriteStillLetsTheInputEndAndTheCloseBeReported) {
    ASSERT_EQ(write(peer, "bye", 3), 3);
    close(peer);
    peer = -1;
    EXPECT_FALSE(owner.held->Send("too late"));
    EXPECT_EQ(owner.held->GetState(), State::kOutputBroken);
    EXPECT_FALSE(owner.held->Send("still too late"));
    EXPECT_EQ(owner.held->QueuedBytes(), 0u);
    ASSERT_TRUE(RunUntil([&] { return owner.closes > 0; }));
    EXPECT_EQ(owner.received, "bye");
    EXPECT_TRUE(owner.held->IsClosed());
    for (int i = 0; i < 5; ++i)
        plat::MainLoop().RunOnce(10);
    EXPECT_EQ(owner.closes, 1);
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

// From no descriptor to a closed one, with the owner told of the connect and
// of the peer's end; a socket never opened is not closed by Close, and a
// closed one is closed once.
TEST(ConnSocketConnect, TheStateFollowsTheConnectionThroughItsLife) {
    // Listening, but not through the loop: the test takes the client itself.
    CListenSocket listener(nullptr, nullptr);
    ASSERT_TRUE(listener.Create(0));
    ASSERT_EQ(plat::ListenOn(listener.Handle(), SOMAXCONN), plat::kSockOk);

    RecordingOwner owner;
    CConnSocket socket(&owner);
    EXPECT_EQ(socket.GetState(), State::kUnopened);
    socket.Close();
    EXPECT_FALSE(socket.IsClosed());
    EXPECT_FALSE(socket.Send("nowhere"));

    ASSERT_TRUE(socket.Create(0));
    EXPECT_EQ(socket.GetState(), State::kCreated);
    EXPECT_FALSE(socket.Send("not yet"));
    const int32_t result = socket.Connect(plat::Ipv4{127, 0, 0, 1}, listener.Port());
    if (result == plat::kSockWouldBlock) {
        EXPECT_EQ(socket.GetState(), State::kConnecting);
        // Queued while connecting, written once connected.
        EXPECT_TRUE(socket.Send("hello"));
        ASSERT_TRUE(RunUntil([&] { return owner.connects > 0; }));
        EXPECT_EQ(owner.connectError, plat::kSockOk);
    } else {
        ASSERT_EQ(result, plat::kSockOk);
        EXPECT_TRUE(socket.Send("hello"));
    }
    EXPECT_EQ(socket.GetState(), State::kOpen);
    EXPECT_EQ(socket.Connect(plat::Ipv4{127, 0, 0, 1}, listener.Port()), plat::kSockIsConnected);

    int32_t error = 0;
    const int server = plat::AcceptClient(listener.Handle(), &error);
    ASSERT_GE(server, 0) << error;
    std::string got;
    ASSERT_TRUE(RunUntil([&] {
        char buffer[16];
        const ssize_t n = read(server, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
        return got == "hello";
    }));
    close(server);
    ASSERT_TRUE(RunUntil([&] { return owner.closes > 0; }));
    EXPECT_TRUE(socket.IsClosed());
    EXPECT_FALSE(socket.IsValid());
    socket.Close();
    EXPECT_EQ(owner.closes, 1);
}

}  // namespace
