// Error replies to the mail client and the closing of sessions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ProxyErrors, RefusedUpstreamGivesTheSocketErrorTextInTheClientsProtocol) {
    // One line, with no bare line feed inside it; an SMTP client gets a
    // reply code it understands.
    struct Case {
        int protocol;
        const char* line;
    };
    for (const Case& c :
         {Case{1, "-ERR Mavo: The attempt to connect was forcefully rejected. \r\n"},
          Case{0, "421 Mavo: The attempt to connect was forcefully rejected.\r\n"}}) {
        SCOPED_TRACE(c.protocol);
        ProxyConfig config;
        config.servers.push_back(MakeServer(c.protocol, FreePort()));  // nothing listens there
        Proxy proxy(config);
        ASSERT_TRUE(proxy.Ready()) << proxy.Output();
        Peer client = ConnectTo(config.servers[0].localPort);
        ASSERT_TRUE(client.Valid());
        EXPECT_EQ(client.ReadUntil("\r\n"), c.line);
        EXPECT_TRUE(client.WaitClosed());
        // The console says which session failed, and why.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (proxy.Output().find("forcefully rejected") == std::string::npos &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string output = proxy.Output();
        EXPECT_NE(output.find("session of 127.0.0.1:"), std::string::npos) << output;
        EXPECT_NE(output.find("failed: The attempt to connect was forcefully rejected."),
                  std::string::npos)
            << output;
    }
}

// The proxy learns of a finished connect to a POP3 or SMTP server from its
// greeting. A server that is connected in time but greets late is still no
// connect time-out, and what the client says first reaches it.
TEST(ProxyErrors, ServerThatGreetsAfterTheConnectDeadlineIsServed) {
    struct Case {
        int protocol;
        bool clientFirst;
    };
    for (const Case& c : {Case{1, false}, Case{0, false}, Case{1, true}}) {
        SCOPED_TRACE(testing::Message() << c.protocol << (c.clientFirst ? " client first" : ""));
        OneSession session;
        session.config.schema["ConnectTimeout"] = "1";
        ASSERT_TRUE(session.Start(c.protocol)) << (session.proxy ? session.proxy->Output() : "");
        Proxy& proxy = *session.proxy;
        Peer& client = session.client;
        Peer& server = session.server;
        if (c.clientFirst) {
            ASSERT_TRUE(client.Send("NOOP\r\n"));
            EXPECT_EQ(server.ReadUntil("\r\n"), "NOOP\r\n") << proxy.Output();
        }
        // Past the deadline, and past the watcher's next look.
        EXPECT_FALSE(client.ReadUntil("\r\n", 2500)) << client.Pending();
        const std::string greeting = c.protocol == 1 ? "+OK late\r\n" : "220 late\r\n";
        ASSERT_TRUE(server.Send(greeting));
        EXPECT_EQ(client.ReadUntil("\r\n"), greeting) << proxy.Output();
    }
}

TEST(ProxyErrors, ConnectThatNeverCompletesTimesOut) {
    // A listener whose accept queue is full drops further connection
    // requests, so the proxy's connect stays pending.
    Upstream full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(full.Port()));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    ProxyConfig config;
    config.servers.push_back(MakeServer(1, full.Port()));
    config.schema["ConnectTimeout"] = "1";
    Proxy proxy(config);
    ASSERT_TRUE(proxy.Ready()) << proxy.Output();
    auto started = Clock::now();
    Peer client = ConnectTo(config.servers[0].localPort);
    ASSERT_TRUE(client.Valid());
    EXPECT_EQ(client.ReadUntil("\r\n", 4000), "-ERR Mavo: Connection timeout. \r\n")
        << proxy.Output();
    auto elapsed = Clock::now() - started;
    // The deadline is one second; the watcher looks once a second.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LE(elapsed, std::chrono::milliseconds(2600));
    EXPECT_TRUE(client.WaitClosed());
    for (int fd : fillers)
        close(fd);
}

