// The least a single-threaded relay can do per exchange on this machine: one
// epoll loop, TCP_NODELAY on both sides, each read written on at once (what
// the kernel does not take waits for EPOLLOUT), no parsing, no filtering, no
// counting. Its CPU per message is the floor under any user-space relay of
// this shape, so the benchmark runs it beside the real proxy.
//
// With --fork it serves each connection in a child process of its own, as
// socat does: the same relay, only the one thread is gone. What that changes
// is what one thread for every session costs here.
//
// Usage: floor_relay [--fork] <listen port> <target port>   (127.0.0.1 on both sides)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

struct Side;

struct Pair {
    int fds[2] = {-1, -1};
    // Bytes read from one side that the other has not taken yet.
    std::string pending[2];
    uint32_t watched[2] = {EPOLLIN, EPOLLOUT};
};

struct Side {
    std::shared_ptr<Pair> pair;
    int index;  // 0 client, 1 server
};

int g_epoll = -1;
bool g_forked = false;  // this process is the child of one connection
std::unordered_map<int, Side> g_sides;
char g_buffer[65536];

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void Watch(int fd, uint32_t events, bool add) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(g_epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
}

void Close(const std::shared_ptr<Pair>& pair) {
    for (int& fd : pair->fds) {
        if (fd >= 0) {
            g_sides.erase(fd);
            close(fd);
            fd = -1;
        }
    }
    if (g_forked)
        _exit(0);
}

// Writes what waits for side `to`; false when the connection broke.
bool Flush(Pair& pair, int to) {
    std::string& out = pair.pending[to];
    while (!out.empty()) {
        const ssize_t n = send(pair.fds[to], out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN;
        out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

void Update(Pair& pair) {
    for (int i = 0; i < 2; ++i) {
        // Reading a side stops while the other still holds unwritten bytes.
        uint32_t events = pair.pending[1 - i].empty() ? uint32_t{EPOLLIN} : 0u;
        if (!pair.pending[i].empty())
            events |= EPOLLOUT;
        if (events != pair.watched[i]) {
            pair.watched[i] = events;
            Watch(pair.fds[i], events, false);
        }
    }
}

void Accept(int listener, int targetPort, bool forking) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0)
        return;
    if (forking) {
        const pid_t child = fork();
        if (child != 0) {
            close(client);
            return;
        }
        // The child relays this one connection and ends with it.
        close(listener);
        close(g_epoll);
        g_epoll = epoll_create1(EPOLL_CLOEXEC);
        g_forked = true;
    }
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in target = Loopback(targetPort);
    if (connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0 &&
        errno != EINPROGRESS) {
        close(client);
        close(server);
        if (g_forked)
            _exit(1);  // a child with nothing to relay would wait for ever
        return;
    }
    auto pair = std::make_shared<Pair>();
    pair->fds[0] = client;
    pair->fds[1] = server;
    g_sides[client] = Side{pair, 0};
    g_sides[server] = Side{pair, 1};
    // Until the connect ends, the server side waits for writability only.
    Watch(client, EPOLLIN, true);
    Watch(server, EPOLLOUT, true);
}

void OnEvent(int fd, uint32_t events) {
    auto found = g_sides.find(fd);
    if (found == g_sides.end())
        return;
    std::shared_ptr<Pair> pair = found->second.pair;
    const int from = found->second.index;
    const int to = 1 - from;
    if ((events & EPOLLOUT) && !Flush(*pair, from)) {
        Close(pair);
        return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        const ssize_t n = recv(fd, g_buffer, sizeof g_buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            Close(pair);
            return;
        }
        if (n > 0) {
            // Straight from the read buffer; only what the kernel leaves is kept.
            ssize_t sent = 0;
            if (pair->pending[to].empty()) {
                sent = send(pair->fds[to], g_buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN) {
                    Close(pair);
                    return;
                }
                sent = sent < 0 ? 0 : sent;
            }
            pair->pending[to].append(g_buffer + sent, static_cast<size_t>(n - sent));
            if (!pair->pending[to].empty() && !Flush(*pair, to)) {
                Close(pair);
                return;
            }
        }
    }
    Update(*pair);
}

}  // namespace

int main(int argc, char** argv) {
    const bool forking = argc == 4 && std::string(argv[1]) == "--fork";
    if (argc != 3 && !forking) {
        std::fprintf(stderr, "usage: %s [--fork] <listen port> <target port>\n", argv[0]);
        return 2;
    }
    const int listenPort = std::atoi(argv[argc - 2]);
    const int targetPort = std::atoi(argv[argc - 1]);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = Loopback(listenPort);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        listen(listener, SOMAXCONN) < 0) {
        std::perror("listen");
        return 1;
    }
    g_epoll = epoll_create1(EPOLL_CLOEXEC);
    Watch(listener, EPOLLIN, true);
    epoll_event events[64];
    for (;;) {
        // A forking parent wakes now and then to reap its children, whose CPU
        // time then counts in its own (as socat's does).
        const int n = epoll_wait(g_epoll, events, 64, forking && !g_forked ? 50 : -1);
        if (forking && !g_forked) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
        for (int i = 0; i < n; ++i) {
            if (!g_forked && events[i].data.fd == listener) {
                Accept(listener, targetPort, forking);
                if (g_forked)
                    break;  // the rest of the round belongs to the parent
            } else {
                OnEvent(events[i].data.fd, events[i].events);
            }
        }
    }
}
