#include "platform/socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace mavo::platform {

int32_t MapErrno(int err) {
    switch (err) {
        case 0:
            return kSockOk;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
        case EALREADY:
            return kSockWouldBlock;
        case EFAULT:
            return kSockFault;
        case EMFILE:
        case ENFILE:
            return kSockTooManyFiles;
        case ENOTSOCK:
        case EBADF:
            return kSockNotSocket;
        case EDESTADDRREQ:
            return kSockDestAddrRequired;
        case EAFNOSUPPORT:
            return kSockAfNotSupported;
        case EADDRINUSE:
            return kSockAddrInUse;
        case EADDRNOTAVAIL:
            return kSockAddrNotAvail;
        case ENETDOWN:
            return kSockNetDown;
        case ENETUNREACH:
            return kSockNetUnreachable;
        case ECONNABORTED:
            return kSockConnAborted;
        case ECONNRESET:
        case EPIPE:
            return kSockConnReset;
        case ENOBUFS:
        case ENOMEM:
            return kSockNoBuffers;
        case EISCONN:
            return kSockIsConnected;
        case ENOTCONN:
            return kSockNotConnected;
        case ETIMEDOUT:
            return kSockTimedOut;
        case ECONNREFUSED:
            return kSockConnRefused;
        case EHOSTUNREACH:
            return kSockHostUnreachable;
        default:
            return kSockInvalid;
    }
}

namespace {
sockaddr_in MakeAddress(const Ipv4& address, int32_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa.sin_addr, address.data(), 4);
    return sa;
}
}  // namespace

int OpenStreamSocket(int32_t* error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    *error = fd < 0 ? MapErrno(errno) : kSockOk;
    return fd;
}

int32_t BindAnyAddress(int fd, int32_t port, bool reuseAddress) {
    if (port < 0 || port > 65535)
        return kSockInvalid;
    if (reuseAddress) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in sa = MakeAddress(Ipv4{0, 0, 0, 0}, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return MapErrno(errno);
    return kSockOk;
}

int32_t ListenOn(int fd, int backlog) {
    return ::listen(fd, backlog) == 0 ? kSockOk : MapErrno(errno);
}

int AcceptClient(int listenFd, int32_t* error) {
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            *error = kSockOk;
            return fd;
        }
        if (errno == EINTR)
            continue;
        *error = MapErrno(errno);
        return -1;
    }
}

bool HasFreeDescriptors(int newestFd, int needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    const long cap = static_cast<long>(limit.rlim_cur);
    // Far below the limit: descriptors are handed out lowest first, and a
    // crowd large enough to matter pushes new numbers up near the limit.
    constexpr long kCountBelow = 1024;
    if (newestFd >= 0 && newestFd + kCountBelow < cap)
        return true;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    long open = -1;  // the directory's own descriptor
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++open;
    }
    ::closedir(dir);
    return cap - open >= needed;
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int OpenSpareDescriptor() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int32_t StartConnect(int fd, const Ipv4& address, int32_t port) {
    if (port <= 0 || port > 65535)
        return kSockAddrNotAvail;
    sockaddr_in sa = MakeAddress(address, port);
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
            return kSockOk;
        if (errno == EINTR)
            continue;
        return MapErrno(errno);
    }
}

int32_t PendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return MapErrno(errno);
    return MapErrno(err);
}

long ReceiveSome(int fd, char* data, size_t size, int32_t* error) {
    for (;;) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n >= 0) {
            *error = kSockOk;
            return static_cast<long>(n);
        }
        if (errno == EINTR)
            continue;
        *error = MapErrno(errno);
        return -1;
    }
}

long SendSome(int fd, std::string_view data, int32_t* error) {
    for (;;) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            *error = kSockOk;
            return static_cast<long>(n);
        }
        if (errno == EINTR)
            continue;
        *error = MapErrno(errno);
        return -1;
    }
}

void SetNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool GetPeerAddress(int fd, Ipv4* address) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return false;
    if (sa.sin_family != AF_INET)
        return false;
    std::memcpy(address->data(), &sa.sin_addr, 4);
    return true;
}

int32_t GetBoundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return -1;
    return ntohs(sa.sin_port);
}

void CloseFd(int fd) {
    if (fd >= 0)
        ::close(fd);
}

bool ParseDottedAddress(std::string_view text, Ipv4* address) {
    // inet_pton takes exactly four decimal parts, nothing around them.
    if (text.empty() || text.size() > 15)
        return false;
    std::string copy(text);
    in_addr addr{};
    if (::inet_pton(AF_INET, copy.c_str(), &addr) != 1)
        return false;
    std::memcpy(address->data(), &addr, 4);
    return true;
}

}  // namespace mavo::platform

#include <sys/timerfd.h>

namespace mavo::platform {

int OpenOneShotTimer(int ms) {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return -1;
    itimerspec timer{};
    if (ms <= 0)
        ms = 1;
    timer.it_value.tv_sec = ms / 1000;
    timer.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (::timerfd_settime(fd, 0, &timer, nullptr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace mavo::platform
