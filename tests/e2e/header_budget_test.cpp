// Thousands of sessions whose servers each send a large header block that
// never ends: the proxy holds no more header text than its one bound for all
// of them, and the sessions that waited go on once others give room back.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSessions = 2000;
constexpr size_t kHeaderBytes = 1024 * 1024;

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when unknown.
long StatusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Writes what the kernel takes now of each server's header block; the bytes
// still to go per server are kept in `left`. True when any byte went.
bool PushHeaders(std::vector<Peer>& servers, std::vector<size_t>& left, const std::string& block) {
    bool moved = false;
    for (size_t i = 0; i < servers.size(); ++i) {
        while (left[i] > 0) {
            const size_t from = block.size() - left[i];
            const ssize_t n =
                send(servers[i].Fd(), block.data() + from, left[i], MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                break;
            left[i] -= static_cast<size_t>(n);
            moved = true;
        }
    }
    return moved;
}

TEST(HeaderBudget, ManyLargeHeaderBlocksStayUnderOneBound) {
    // Two descriptors per session on each side of the proxy.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t needed = 3 * kSessions + 256;
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = std::min<rlim_t>(needed, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < needed)
        GTEST_SKIP() << "needs " << needed << " descriptors, may have " << limit.rlim_cur;

    Upstream upstream(kSessions);
    ProxyConfig config;
    config.servers.push_back(MakeServer(1, upstream.Port()));
    config.filters.push_back(FilterText(1, 2, "X-Drop", ""));
    Proxy proxy(config);
    ASSERT_TRUE(proxy.Ready()) << proxy.Output();
    const int port = config.servers[0].localPort;
    const long baseKb = StatusKb(proxy.Pid(), "VmRSS");

    std::vector<Peer> clients;
    std::vector<Peer> servers;
    for (int i = 0; i < kSessions; ++i) {
        Peer client = ConnectTo(port);
        Peer server = upstream.Accept();
        ASSERT_TRUE(client.Valid() && server.Valid()) << "session " << i;
        ASSERT_TRUE(server.Send("+OK ready\r\n"));
        ASSERT_TRUE(client.ReadUntil("\r\n"));
        ASSERT_TRUE(client.Send("RETR 1\r\n"));
        ASSERT_TRUE(server.ReadUntil("\r\n"));
        clients.push_back(std::move(client));
        servers.push_back(std::move(server));
    }

    // Each server sends a header block of a megabyte with no end in sight:
    // 2 GB in all, if the proxy took it.
    std::string block = "+OK big\r\nX-Drop: spam\r\n";
    for (int i = 0; block.size() < kHeaderBytes; ++i)
        block += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
    std::vector<size_t> left(servers.size(), block.size());
    auto quiet = Clock::now();
    while (Clock::now() - quiet < std::chrono::seconds(1)) {
        if (PushHeaders(servers, left, block))
            quiet = Clock::now();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long peakKb = StatusKb(proxy.Pid(), "VmHWM");
    size_t pushed = 0;
    for (size_t l : left)
        pushed += block.size() - l;
    std::cout << "[ measure  ] " << kSessions << " sessions, " << (pushed >> 20)
              << " MB of header text sent toward the proxy; its RSS " << baseKb << " kB -> peak "
              << peakKb << " kB\n";
#if !defined(__SANITIZE_ADDRESS__)
    // The bound on held header text is 64 MB; the rest is sessions, sockets
    // and one block of the oldest session beyond it. (A sanitizer build keeps
    // freed memory in quarantine: its figure says nothing.)
    EXPECT_LT(peakKb - baseKb, 160 * 1024);
#endif

    // The sessions that waited go on once the others have gone: the last ten
    // finish their messages, filtered.
    for (size_t i = 0; i + 10 < servers.size(); ++i) {
        servers[i].Close();
        clients[i].Close();
    }
    for (size_t i = servers.size() - 10; i < servers.size(); ++i) {
        std::thread rest([&, i] {
            const size_t from = block.size() - left[i];
            servers[i].Send(std::string_view(block).substr(from));
            servers[i].Send("\r\nbody\r\n.\r\n");
        });
        auto got = clients[i].ReadUntil("\r\nbody\r\n.\r\n", 4 * kWaitMs);
        rest.join();
        ASSERT_TRUE(got) << "session " << i;
        EXPECT_EQ(got->find("X-Drop"), std::string::npos);
        EXPECT_EQ(got->size(), block.size() - std::string("X-Drop: spam\r\n").size() + 11);
    }
}

}  // namespace
}  // namespace e2e
