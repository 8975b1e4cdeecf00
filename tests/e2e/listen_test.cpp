// Which ports the proxy opens and which real server each one hands out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Holds a loopback port for the test so the proxy cannot open it.
class HeldPort {
  public:
    // The address is left zero, so the socket binds to every local address on port 0 and the
    // kernel chooses the port. Listening keeps that port occupied for as long as the object lives,
    // so the proxy's own bind on it fails with "Address already in use", as the first test
    // expects.
    HeldPort() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        socklen_t len = sizeof sa;
        bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(m_fd, 1);
        // Reads back the port the kernel chose; ntohs turns it from network byte order.
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
    }
    // The port is released only here, so the object must outlive the Proxy; in the test it is
    // declared first and therefore destroyed last.
    ~HeldPort() { close(m_fd); }
    int Port() const { return m_port; }

  private:
    int m_fd = -1;
    int m_port = 0;
};

// The upstream, among several, that a new client of `port` reaches.
int ReachedUpstream(int port, std::vector<std::unique_ptr<Upstream>>& upstreams) {
    // Connects once, then polls each upstream with a 10 ms accept for up to 50 rounds and returns
    // the index of the first that gets the connection. With two upstreams the wait is bounded at
    // about 50 × 2 × 10 ms = 1 s. Both peers close when the function returns.
    Peer client = ConnectTo(port);
    if (!client.Valid())
        return -1;
    for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < upstreams.size(); ++i) {
            Peer server = upstreams[i]->Accept(10);
            if (server.Valid())
                return static_cast<int>(i);
        }
    }
    // Also -1 when the connect itself failed.
    return -1;
}

// Reads the whole file unchanged; a file that does not exist yet gives an empty string, which the
// callers treat as "no records so far".
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Three entries on fresh ports, a fourth that copies entry 1 and with it entry 1's local port, and
// a fifth on the held port. The first three must still relay, and both failures must appear
// together in one report.
TEST(Listening, EveryPortOpensAndFailuresAreReportedOnce) {
    Upstream upstream;
    HeldPort held;
    ProxyConfig config;
    for (int i = 0; i < 3; ++i)
        config.servers.push_back(MakeServer(3, upstream.Port()));
    ServerEntryConfig duplicate = config.servers[1];
    config.servers.push_back(duplicate);
    ServerEntryConfig taken = MakeServer(3, upstream.Port());
    taken.localPort = held.Port();
    config.servers.push_back(taken);
    // Without this the harness would move the entries off the held port and the clash would never
    // happen.
    config.retryPortClash = false;
    Proxy proxy(config);
    ASSERT_TRUE(proxy.Ready()) << proxy.Output();
    for (int i = 0; i < 3; ++i) {
        Peer client = ConnectTo(config.servers[i].localPort);
        ASSERT_TRUE(client.Valid());
        EXPECT_TRUE(upstream.Accept().Valid()) << "port " << config.servers[i].localPort;
    }
    // Failed ports in list order (ascending local port).
    std::vector<int> failed = {duplicate.localPort, held.Port()};
    // The report lists the failed ports in ascending order, so the expected text is built in the
    // same order.
    std::sort(failed.begin(), failed.end());
    // One line, each port with its reason.
    const auto reason = [&](int port) {
        // The held port fails with the system's error text, while the duplicate's reason is
        // matched only by its opening words.
        return port == held.Port() ? "Address already in use" : "server entry ";
    };
    // The text is a regular expression. "[^\n]*" lets the first reason run on but keeps both ports
    // on one line. Example: duplicate 41000 and held 39000 sort to {39000, 41000} and give "…port
    // 39000: Address already in use[^\n]*; port 41000: server entry ".
    const std::string report = "Mavo: cannot listen on port " + std::to_string(failed[0]) + ": " +
                               reason(failed[0]) + "[^\n]*; port " + std::to_string(failed[1]) +
                               ": " + reason(failed[1]);
    std::string output = proxy.Output();
    EXPECT_TRUE(std::regex_search(output, std::regex(report))) << report << "\n" << output;
    // The first and last positions are equal only when "cannot listen" appears exactly once,
    // because the check before it requires the text to be present.
    EXPECT_EQ(output.find("cannot listen"), output.rfind("cannot listen")) << output;
}

// Two entries share one local port, and DefaultServer1 "1" makes the second entry the default. A
// shared default port is not reported as a listen failure.
TEST(Listening, DefaultPortServesTheChosenDefaultOnly) {
    std::vector<std::unique_ptr<Upstream>> upstreams;
    for (int i = 0; i < 2; ++i)
        upstreams.push_back(std::make_unique<Upstream>());
    int port = FreePort();
    ProxyConfig config;
    for (auto& upstream : upstreams) {
        ServerEntryConfig entry = MakeServer(1, upstream->Port());
        entry.localPort = port;
        config.servers.push_back(entry);
    }
    config.schema = {{"DefaultPort1", std::to_string(port)}, {"DefaultServer1", "1"}};
    Proxy proxy(config);
    ASSERT_TRUE(proxy.Ready()) << proxy.Output();
    // Read the port again because the harness writes back the ports it moved after a clash.
    port = config.servers[0].localPort;
    // Two clients in a row both reach index 1, so the default does not rotate.
    EXPECT_EQ(ReachedUpstream(port, upstreams), 1);
    EXPECT_EQ(ReachedUpstream(port, upstreams), 1);
    EXPECT_EQ(proxy.Output().find("cannot listen"), std::string::npos) << proxy.Output();
}

