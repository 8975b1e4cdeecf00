// Clients of another local account: a second user made for the test connects
// through loopback, as the owner does; only the owner reaches the mailbox
// whose password the server entry stores, unless AllowOtherUsers says
// otherwise.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

// Declared so that Run can pass the test's own environment to posix_spawnp.
extern char** environ;

namespace e2e {
namespace {

// Runs a program to its end (bounded); its exit status, or -1.
int Run(std::vector<std::string> argv) {
    // The pointers point into the by-value argv, which lives until Run returns. posix_spawnp needs
    // the trailing null and searches PATH for args[0].
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    // Polls every 10 ms for up to 3 s. A child ended by a signal gives -1. On time-out the child
    // is killed and reaped with a blocking waitpid, so no zombie is left.
    for (int waited = 0; waited < 3000; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// A local account of its own, removed with the object.
class LocalUser {
  public:
    // The name carries the test's pid, so runs in separate processes make separate accounts.
    // Creation is retried up to 20 times, 100 ms apart.
    LocalUser() : m_name("mavo-t" + std::to_string(getpid())) {
        // Another program may hold the account files' lock for a moment.
        for (int attempt = 0; attempt < 20 && !m_made; ++attempt) {
            m_made = Run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                          "--user-group", m_name}) == 0;
            if (!m_made)
                usleep(100000);
        }
        // uid and gid stay 0 when the account was not made or getpwnam finds no entry.
        if (const passwd* account = m_made ? getpwnam(m_name.c_str()) : nullptr) {
            m_uid = account->pw_uid;
            m_gid = account->pw_gid;
        }
    }
    // Removes only an account this object created.
    ~LocalUser() {
        if (m_made)
            Run({"userdel", m_name});
    }
    LocalUser(const LocalUser&) = delete;
    LocalUser& operator=(const LocalUser&) = delete;

    // A uid still at 0 means the lookup failed, not that the account is root.
    bool Made() const { return m_made && m_uid != 0; }
    uid_t Uid() const { return m_uid; }
    gid_t Gid() const { return m_gid; }

  private:
    std::string m_name;
    bool m_made = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

// A client connection whose socket a child process made after it became
// `uid`: the socket is that user's, as if their own mail program had
// connected; from the IPv4 address `from` when one is given. An invalid peer
// when any step fails.
Peer ConnectAs(uid_t uid, gid_t gid, const std::string& host, int port, const char* from) {
    sockaddr_storage to{};
    socklen_t length = 0;
    int family = AF_INET;
    if (host.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
        v6->sin6_family = family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    }
    // The pair carries the connected descriptor from the child back to the test.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return Peer();
    // The child drops its supplementary groups and calls setgid before setuid, because once the
    // uid is no longer root, changing groups fails. For the owner, uid 0 stays root.
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        int fd = -1;
        if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
            fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in source{};
            source.sin_family = AF_INET;
            if (fd >= 0 && from != nullptr &&
                (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
                 bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0))
                fd = -1;
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0)
                fd = -1;
        }
        // The connected socket goes to the test through the channel.
        char byte = fd >= 0 ? 'y' : 'n';
        iovec data{&byte, 1};
        alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        if (fd >= 0) {
            message.msg_control = room;
            message.msg_controllen = sizeof room;
            cmsghdr* control = CMSG_FIRSTHDR(&message);
            control->cmsg_level = SOL_SOCKET;
            control->cmsg_type = SCM_RIGHTS;
            control->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(control), &fd, sizeof fd);
        }
        // _exit leaves the forked copy without running the test process's exit handlers. The exit
        // status only says whether the byte was sent.
        _exit(sendmsg(channel[1], &message, 0) == 1 ? 0 : 1);
    }
    // Once the parent's copy of the child's end is closed, a child that exits without sending
    // makes the channel readable at end of file, so poll returns early instead of waiting out
    // kWaitMs.
    close(channel[1]);
    int fd = -1;
    pollfd ready{channel[0], POLLIN, 0};
    if (child > 0 && poll(&ready, 1, kWaitMs) == 1) {
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = room;
        message.msg_controllen = sizeof room;
        // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec, so later spawned processes
        // do not inherit it. A descriptor is taken only with 'y'.
        if (recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC) == 1 && byte == 'y') {
            if (cmsghdr* control = CMSG_FIRSTHDR(&message))
                std::memcpy(&fd, CMSG_DATA(control), sizeof fd);
        }
    }
    close(channel[0]);
    // WaitExit reaps the child. If it did not end in time, the descriptor is dropped and the
    // attempt fails.
    if (child > 0 && !WaitExit(child, kWaitMs) && fd >= 0) {
        close(fd);
        fd = -1;
    }
    return fd >= 0 ? Peer(fd) : Peer();
}

// Binding ::1 on port 0 succeeds only when loopback has IPv6. Without it, the IPv6 attempts are
// skipped.
bool HasIpv6Loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

