/*
 * Tests the platform's socket helpers on real loopback sockets. It covers numeric endpoint parsing
 * and printing, IPv4 behind mapped IPv6 addresses, dual-stack listening and connecting, refused
 * connects, connect sockets of a single family, and the descriptor check that turns clients away
 * near RLIMIT_NOFILE. OpenListener gives each test a listener on a kernel-chosen port, and
 * AcceptWithin bounds every wait for a client with poll. HasIpv6Loopback lets tests skip IPv6
 * cases on hosts that cannot bind ::1.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace plat = mavo::platform;

namespace {

// Probes for IPv6 by binding a throwaway socket to ::1 with port 0; if the socket cannot be made
// or bound, the host counts as having no usable IPv6 loopback.
bool HasIpv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// Waits (bounded) until the non-blocking listener has a client, then takes it.
int AcceptWithin(int listener, int ms) {
    // A time-out or poll error returns -1 before AcceptClient is called, so a lost client fails
    // the test instead of hanging it.
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return -1;
    int32_t error = 0;
    return plat::AcceptClient(listener, &error);
}

// A dual-stack listener on a port from the kernel; -1 when a step fails.
int OpenListener(int32_t* port) {
    int32_t error = 0;
    const int listener = plat::OpenStreamSocket(&error);
    if (listener < 0)
        return -1;
    // Any failed step closes the listener, so the caller only ever owns a listening descriptor or
    // -1. The port is read only after bind and listen succeed, and a port of 0 or less counts as
    // failure.
    if (plat::BindAnyAddress(listener, 0, true) != plat::kSockOk ||
        plat::ListenOn(listener, 5) != plat::kSockOk ||
        (*port = plat::GetBoundPort(listener)) <= 0) {
        close(listener);
        return -1;
    }
    return listener;
}

TEST(SocketEndpoint, NumericAddressesOfBothFamilies) {
    struct Case {
        std::string host;
        bool ok;
        int family;
        std::string text;
    };
    // Accepted: dotted IPv4, IPv6 with or without brackets, and mapped IPv4; upper-case or
    // expanded IPv6 comes back in compressed lower case. Refused: a host name, an unclosed
    // bracket, a three-part IPv4, the empty string and an address with a zone suffix.
    const std::vector<Case> cases = {
        {"127.0.0.1", true, AF_INET, "127.0.0.1"},
        {"::1", true, AF_INET6, "::1"},
        {"[::1]", true, AF_INET6, "::1"},
        {"2001:DB8:0:0::17", true, AF_INET6, "2001:db8::17"},
        {"::ffff:10.0.0.5", true, AF_INET6, "::ffff:10.0.0.5"},
        {"mail.example.org", false, 0, ""},
        {"[::1", false, 0, ""},
        {"1.2.3", false, 0, ""},
        {"", false, 0, ""},
        {"fe80::1%lo", false, 0, ""},
    };
    for (const Case& c : cases) {
        plat::Endpoint endpoint;
        EXPECT_EQ(plat::ParseNumericEndpoint(c.host, 995, &endpoint), c.ok) << c.host;
        if (!c.ok)
            continue;
        EXPECT_EQ(endpoint.Family(), c.family) << c.host;
        EXPECT_EQ(plat::EndpointAddressText(endpoint), c.text) << c.host;
    }
}

TEST(SocketEndpoint, Ipv4BehindMappedAddressesAndLoopback) {
    struct Case {
        std::string host;
        bool hasIpv4;
        plat::Ipv4 v4;
        bool v6Loopback;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true, {127, 0, 0, 1}, false},
        {"::ffff:127.0.0.1", true, {127, 0, 0, 1}, false},
        {"::ffff:10.1.2.3", true, {10, 1, 2, 3}, false},
        {"::1", false, {}, true},
        {"::2", false, {}, false},
        {"::127.0.0.1", false, {}, false},  // IPv4-compatible, not mapped
    };
    for (const Case& c : cases) {
        plat::Endpoint endpoint;
        ASSERT_TRUE(plat::ParseNumericEndpoint(c.host, 1, &endpoint)) << c.host;
        plat::Ipv4 v4{};
        EXPECT_EQ(plat::EndpointIpv4(endpoint, &v4), c.hasIpv4) << c.host;
        if (c.hasIpv4) {
            EXPECT_EQ(v4, c.v4) << c.host;
        }
        EXPECT_EQ(plat::IsIpv6Loopback(endpoint), c.v6Loopback) << c.host;
    }
}

TEST(SocketDualStack, OneListenerTakesIpv4AndIpv6Clients) {
    if (!HasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    int32_t error = 0;
    int32_t port = 0;
    const int listener = OpenListener(&port);
    ASSERT_GE(listener, 0);
    struct Case {
        std::string host;
        std::string peerText;
        bool mapped;
    };
    for (const Case& c :
         std::vector<Case>{{"127.0.0.1", "::ffff:127.0.0.1", true}, {"::1", "::1", false}}) {
        plat::Endpoint target;
        ASSERT_TRUE(plat::ParseNumericEndpoint(c.host, port, &target));
        // The outgoing socket is dual-stack too and reaches either family.
        const int client = plat::OpenStreamSocket(&error);
        ASSERT_GE(client, 0);
        // The connect is non-blocking, so it may finish at once or report would-block; the accept
        // below is what shows it went through.
        const int32_t started = plat::StartConnect(client, target);
        EXPECT_TRUE(started == plat::kSockOk || started == plat::kSockWouldBlock) << started;
        const int accepted = AcceptWithin(listener, 5000);
        ASSERT_GE(accepted, 0) << c.host;
        plat::Endpoint peer;
        ASSERT_TRUE(plat::GetPeerEndpoint(accepted, &peer));
        EXPECT_EQ(plat::EndpointAddressText(peer), c.peerText);
        plat::Ipv4 v4{};
        EXPECT_EQ(plat::GetPeerAddress(accepted, &v4), c.mapped);
        if (c.mapped) {
            EXPECT_EQ(v4, (plat::Ipv4{127, 0, 0, 1}));
        }
        close(accepted);
        close(client);
    }
    close(listener);
}

TEST(SocketDualStack, NothingListeningIsRefusedForEitherFamily) {
    if (!HasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    // A port that was free a moment ago: bind, read it, close.
    int32_t error = 0;
    // The probe is bound to port 0, its port is read and it is closed, so nothing listens on that
    // port for the connects below.
    const int probe = plat::OpenStreamSocket(&error);
    ASSERT_EQ(plat::BindAnyAddress(probe, 0, false), plat::kSockOk);
    const int32_t port = plat::GetBoundPort(probe);
    close(probe);
    for (const char* host : {"127.0.0.1", "::1"}) {
        plat::Endpoint target;
        ASSERT_TRUE(plat::ParseNumericEndpoint(host, port, &target));
        const int client = plat::OpenStreamSocket(&error);
        int32_t result = plat::StartConnect(client, target);
        // A would-block connect finishes later: poll waits for writability, then PendingError
        // fetches the socket's final error, which must be a refusal for both families.
        if (result == plat::kSockWouldBlock) {
            pollfd p{client, POLLOUT, 0};
            ASSERT_GT(poll(&p, 1, 5000), 0);
            result = plat::PendingError(client);
        }
        EXPECT_EQ(result, plat::kSockConnRefused) << host;
        close(client);
    }
}

// Connect sockets are made per family, unbound, and reach a dual-stack
// listener; the accepted side carries TCP_NODELAY from the listener and the
// accept reports the same peer as getpeername.
TEST(SocketConnect, FamilySocketsReachTheListenerAndTheAcceptTellsThePeer) {
    const bool v6 = HasIpv6Loopback();
    int32_t error = 0;
    int32_t port = 0;
    const int listener = OpenListener(&port);
    ASSERT_GE(listener, 0);
    struct Case {
        int family;        // of the connecting socket
        std::string host;  // where it connects
        bool passFamily;   // StartConnect told the family, or left to ask
        bool needsIpv6;
    };
    const std::vector<Case> cases = {
        {AF_INET, "127.0.0.1", true, false},
        {AF_INET, "127.0.0.1", false, false},
        {AF_INET, "::ffff:127.0.0.1", true, false},  // mapped: reached as IPv4
        {AF_INET6, "::1", true, true},
        {AF_INET6, "127.0.0.1", true, true},  // IPv4 through the mapped address
    };
    for (const Case& c : cases) {
        // The trace labels every failure inside the loop with the host and the client's family.
        SCOPED_TRACE(c.host + (c.family == AF_INET ? " from IPv4" : " from IPv6"));
        if (c.needsIpv6 && !v6)
            continue;
        plat::Endpoint target;
        ASSERT_TRUE(plat::ParseNumericEndpoint(c.host, port, &target));
        const int client = plat::OpenConnectSocket(c.family, &error);
        ASSERT_GE(client, 0);
        EXPECT_EQ(error, plat::kSockOk);
        const int32_t started = c.passFamily ? plat::StartConnect(client, c.family, target)
                                             : plat::StartConnect(client, target);
        EXPECT_TRUE(started == plat::kSockOk || started == plat::kSockWouldBlock) << started;
        pollfd p{listener, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 5000), 0);
        plat::Endpoint fromAccept;
        // AcceptClient fills in the peer endpoint itself; its text and length must equal what
        // getpeername reports.
        const int accepted = plat::AcceptClient(listener, &error, &fromAccept);
        ASSERT_GE(accepted, 0);
        plat::Endpoint fromName;
        ASSERT_TRUE(plat::GetPeerEndpoint(accepted, &fromName));
        EXPECT_EQ(plat::EndpointAddressText(fromAccept), plat::EndpointAddressText(fromName));
        EXPECT_EQ(fromAccept.length, fromName.length);
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_NE(noDelay, 0) << "a small reply would wait for a delayed ACK";
        close(accepted);
        close(client);
    }
    close(listener);
}

TEST(SocketConnect, OnlyInternetFamiliesGetAConnectSocket) {
    // `error` starts as kSockOk, so the expectation below shows that the failing call set it.
    int32_t error = plat::kSockOk;
    EXPECT_EQ(plat::OpenConnectSocket(AF_UNIX, &error), -1);
    EXPECT_EQ(error, plat::kSockAfNotSupported);
    const int fd = plat::OpenConnectSocket(AF_INET, &error);
    ASSERT_GE(fd, 0);
    // Not bound until the connect: no local port yet.
    EXPECT_EQ(plat::GetBoundPort(fd), 0);
    close(fd);
}

}  // namespace

// The limit is not asked on every accept, yet one lowered from outside
// (prlimit) must still turn clients away: at once when the descriptor
// numbers come near the limit last seen, otherwise within a second.
TEST(SocketDescriptors, ALoweredLimitIsSeen) {
    // Raises the soft limit to at most 8192, never above the hard limit, so there is room to lower
    // it later; the original limit is put back at the end.
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit roomy = original;
    roomy.rlim_cur = std::min<rlim_t>(original.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &roomy), 0);
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // fd must sit more than 1100 below the raised limit, so the lowered limit of fd + 1 is far
    // from the one last seen.
    ASSERT_LT(fd + 1100, static_cast<int>(roomy.rlim_cur));
    // Each check runs on a thread of its own: the known limit is per thread.
    auto onThread = [](auto check) {
        bool result = false;
        std::thread([&] { result = check(); }).join();
        return result;
    };
    // First thread: a check at fd with 8 spare passes and records the limit. The limit is then cut
    // to fd + 1, and a check at a number 10 below the old limit must fail at once. For example,
    // with a limit of 8192 and fd 3, the limit drops to 4 and the check at 8182 fails.
    const bool nearLimit = onThread([&] {
        const bool before = plat::HasFreeDescriptors(fd, 8);
        rlimit low = roomy;
        low.rlim_cur = static_cast<rlim_t>(fd) + 1;
        setrlimit(RLIMIT_NOFILE, &low);
        // A number near the old limit makes it ask again.
        const bool after = plat::HasFreeDescriptors(static_cast<int>(roomy.rlim_cur) - 10, 8);
        // Each thread restores the roomy limit before returning, so a failed expectation never
        // leaves the process short of descriptors.
        setrlimit(RLIMIT_NOFILE, &roomy);
        return before && !after;
    });
    EXPECT_TRUE(nearLimit);
    // Second thread: the same cut, but the later check uses the low number fd, which is not near
    // the recorded limit, so it must fail only after the sleep of more than one second.
    const bool afterASecond = onThread([&] {
        const bool before = plat::HasFreeDescriptors(fd, 8);
        rlimit low = roomy;
        low.rlim_cur = static_cast<rlim_t>(fd) + 1;
        setrlimit(RLIMIT_NOFILE, &low);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const bool after = plat::HasFreeDescriptors(fd, 8);
        setrlimit(RLIMIT_NOFILE, &roomy);
        return before && !after;
    });
    EXPECT_TRUE(afterASecond);
    close(fd);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
}
