// Listening sockets: clients nobody takes, and ports already taken.
#include "net/listen_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "net/conn_socket.h"
#include "net/socket_fixture.h"
#include "platform/socket.h"

namespace {

namespace plat = mavo::platform;

// Takes every waiting client, or none.
class AcceptingOwner : public CListenSocketOwner {
  public:
    void OnAccept(CListenSocket& socket) override {
        ++calls;
        if (!accept)
            return;
        // Makes a new connection socket and lets it take the waiting client from the listener; in
        // the test that accepts, the test then checks this socket is open.
        accepted = std::make_unique<CConnSocket>(&connOwner);
        accepted->AcceptFrom(socket);
    }
    // When false, OnAccept leaves the client waiting, which tests how the listener lets go of a
    // client nobody takes.
    bool accept = true;
    // Counts every notice, so the test can check the listener reported the refused client once and
    // did not repeat it.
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
    // The result is not checked: the connect may finish at once or later through the loop, and
    // either way the client should see a close.
    client->Connect(plat::Ipv4{127, 0, 0, 1}, listener.Port());
    // The client's close is the sign that the listener let the client go once nobody took it.
    ASSERT_TRUE(RunUntil([&] { return clientOwner.closes > 0; }));
    // Told once, not again and again for the same client.
    EXPECT_EQ(owner.calls, 1);

    // Accepting now shows that the listener still takes new clients after it let one go.
    owner.accept = true;
    auto second = std::make_unique<CConnSocket>(&clientOwner);
    ASSERT_TRUE(second->Create(0));
    second->Connect(plat::Ipv4{127, 0, 0, 1}, listener.Port());
    ASSERT_TRUE(RunUntil([&] { return owner.accepted != nullptr; }));
    EXPECT_TRUE(owner.accepted->IsValid());
    EXPECT_EQ(owner.accepted->GetState(), CConnSocket::State::kOpen);
}

TEST(ListenSocket, TakenPortCannotBeOpenedTwice) {
    CListenSocket first(nullptr, nullptr);
    ASSERT_TRUE(first.Create(0));
    ASSERT_TRUE(first.Listen(SOMAXCONN));
    CListenSocket second(nullptr, nullptr);
    // Binding happens in Create, so a port already held by a listening socket fails there, before
    // any Listen call.
    EXPECT_FALSE(second.Create(first.Port()));
    EXPECT_EQ(second.LastError(), plat::kSockAddrInUse);
}

}  // namespace
