// The plain relay through the running proxy when one side stalls or ends
// the stream: nothing is lost, the proxy holds back the sender instead of
// buffering, and the end of the stream follows the last byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string Pattern(size_t size, unsigned seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 131 + seed + i / 977) & 0xff);
    return text;
}

// A size of /proc/<pid>/status ("VmRSS", "VmHWM"), in KB (0 when unknown).
long MemoryKb(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0)
            return std::atol(line.c_str() + key.size() + 1);
    }
    return 0;
}

// Sends all of `text` within the time, counting as it goes, then ends its
// half of the stream.
void SendAndShutDown(int fd, const std::string& text, std::atomic<size_t>& sent) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(6 * kWaitMs);
    while (sent < text.size() && Clock::now() < deadline) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
    }
    shutdown(fd, SHUT_WR);
}

struct StallCase {
    const char* name;
    bool clientSends;
};

class RelayStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(RelayStall, StalledReaderHoldsTheSenderBackThenGetsAllAndTheEnd) {
    OneSession session;
    ASSERT_TRUE(session.Start(3)) << (session.proxy ? session.proxy->Output() : "");
    Proxy& proxy = *session.proxy;
    Peer& client = session.client;
    Peer& server = session.server;
    // A first exchange each way, so the relay is past its start.
    ASSERT_TRUE(server.Send("+OK hello\r\n"));
    ASSERT_EQ(client.ReadUntil("\r\n"), "+OK hello\r\n");
    ASSERT_TRUE(client.Send("NOOP\r\n"));
    ASSERT_EQ(server.ReadUntil("\r\n"), "NOOP\r\n");

    Peer& sender = GetParam().clientSends ? client : server;
    Peer& reader = GetParam().clientSends ? server : client;
    // Beyond what the kernel buffers on the way can grow to (tens of MB on
    // loopback), so the sender must be held back.
    const std::string text = Pattern(128 << 20, 17);
    const long residentBefore = MemoryKb(proxy.Pid(), "VmRSS");
    std::atomic<size_t> sent{0};
    std::thread sending([&] { SendAndShutDown(sender.Fd(), text, sent); });

    // Nobody reads: the sender soon stops getting rid of bytes, short of
    // the whole text, and the proxy's own memory hardly grows.
    size_t last = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(2 * kWaitMs);
    do {
        last = sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (sent != last && Clock::now() < deadline);
    EXPECT_LT(sent.load(), text.size());
    EXPECT_LT(MemoryKb(proxy.Pid(), "VmHWM") - residentBefore, 4 * 1024);

    auto got = reader.ReadExactly(text.size(), 6 * kWaitMs);
    sending.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == text);
    EXPECT_TRUE(reader.WaitClosed());
    auto counters = proxy.WaitCounters({{"ConnectionsCount", 1}});
    for (const char* name : kCounterNames)
        EXPECT_EQ(counters[name], std::string(name) == "ConnectionsCount" ? 1 : 0) << name;
}

INSTANTIATE_TEST_SUITE_P(Directions, RelayStall,
                         ::testing::Values(StallCase{"ClientToServer", true},
                                           StallCase{"ServerToClient", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
