/*
 * Checks that the platform layer can name the local user who owns the other end of a loopback TCP
 * connection. It uses both lookups, the socket-diagnostics one and the TCP-table reader, and
 * checks that FindPeerOnThisHost reports whether a peer is on this host at all. A Listener accepts
 * on a kernel-chosen port and keeps every descriptor it hands out, so each test's sockets close
 * with it. Each route in kRoutes connects a client of one family to one numeric host, and each
 * lookup in kLookups is asked with the client's two ends in both orders. The other-user test forks
 * a child that switches to kOtherUid before connecting and talks to it over two pipes.
 */
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "platform/temp_folder.h"

namespace plat = mavo::platform;

namespace {

// The uid and gid the forked child switches to; only a test process running as root can make that
// switch.
constexpr uid_t kOtherUid = 65534;

// Parses a numeric host and port into an Endpoint; a parse failure is recorded as a test failure,
// and the endpoint is still returned so the calling loop goes on.
plat::Endpoint Numeric(const std::string& host, int32_t port) {
    plat::Endpoint endpoint;
    EXPECT_TRUE(plat::ParseNumericEndpoint(host, port, &endpoint)) << host;
    return endpoint;
}

// The remote end of `fd` as getpeername reports it; length starts at the full storage size and
// getpeername shrinks it to the size of the family's address.
plat::Endpoint PeerOf(int fd) {
    plat::Endpoint endpoint;
    endpoint.length = sizeof endpoint.address;
    getpeername(fd, reinterpret_cast<sockaddr*>(&endpoint.address), &endpoint.length);
    return endpoint;
}

// A dual-stack listener on a kernel-chosen port, and the connections made
// to it; everything is closed with it.
class Listener {
  public:
    // Opens a stream socket, binds it to any address with port 0, listens with a backlog of 8 and
    // reads back the port the kernel picked; a failed step only records a test failure.
    Listener() {
        int32_t error = 0;
        m_fd = plat::OpenStreamSocket(&error);
        EXPECT_GE(m_fd, 0);
        EXPECT_EQ(plat::BindAnyAddress(m_fd, 0, true), plat::kSockOk);
        EXPECT_EQ(plat::ListenOn(m_fd, 8), plat::kSockOk);
        m_port = plat::GetBoundPort(m_fd);
    }
    // Closes every kept descriptor before the listening one; descriptors that never went through
    // Keep are the caller's to close.
    ~Listener() {
        for (int fd : m_open)
            close(fd);
        close(m_fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int32_t Port() const { return m_port; }
    // The next client, with its address as the accept gives it; -1 after a
    // second.
    int Accept(plat::Endpoint* peer) {
        // Waits at most one second for a pending connection, so a lost client fails the test
        // instead of blocking in accept.
        pollfd waiting{m_fd, POLLIN, 0};
        if (poll(&waiting, 1, 1000) != 1)
            return -1;
        int32_t error = 0;
        // The accepted descriptor is kept so the destructor closes it; a negative result from
        // AcceptClient is passed back without being stored.
        return Keep(plat::AcceptClient(m_fd, &error, peer));
    }
    // Takes a descriptor to close at destruction; negative values, such as Connect returns on
    // failure, are passed through without being stored.
    int Keep(int fd) {
        if (fd >= 0)
            m_open.push_back(fd);
        return fd;
    }

  private:
    int m_fd = -1;
    int32_t m_port = 0;
    // Every descriptor handed to Keep, closed by the destructor.
    std::vector<int> m_open;
};

// A client socket of `family` connected to `to`.
int Connect(int family, const plat::Endpoint& to) {
    // Made with the plain socket call, so the client's family is exactly `family`; a failed
    // connect closes the socket and returns -1.
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One way of reaching the listener: a label for failure messages, the client socket's family and
// the numeric host it connects to.
struct Route {
    const char* what;
    int family;  // of the client's socket
    std::string host;
};
// Plain IPv4, the IPv6 loopback, IPv4 written in mapped form from an IPv6 socket, and a second
// IPv4 loopback address, which checks that the lookups do not assume 127.0.0.1.
const Route kRoutes[] = {
    {"IPv4", AF_INET, "127.0.0.1"},
    {"IPv6", AF_INET6, "::1"},
    {"IPv4 from an IPv6 socket", AF_INET6, "::ffff:127.0.0.1"},
    {"another IPv4 loopback address", AF_INET, "127.0.0.2"},
};

using Lookup = std::function<std::optional<uid_t>(const plat::Endpoint&, const plat::Endpoint&)>;
// The two owner lookups under test; each takes a socket's (local, remote) ends and returns the
// owning uid or nullopt, so every route runs against both.
const std::pair<const char*, Lookup> kLookups[] = {
    {"socket diagnostics",
     [](const plat::Endpoint& a, const plat::Endpoint& b) {
         return plat::FindSocketOwnerByDiag(a, b);
     }},
    {"tcp tables", [](const plat::Endpoint& a,
                      const plat::Endpoint& b) { return plat::FindSocketOwnerInProc(a, b); }},
};

TEST(SocketOwner, OwnClientsAreFoundByEveryWayOnEveryLoopbackRoute) {
    Listener listener;
    for (const Route& route : kRoutes) {
        // The listener keeps the client so it stays open until the test ends; a failed IPv6
        // connect is taken as a host without IPv6, and that route is skipped.
        const int client =
            listener.Keep(Connect(route.family, Numeric(route.host, listener.Port())));
        if (client < 0 && route.family == AF_INET6) {
            continue;  // no IPv6 on this host
        }
        ASSERT_GE(client, 0) << route.what;
        plat::Endpoint peer;
        const int accepted = listener.Accept(&peer);
        ASSERT_GE(accepted, 0) << route.what;

        plat::Endpoint clientSide;
        // The client's local end carries the ephemeral port the kernel chose at connect, and the
        // lookups must match that port.
        ASSERT_TRUE(plat::GetLocalEndpoint(client, &clientSide));
        for (const auto& [way, lookup] : kLookups) {
            // Asked with the client's local end first, each lookup must find the client socket,
            // which this process made, so its owner is the effective uid.
            EXPECT_EQ(lookup(clientSide, PeerOf(client)), geteuid()) << route.what << ", " << way;
            // The two ends the other way round name the server's socket.
            EXPECT_EQ(lookup(PeerOf(client), clientSide), geteuid()) << route.what << ", " << way;
        }
        // From the server side: the accepted socket and the peer address the accept gave must be
        // judged local and owned by this process.
        const plat::PeerOnThisHost found = plat::FindPeerOnThisHost(accepted, peer);
        EXPECT_TRUE(found.local) << route.what;
        EXPECT_EQ(found.owner, geteuid()) << route.what;

        // Nothing is connected from a port nobody uses.
        plat::Endpoint nobody = clientSide;
        // Only the port changes, to 1, which leaves an address no socket here uses; writing
        // through sockaddr_in also works for IPv6 because sin_port and sin6_port share an offset.
        reinterpret_cast<sockaddr_in*>(&nobody.address)->sin_port = htons(1);
        for (const auto& [way, lookup] : kLookups)
            EXPECT_EQ(lookup(nobody, PeerOf(client)), std::nullopt) << route.what << ", " << way;
    }
}

// An accepted socket is paired with addresses set aside for documentation, in IPv4, mapped and
// IPv6 forms; FindPeerOnThisHost must report them as not local and look up no owner.
TEST(SocketOwner, AClientElsewhereIsNotLookedFor) {
    Listener listener;
    ASSERT_GE(listener.Keep(Connect(AF_INET, Numeric("127.0.0.1", listener.Port()))), 0);
    plat::Endpoint peer;
    const int accepted = listener.Accept(&peer);
    ASSERT_GE(accepted, 0);
    for (const char* elsewhere : {"192.0.2.7", "::ffff:192.0.2.7", "2001:db8::7"}) {
        const plat::PeerOnThisHost found =
            plat::FindPeerOnThisHost(accepted, Numeric(elsewhere, 40000));
        EXPECT_FALSE(found.local) << elsewhere;
        EXPECT_EQ(found.owner, std::nullopt) << elsewhere;
    }
}

TEST(SocketOwner, AClientGoneBeforeTheLookupHasNoOwner) {
    Listener listener;
    const int client = Connect(AF_INET, Numeric("127.0.0.1", listener.Port()));
    ASSERT_GE(client, 0);
    plat::Endpoint peer;
    const int accepted = listener.Accept(&peer);
    ASSERT_GE(accepted, 0);
    // Closed with a reset: the client's socket is gone at once.
    linger abort{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(client);
    // The peer address is still loopback, so it counts as local, but no socket owns its port any
    // more, so the owner is empty.
    const plat::PeerOnThisHost found = plat::FindPeerOnThisHost(accepted, peer);
    EXPECT_TRUE(found.local);
    EXPECT_EQ(found.owner, std::nullopt);
}

TEST(SocketOwner, AnotherUsersClientIsFoundAsTheirs) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make a socket of another user";
    Listener listener;
    for (const Route& route : kRoutes) {
        // The socket is made after the change of user: it is the user's.
        int ready[2], done[2];
        // `ready` carries one byte from the child to the parent, 'y' if it connected and 'n' if
        // not; the parent holds `done` open, so the child's read blocks and its client socket
        // stays alive while the parent looks.
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
        const plat::Endpoint to = Numeric(route.host, listener.Port());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // In the child, unused pipe ends are closed first. Groups, gid and then uid are dropped in
        // that order, because after setuid the child could no longer change its groups or gid.
        if (child == 0) {
            close(ready[0]);
            close(done[1]);
            char byte = 0;
            const bool switched =
                setgroups(0, nullptr) == 0 && setgid(kOtherUid) == 0 && setuid(kOtherUid) == 0;
            // The child connects only after the switch, so the kernel records kOtherUid as the
            // socket's owner; if any switch failed, the child reports 'n'.
            const int fd = switched ? Connect(route.family, to) : -1;
            byte = fd >= 0 ? 'y' : 'n';
            (void)!write(ready[1], &byte, 1);
            (void)!read(done[0], &byte, 1);
            // _exit skips the test framework's destructors and atexit handlers that the child
            // inherited through fork.
            _exit(0);
        }
        // The parent closes its copies of the child's ends, so the read end of `done` exists only
        // in the child, and closing done[1] later wakes it.
        close(ready[1]);
        close(done[0]);
        char answer = 0;
        pollfd waiting{ready[0], POLLIN, 0};
        // Waits at most two seconds for the child's one-byte answer.
        const bool connected =
            poll(&waiting, 1, 2000) == 1 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        if (connected) {
            plat::Endpoint peer;
            const int accepted = listener.Accept(&peer);
            EXPECT_GE(accepted, 0) << route.what;
            const plat::PeerOnThisHost found = plat::FindPeerOnThisHost(accepted, peer);
            EXPECT_TRUE(found.local) << route.what;
            EXPECT_EQ(found.owner, kOtherUid) << route.what;
            plat::Endpoint own;
            ASSERT_TRUE(plat::GetLocalEndpoint(accepted, &own));
            // The TCP-table reader, asked with the client's end first, must also name the other
            // user.
            EXPECT_EQ(plat::FindSocketOwnerInProc(peer, own), kOtherUid) << route.what;
        } else {
            // Only an IPv6 route may fail to connect, on a host without IPv6.
            EXPECT_EQ(route.family, AF_INET6) << route.what << ": the child could not connect";
        }
        // Closing done[1] gives the child end-of-file, so it exits. waitpid is then polled for up
        // to about two seconds, 200 rounds of 10 ms, and a child that has not ended is killed and
        // reaped.
        close(done[1]);
        close(ready[0]);
        int status = 0;
        pid_t ended = 0;
        for (int waited = 0; (ended = waitpid(child, &status, WNOHANG)) == 0 && waited < 200;
             ++waited)
            usleep(10000);
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        EXPECT_EQ(ended, child) << route.what;
    }
}

// Feeds hand-written tcp and tcp6 files to FindSocketOwnerInProc through its folder argument and
// checks which rows it takes as the client socket of the ends named below.
TEST(SocketOwner, TcpTablesAreReadAsTheKernelWritesThem) {
    // 127.0.0.1:40000 to 127.0.0.1:1110, as the tables of a little-endian
    // machine show it, in both tables.
    TempFolder folder;
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    const std::string v4 = "0100007F:9C40 0100007F:0456";
    const std::string v6 =
        "0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:0456";
    // Builds one table row from its two ends, a state code and a uid, with every other column
    // fixed.
    auto line = [](const std::string& ends, const char* state, const char* uid) {
        return "   0: " + ends + " " + state + " 00000000:00000000 00:00000000 00000000  " + uid +
               "        0 4242 1\n";
    };
    struct Case {
        const char* what;
        std::string tcp, tcp6;
        std::optional<uid_t> owner;
    };
    // The case names tell what each state code stands for. Rows in those refused states, a local
    // port off by one, and empty tables must give no owner; the mapped row in tcp6 must count for
    // the IPv4 ends.
    const Case cases[] = {
        {"established", line(v4, "01", "1000"), "", 1000},
        {"closing on the client's side", line(v4, "05", "1000"), "", 1000},
        {"in TIME_WAIT: nobody's", line(v4, "06", "0"), "", std::nullopt},
        {"a listener is no peer", line(v4, "0A", "1000"), "", std::nullopt},
        {"from an IPv6 socket", "", line(v6, "01", "1001"), 1001},
        {"other ports", line("0100007F:9C41 0100007F:0456", "01", "1000"), "", std::nullopt},
        {"no tables", "", "", std::nullopt},
    };
    const plat::Endpoint local = Numeric("127.0.0.1", 40000);
    const plat::Endpoint remote = Numeric("127.0.0.1", 1110);
    // The rows are written in the byte order of a little-endian host, so on a big-endian host the
    // files are still written but nothing is checked.
    const bool littleEndian = htonl(1) != 1;
    for (const Case& c : cases) {
        // Both files are rewritten for every case, so no row from an earlier case survives into
        // the next.
        WriteAll(folder.File("tcp"), header + c.tcp);
        WriteAll(folder.File("tcp6"), header + c.tcp6);
        if (littleEndian) {
            EXPECT_EQ(plat::FindSocketOwnerInProc(local, remote, folder.Path().string()), c.owner)
                << c.what;
        }
    }
}

TEST(SocketOwner, LoopbackAddresses) {
    for (const char* host : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(plat::IsLoopback(Numeric(host, 1))) << host;
    for (const char* host : {"10.0.0.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "::"})
        EXPECT_FALSE(plat::IsLoopback(Numeric(host, 1))) << host;
}

}  // namespace