TEST(ProxyErrors, ClientFromAnotherAddressIsDenied) {
    Upstream upstream;
    ProxyConfig config;
    config.servers.push_back(MakeServer(1, upstream.Port()));
    Proxy proxy(config);
    ASSERT_TRUE(proxy.Ready()) << proxy.Output();
    Peer client = ConnectTo(config.servers[0].localPort, "127.0.0.2");
    ASSERT_TRUE(client.Valid());
    EXPECT_EQ(client.ReadUntil("\r\n"), "-ERR Mavo: Connection denied from host 127.0.0.2 \r\n");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_FALSE(upstream.Accept(200).Valid());
    EXPECT_EQ(proxy.WaitCounters({{"ConnectionsCount", 1}})["ConnectionsCount"], 1);
}

TEST(ProxyErrors, OtherAddressesAreLetInWhenLocalOnlyIsOff) {
    Upstream upstream;
    ProxyConfig config;
    config.servers.push_back(MakeServer(3, upstream.Port()));
    config.common["LocalConnOnly"] = "0";
    Proxy proxy(config);
    ASSERT_TRUE(proxy.Ready()) << proxy.Output();
    Peer client = ConnectTo(config.servers[0].localPort, "127.0.0.2");
    ASSERT_TRUE(client.Valid());
    Peer server = upstream.Accept();
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send("hello\r\n"));
    EXPECT_EQ(client.ReadUntil("\r\n"), "hello\r\n");
}

TEST(ProxyConnect, HostNameIsLookedUpBeforeConnecting) {
    OneSession session;
    session.config.servers.push_back(MakeServer(3, session.upstream.Port()));
    session.config.servers[0].host = "localhost";
    ASSERT_TRUE(session.Start(3)) << (session.proxy ? session.proxy->Output() : "");
    ASSERT_TRUE(session.client.Send("ping\r\n"));
    EXPECT_EQ(session.server.ReadUntil("\r\n"), "ping\r\n");
}

TEST(ProxyConnect, EmptyHostIsAnErrorAtOnce) {
    ProxyConfig config;
    config.servers.push_back(MakeServer(1, FreePort()));
    config.servers[0].host = "";
    Proxy proxy(config);
    ASSERT_TRUE(proxy.Ready()) << proxy.Output();
    Peer client = ConnectTo(config.servers[0].localPort);
    ASSERT_TRUE(client.Valid());
    EXPECT_EQ(client.ReadUntil("\r\n"), "-ERR Mavo: Error connecting to host \r\n");
    EXPECT_TRUE(client.WaitClosed());
}

class ProxyClose : public ::testing::Test {
  protected:
    void SetUp() override {
        ProxyConfig config;
        config.servers.push_back(MakeServer(1, m_upstream.Port()));
        m_proxy = std::make_unique<Proxy>(config);
        ASSERT_TRUE(m_proxy->Ready()) << m_proxy->Output();
        m_client = ConnectTo(config.servers[0].localPort);
        m_server = m_upstream.Accept();
        ASSERT_TRUE(m_client.Valid() && m_server.Valid());
    }
    Upstream m_upstream;
    std::unique_ptr<Proxy> m_proxy;
    Peer m_client;
    Peer m_server;
};

TEST_F(ProxyClose, ServerCloseClosesTheClientAfterTheLastBytes) {
    // A last reply larger than any socket buffer, sent just before the close:
    // all of it still reaches a client that reads only later.
    std::string reply = "+OK bye\r\n" + std::string(4 << 20, 'z') + "\r\n";
    std::thread sender([&] {
        m_server.Send(reply);
        m_server.Close();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto got = m_client.ReadExactly(reply.size(), 3 * kWaitMs);
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == reply);
    EXPECT_TRUE(m_client.WaitClosed());
}

TEST_F(ProxyClose, ClientCloseClosesTheServer) {
    ASSERT_TRUE(m_client.Send("QUIT\r\n"));
    m_client.Close();
    EXPECT_EQ(m_server.ReadUntil("\r\n"), "QUIT\r\n");
    EXPECT_TRUE(m_server.WaitClosed());
}

}  // namespace
}  // namespace e2e