TEST(OtherUsers, OnlyTheOwnerReachesTheStoredMailboxUnlessAllowed) {
    // Root is needed both for useradd and for the child's change of uid.
    if (geteuid() != 0)
        GTEST_SKIP() << "making a second local user needs root";
    LocalUser other;
    ASSERT_TRUE(other.Made()) << "useradd failed";

    struct Attempt {
        const char* what;
        bool byOwner;
        std::string host;
        bool served;
        const char* from = nullptr;
    };
    struct Setting {
        const char* what;
        std::map<std::string, std::string> common;
        std::vector<Attempt> attempts;
    };
    const Setting settings[] = {
        {"by default",
         {},
         {{"another user over IPv4", false, "127.0.0.1", false},
          {"another user over IPv6", false, "::1", false},
          {"another user over IPv4 from an IPv6 socket", false, "::ffff:127.0.0.1", false},
          {"the owner over IPv4", true, "127.0.0.1", true},
          {"the owner over IPv6", true, "::1", true}}},
        // "Local connections only" off lets every address in, not every user.
        {"LocalConnOnly off",
         {{"LocalConnOnly", "0"}},
         {{"another user from 127.0.0.2", false, "127.0.0.1", false, "127.0.0.2"},
          {"the owner from 127.0.0.2", true, "127.0.0.1", true, "127.0.0.2"}}},
        {"AllowOtherUsers on",
         {{"AllowOtherUsers", "1"}},
         {{"another user over IPv4", false, "127.0.0.1", true},
          {"another user over IPv6", false, "::1", true}}},
    };
    // Skipped IPv6 attempts count neither as connections nor as refusals.
    const bool ipv6 = HasIpv6Loopback();
    // Every refusal is logged, for the owner to see who tried.
    size_t refused = 0;
    // Refusals and log lines are summed over all settings and compared at the end, because each
    // proxy's output is read separately.
    size_t logged = 0;
    const std::string entryText =
        "failed: Connection denied for uid " + std::to_string(other.Uid());
    // Each setting gets its own upstream and proxy, and both are destroyed at the end of the
    // iteration.
    for (const Setting& setting : settings) {
        Upstream upstream;
        ProxyConfig config;
        ServerEntryConfig entry = MakeServer(1, upstream.Port());
        // A stored login lets the test see whether the client's USER command is replaced.
        entry.user = "bob";
        entry.password = "s3cret";
        config.servers.push_back(entry);
        config.common = setting.common;
        Proxy proxy(config);
        ASSERT_TRUE(proxy.Ready()) << setting.what << ": " << proxy.Output();
        const int port = config.servers[0].localPort;
        int64_t connections = 0;
        for (const Attempt& attempt : setting.attempts) {
            if (attempt.host.find(':') != std::string::npos && !ipv6)
                continue;
            const std::string what = std::string(setting.what) + ", " + attempt.what;
            // uid 0 counts as the owner because the proxy runs as the root test process.
            Peer client = attempt.byOwner ? ConnectAs(0, 0, attempt.host, port, attempt.from)
                                          : ConnectAs(other.Uid(), other.Gid(), attempt.host, port,
                                                      attempt.from);
            ASSERT_TRUE(client.Valid()) << what;
            ++connections;
            // A refused client gets -ERR naming its uid and then a close, and the upstream must
            // see no connection within 200 ms.
            if (!attempt.served) {
                EXPECT_EQ(client.ReadUntil("\r\n"), "-ERR Mavo: Connection denied for uid " +
                                                        std::to_string(other.Uid()) + " \r\n")
                    << what;
                EXPECT_TRUE(client.WaitClosed()) << what;
                EXPECT_FALSE(upstream.Accept(200).Valid()) << what << ": the server was reached";
                ++refused;
                continue;
            }
            // Served: the stored login replaces whatever the client sends.
            Peer server = upstream.Accept();
            ASSERT_TRUE(server.Valid()) << what;
            ASSERT_TRUE(server.Send("+OK ready\r\n"));
            EXPECT_EQ(client.ReadUntil("\r\n"), "+OK ready\r\n") << what;
            // The client's login is discarded: "USER intruder" reaches the server as the stored
            // "USER bob".
            ASSERT_TRUE(client.Send("USER intruder\r\n"));
            EXPECT_EQ(server.ReadUntil("\r\n"), "USER bob\r\n") << what;
        }
        // Refused clients are counted too.
        EXPECT_EQ(proxy.WaitCounters({{"ConnectionsCount", connections}})["ConnectionsCount"],
                  connections)
            << setting.what;
        // Counts the lines of this proxy's output that carry the refusal text for the other uid.
        std::istringstream output(proxy.Output());
        for (std::string line; std::getline(output, line);)
            logged += line.find(entryText) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(logged, refused);
}

}  // namespace
}  // namespace e2e