class ControlledListening : public ::testing::Test {
  protected:
    // `mavoctl watch` collects the status records while the test runs.
    void StartWatch(const Proxy& proxy) {
        m_watchOutput = proxy.Dir() / "watch.txt";
        m_watch = proxy.SpawnControl({"watch", "--json", "--timeout", "20"}, m_watchOutput);
        ASSERT_GT(m_watch, 0);
        // Its first record shows it holds the client window.
        for (int i = 0; i < 250 && ReadText(m_watchOutput).find('{') == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // WaitExit kills the watcher if it has not ended within 2 s of SIGTERM.
    void TearDown() override {
        if (m_watch > 0) {
            kill(m_watch, SIGTERM);
            WaitExit(m_watch, 2000);
        }
    }
    // Values of `key` in the JSON status lines, in order.
    std::vector<int> StatusValues(const std::string& key) const {
        std::vector<int> values;
        std::istringstream in(ReadText(m_watchOutput));
        std::string line;
        const std::string needle = "\"" + key + "\":";
        while (std::getline(in, line)) {
            size_t at = line.find(needle);
            if (at == std::string::npos)
                continue;
            values.push_back(std::atoi(line.c_str() + at + needle.size()));
        }
        return values;
    }

    pid_t m_watch = -1;
    std::filesystem::path m_watchOutput;
};

// With POPCycleChange on, three entries on one default port are handed out 0, 1, 2, then again
// from 0.
TEST_F(ControlledListening, Pop3CyclingHandsOutTheServersInTurn) {
    std::vector<std::unique_ptr<Upstream>> upstreams;
    for (int i = 0; i < 3; ++i)
        upstreams.push_back(std::make_unique<Upstream>());
    int port = FreePort();
    ProxyConfig config;
    for (auto& upstream : upstreams) {
        ServerEntryConfig entry = MakeServer(1, upstream->Port());
        entry.localPort = port;
        config.servers.push_back(entry);
    }
    config.schema = {{"DefaultPort1", std::to_string(port)}, {"POPCycleChange", "1"}};
    Proxy proxy(config);
    ASSERT_TRUE(proxy.Ready()) << proxy.Output();
    port = config.servers[0].localPort;
    StartWatch(proxy);

    std::vector<int> reached;
    for (int i = 0; i < 5; ++i)
        reached.push_back(ReachedUpstream(port, upstreams));
    EXPECT_EQ(reached, (std::vector<int>{0, 1, 2, 0, 1}));

    // After each accept a record shows the index the next client gets.
    std::vector<int> seen;
    // The watcher writes its records at its own pace, so the file is read again for up to 100 × 20
    // ms.
    for (int i = 0; i < 100; ++i) {
        seen = StatusValues("default_pop3");
        std::vector<int> changes;
        // Repeated records of the same index are collapsed. For example, 0,0,1,1,2,0,1,2 becomes
        // 0,1,2,0,1,2: the starting 0, then one value after each of the five accepts.
        for (int v : seen) {
            if (changes.empty() || changes.back() != v)
                changes.push_back(v);
        }
        if (changes == std::vector<int>{0, 1, 2, 0, 1, 2})
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Computed again from the last read so that a failure shows the final state.
    std::vector<int> changes;
    for (int v : seen) {
        if (changes.empty() || changes.back() != v)
            changes.push_back(v);
    }
    EXPECT_EQ(changes, (std::vector<int>{0, 1, 2, 0, 1, 2})) << ReadText(m_watchOutput);
}

TEST_F(ControlledListening, SmtpAutoSelectRebindsTheDefaultListener) {
    std::vector<std::unique_ptr<Upstream>> upstreams;
    for (int i = 0; i < 2; ++i)
        upstreams.push_back(std::make_unique<Upstream>());
    int port = FreePort();
    ProxyConfig config;
    const char* names[] = {"first", "second"};
    for (int i = 0; i < 2; ++i) {
        ServerEntryConfig entry = MakeServer(0, upstreams[i]->Port());
        entry.localPort = port;
        entry.name = names[i];
        config.servers.push_back(entry);
    }
    // The configured default is entry 0, yet both clients reach index 1 ("second"), because the
    // auto-select rule matches every source address.
    config.schema = {{"DefaultPort0", std::to_string(port)}, {"DefaultServer0", "0"}};
    config.common = {{"AutoSelect", "1"}};
    // Every address is in network 0.0.0.0/0.
    config.extra = {{"SMTPAutoSelectCount", "1"},
                    {"SMTPAutoSelect0", std::string("0.0.0.0\x87") + "0.0.0.0\x87" + "second"}};
    Proxy proxy(config);
    ASSERT_TRUE(proxy.Ready()) << proxy.Output();
    port = config.servers[0].localPort;
    StartWatch(proxy);
    EXPECT_EQ(ReachedUpstream(port, upstreams), 1);
    EXPECT_EQ(ReachedUpstream(port, upstreams), 1);
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i) {
        // Polls until the latest default_smtp record shows 1, for up to 2 s.
        seen = StatusValues("default_smtp");
        if (!seen.empty() && seen.back() == 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(seen.empty()) << ReadText(m_watchOutput);
    // The first record still shows the configured default, so the rebind happened while the test
    // ran.
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 1);
}

}  // namespace
}  // namespace e2e
