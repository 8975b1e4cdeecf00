// Many sessions at once, and one client that stops reading, through the
// running proxy.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSessions = 200;
constexpr int kMessagesEach = 3;

// Message `n` of connection `c`: small headers, a body of some 16 KB.
std::string MessageText(int c, int n) {
    std::string text = "Subject: load " + std::to_string(c) + "/" + std::to_string(n) +
                       "\r\nFrom: s@example.org\r\n\r\n";
    for (int line = 0; line < 250; ++line) {
        text += "c" + std::to_string(c) + " m" + std::to_string(n) + " line " +
                std::to_string(line) + " the quick brown fox jumps over the dog\r\n";
    }
    return text;
}

std::string StatusLine(const std::string& text) {
    return "+OK " + std::to_string(text.size()) + " octets\r\n";
}

// Plays one POP3 server connection: the connection number comes first in
// the client's greeting reply so both sides agree on the texts.
void ServeOne(Peer server, std::atomic<int>& failures) {
    if (!server.Send("+OK ready\r\n")) {
        ++failures;
        return;
    }
    auto hello = server.ReadUntil("\r\n", 4 * kWaitMs);
    if (!hello || hello->rfind("NOOP ", 0) != 0) {
        ++failures;
        return;
    }
    const int c = std::atoi(hello->c_str() + 5);
    server.Send("+OK\r\n");
    for (int n = 1; n <= kMessagesEach; ++n) {
        auto command = server.ReadUntil("\r\n", 4 * kWaitMs);
        if (!command || *command != "RETR " + std::to_string(n) + "\r\n") {
            ++failures;
            return;
        }
        const std::string text = MessageText(c, n);
        server.Send(StatusLine(text) + text + ".\r\n");
    }
    auto quit = server.ReadUntil("\r\n", 4 * kWaitMs);
    server.Send("+OK bye\r\n");
}

TEST(ProxyLoad, ManySessionsAtOnceBesideAStalledClient) {
    Upstream upstream(kSessions + 8);
    ProxyConfig config;
    config.servers.push_back(MakeServer(1, upstream.Port()));
    Proxy proxy(config);
    ASSERT_TRUE(proxy.Ready()) << proxy.Output();
    const int port = config.servers[0].localPort;

    // The stalled client asks for a message far larger than every buffer on
    // the way and then reads nothing.
    Peer stalled = ConnectTo(port);
    Peer stalledServer = upstream.Accept();
    ASSERT_TRUE(stalled.Valid() && stalledServer.Valid());
    ASSERT_TRUE(stalledServer.Send("+OK ready\r\n"));
    ASSERT_TRUE(stalled.ReadUntil("\r\n"));
    ASSERT_TRUE(stalled.Send("RETR 1\r\n"));
    ASSERT_TRUE(stalledServer.ReadUntil("\r\n"));
    const size_t hugeSize = 64u << 20;
    std::atomic<size_t> hugeSent{0};
    std::atomic<bool> stopHuge{false};
    std::thread hugeWriter([&] {
        std::string chunk = "+OK huge\r\nSubject: huge\r\n\r\n";
        chunk.resize(65536, 'h');
        while (hugeSent < hugeSize && !stopHuge) {
            ssize_t n =
                send(stalledServer.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                hugeSent += static_cast<size_t>(n);
                continue;
            }
            pollfd p{stalledServer.Fd(), POLLOUT, 0};
            poll(&p, 1, 50);
        }
    });

    std::atomic<int> serverFailures{0};
    std::vector<std::thread> servers;
    std::thread acceptor([&] {
        for (int i = 0; i < kSessions; ++i) {
            Peer server = upstream.Accept(4 * kWaitMs);
            if (!server.Valid()) {
                ++serverFailures;
                return;
            }
            servers.emplace_back(ServeOne, std::move(server), std::ref(serverFailures));
        }
    });

    std::atomic<int> exact{0};
    std::atomic<int64_t> bytesIn{0};
    std::atomic<int64_t> bytesOut{0};
    auto started = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kSessions; ++c) {
        clients.emplace_back([&, c] {
            Peer client = ConnectTo(port);
            if (!client.Valid() || !client.ReadUntil("\r\n", 4 * kWaitMs))
                return;
            client.Send("NOOP " + std::to_string(c) + "\r\n");
            if (!client.ReadUntil("\r\n", 4 * kWaitMs))
                return;
            int good = 0;
            for (int n = 1; n <= kMessagesEach; ++n) {
                client.Send("RETR " + std::to_string(n) + "\r\n");
                auto got = client.ReadUntil("\r\n.\r\n", 4 * kWaitMs);
                const std::string text = MessageText(c, n);
                const std::string status = StatusLine(text);
                const std::string expected = status + text + ".\r\n";
                if (got && *got == expected)
                    ++good;
                bytesIn += static_cast<int64_t>(status.size() + text.size() + 3);
                if (got)
                    bytesOut += static_cast<int64_t>(got->size());
            }
            client.Send("QUIT\r\n");
            client.ReadUntil("\r\n", 4 * kWaitMs);
            if (good == kMessagesEach)
                ++exact;
        });
    }
    for (auto& t : clients)
        t.join();
    const auto elapsed = Clock::now() - started;
    acceptor.join();
    for (auto& t : servers)
        t.join();

    EXPECT_EQ(exact, kSessions);
    EXPECT_EQ(serverFailures, 0);
    // Measured at about 1 s in a debug build; the bound leaves room for
    // sanitizers and a busy machine, but not for a proxy that waits on the
    // stalled client.
    EXPECT_LT(elapsed, std::chrono::seconds(15))
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    std::cout << "[ measure  ] " << kSessions << " sessions x " << kMessagesEach << " messages in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";

    auto counters = proxy.WaitCounters({{"MessagesIn", kSessions * kMessagesEach}});
    EXPECT_EQ(counters["MessagesIn"], kSessions * kMessagesEach);
    EXPECT_EQ(counters["BytesIn"], bytesIn.load());
    EXPECT_EQ(counters["CutData"], bytesIn.load() - bytesOut.load());
    EXPECT_EQ(counters["ConnectionsCount"], kSessions + 1);

    // The proxy stopped taking the huge message from its server: what it
    // holds is bounded by its queue and the kernel's buffers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t sent = hugeSent;
    EXPECT_LT(sent, hugeSize / 2) << sent;
    stopHuge = true;
    hugeWriter.join();
    std::cout << "[ measure  ] stalled client: server could send " << (sent >> 10) << " KB\n";
}

}  // namespace
}  // namespace e2e
