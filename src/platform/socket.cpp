/*
 * Wraps the POSIX socket calls the proxy makes on non-blocking, close-on-exec descriptors, and
 * turns each errno into the SocketError numbering through MapErrno. Endpoint holds either address
 * family in a sockaddr_storage. StartConnect rewrites the target to match the socket's family.
 * Accept, connect, send and receive retry on EINTR and report kSockWouldBlock so the caller's loop
 * can wait. HasFreeDescriptors caches the soft descriptor limit per thread and counts open
 * descriptors only when near it.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

namespace mavo::platform {

int32_t MapErrno(int err) {
    switch (err) {
        case 0:
            return kSockOk;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // This case is listed only where it differs from EAGAIN, because two equal case labels
        // would not compile.
        case EWOULDBLOCK:
#endif
        // A connect under way is reported as would-block. The caller then waits and reads the
        // outcome through PendingError.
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
// Returns AF_UNSPEC on failure. BindAnyAddress then binds as IPv4, and StartConnect sends the
// endpoint unchanged.
int SocketFamily(int fd) {
    int family = AF_UNSPEC;
    socklen_t len = sizeof family;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0)
        return AF_UNSPEC;
    return family;
}

const sockaddr_in6& AsIpv6(const Endpoint& endpoint) {
    return *reinterpret_cast<const sockaddr_in6*>(&endpoint.address);
}
}  // namespace

Endpoint EndpointFromIpv4(const Ipv4& address, int32_t port) {
    Endpoint endpoint;
    auto* sa = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa->sin_addr, address.data(), 4);
    endpoint.length = sizeof(sockaddr_in);
    return endpoint;
}

bool ParseNumericEndpoint(std::string_view host, int32_t port, Endpoint* endpoint) {
    Ipv4 v4{};
    if (ParseDottedAddress(host, &v4)) {
        *endpoint = EndpointFromIpv4(v4, port);
        return true;
    }
    // Brackets are stripped only when something lies between them: "[]" has size 2, is left whole
    // and then fails to parse.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // INET6_ADDRSTRLEN counts the terminating zero, so the longest IPv6 text still passes; longer
    // input is refused before the copy.
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN)
        return false;
    // inet_pton needs a zero-terminated string, which a string_view does not promise.
    const std::string copy(host);
    // Parsing goes into a local so that *endpoint is left untouched when parsing fails.
    Endpoint parsed;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&parsed.address);
    if (::inet_pton(AF_INET6, copy.c_str(), &sa->sin6_addr) != 1)
        return false;
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    parsed.length = sizeof(sockaddr_in6);
    *endpoint = parsed;
    return true;
}

bool EndpointIpv4(const Endpoint& endpoint, Ipv4* address) {
    if (endpoint.Family() == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(&endpoint.address);
        std::memcpy(address->data(), &sa->sin_addr, 4);
        return true;
    }
    if (endpoint.Family() == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&AsIpv6(endpoint).sin6_addr)) {
        std::memcpy(address->data(), AsIpv6(endpoint).sin6_addr.s6_addr + 12, 4);
        return true;
    }
    return false;
}

bool IsIpv6Loopback(const Endpoint& endpoint) {
    return endpoint.Family() == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&AsIpv6(endpoint).sin6_addr);
}

std::string EndpointAddressText(const Endpoint& endpoint) {
    // The buffer is zero-filled, so an endpoint of any other family gives an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (endpoint.Family() == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(&endpoint.address);
        ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    } else if (endpoint.Family() == AF_INET6) {
        ::inet_ntop(AF_INET6, &AsIpv6(endpoint).sin6_addr, text, sizeof text);
    }
    return text;
}

int OpenStreamSocket(int32_t* error) {
    // An IPv6 socket is tried first. If it cannot be made, or V6ONLY cannot be cleared, a plain
    // IPv4 socket is opened instead, and *error reports only that IPv4 attempt.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // One socket for both families: IPv4 peers appear as ::ffff:a.b.c.d.
        int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
            *error = kSockOk;
            return fd;
        }
        ::close(fd);
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    *error = fd < 0 ? MapErrno(errno) : kSockOk;
    return fd;
}

int OpenConnectSocket(int family, int32_t* error) {
    if (family != AF_INET && family != AF_INET6) {
        *error = kSockAfNotSupported;
        return -1;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    *error = fd < 0 ? MapErrno(errno) : kSockOk;
    return fd;
}

int32_t BindAnyAddress(int fd, int32_t port, bool reuseAddress) {
    // The range is checked before the uint16_t conversion below, so an out-of-range port is
    // refused rather than converted.
    if (port < 0 || port > 65535)
        return kSockInvalid;
    if (reuseAddress) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (SocketFamily(fd) == AF_INET6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_any;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return MapErrno(errno);
        return kSockOk;
    }
    // Any family other than AF_INET6, including an unknown one, binds as IPv4 0.0.0.0.
    Endpoint any = EndpointFromIpv4(Ipv4{0, 0, 0, 0}, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any.address), any.length) != 0)
        return MapErrno(errno);
    return kSockOk;
}

int32_t ListenOn(int fd, int backlog) {
    // Set once here rather than on every accepted socket: they inherit it.
    SetNoDelay(fd);
    return ::listen(fd, backlog) == 0 ? kSockOk : MapErrno(errno);
}

// Without peer, accept4 gets null address arguments and no address is copied.
int AcceptClient(int listenFd, int32_t* error, Endpoint* peer) {
    for (;;) {
        Endpoint from;
        from.length = sizeof from.address;
        sockaddr* address = peer ? reinterpret_cast<sockaddr*>(&from.address) : nullptr;
        socklen_t* length = peer ? &from.length : nullptr;
        int fd = ::accept4(listenFd, address, length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (peer)
                *peer = from;
            *error = kSockOk;
            return fd;
        }
        // A signal interrupting accept4 is retried. Every other error, kSockWouldBlock among them,
        // goes back to the caller.
        if (errno == EINTR)
            continue;
        *error = MapErrno(errno);
        return -1;
    }
}

// With a cap of 4096, newestFd 2000 answers yes at once, since 2000 + 1024 < 4096. newestFd 3500
// rereads the limit and then counts /proc/self/fd.
bool HasFreeDescriptors(int newestFd, int needed) {
    // Asking the kernel for the limit on every accept is a syscall per
    // session; the limit changes rarely (prlimit from outside), so a known
    // one serves for a second unless the numbers come near it.
    using Clock = std::chrono::steady_clock;
    constexpr auto kLimitAge = std::chrono::seconds(1);
    constexpr long kCountBelow = 1024;
    // thread_local keeps this cache free of locks; each thread reads the limit for itself.
    thread_local long s_nCap = -1;  // -1: not known; LONG_MAX: no limit
    thread_local Clock::time_point s_readAt;
    const Clock::time_point now = Clock::now();
    // A negative newestFd forces a fresh read here and a full count below.
    if (s_nCap < 0 || now - s_readAt >= kLimitAge || newestFd < 0 ||
        newestFd + kCountBelow >= s_nCap) {
        rlimit limit{};
        // If the limit cannot be read, the answer is yes rather than a refusal.
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return true;
        // A limit too large for long is treated the same as RLIM_INFINITY.
        s_nCap = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > LONG_MAX
                     ? LONG_MAX
                     : static_cast<long>(limit.rlim_cur);
        s_readAt = now;
    }
    if (s_nCap == LONG_MAX)
        return true;
    const long cap = s_nCap;
    // Far below the limit: descriptors are handed out lowest first, and a
    // crowd large enough to matter pushes new numbers up near the limit.
    if (newestFd >= 0 && newestFd + kCountBelow < cap)
        return true;
    DIR* dir = ::opendir("/proc/self/fd");
    // If the directory cannot be listed, the answer is no.
    if (dir == nullptr)
        return false;
    // Non-dot entries are the open descriptors, and the count starts at -1 to leave out opendir's
    // own descriptor. With 0, 1, 2 open plus the directory's descriptor, open ends at 3.
    long open = -1;  // the directory's own descriptor
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++open;
    }
    ::closedir(dir);
    // For example, a cap of 1024 with 1020 open and needed 2 gives 4 >= 2, so the answer is yes.
    return cap - open >= needed;
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    // The limit is raised only when the hard limit is higher; if setrlimit fails, the soft limit
    // stays as it was.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int OpenSpareDescriptor() {
    // Closing this descriptor when the limit is reached frees exactly one slot for accept.
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int32_t StartConnect(int fd, const Ipv4& address, int32_t port) {
    return StartConnect(fd, EndpointFromIpv4(address, port));
}

int32_t StartConnect(int fd, const Endpoint& endpoint) {
    return StartConnect(fd, AF_UNSPEC, endpoint);
}

int32_t StartConnect(int fd, int socketFamily, const Endpoint& endpoint) {
    const int family = endpoint.Family();
    // The port is read from the field of the endpoint's own family. A port of 0, or a family other
    // than IPv4 or IPv6, is refused before any system call.
    const uint16_t port = ntohs(
        family == AF_INET6 ? AsIpv6(endpoint).sin6_port
                           : reinterpret_cast<const sockaddr_in*>(&endpoint.address)->sin_port);
    if (port == 0 || (family != AF_INET && family != AF_INET6))
        return kSockAddrNotAvail;
    Endpoint target = endpoint;
    Ipv4 v4{};
    // A family the caller did not give costs one getsockopt.
    if (socketFamily != AF_INET && socketFamily != AF_INET6)
        socketFamily = SocketFamily(fd);
    if (socketFamily == AF_INET6 && family == AF_INET) {
        // A dual-stack socket reaches IPv4 through the mapped address.
        EndpointIpv4(endpoint, &v4);
        target = Endpoint{};
        auto* sa = reinterpret_cast<sockaddr_in6*>(&target.address);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        sa->sin6_addr.s6_addr[10] = 0xff;
        sa->sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(sa->sin6_addr.s6_addr + 12, v4.data(), 4);
        target.length = sizeof(sockaddr_in6);
    } else if (socketFamily == AF_INET && family == AF_INET6) {
        // An IPv4 socket can reach only mapped IPv6 addresses; any other IPv6 endpoint fails
        // before connect is called.
        if (!EndpointIpv4(endpoint, &v4))
            return kSockAfNotSupported;
        target = EndpointFromIpv4(v4, port);
    }
    for (;;) {
        // On a non-blocking socket this usually fails with EINPROGRESS, which maps to
        // kSockWouldBlock.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.length) == 0)
            return kSockOk;
        if (errno == EINTR)
            continue;
        return MapErrno(errno);
    }
}

// If getsockopt itself fails, its own errno is mapped. Otherwise the value read is the connect's
// outcome, and 0 maps to kSockOk.
int32_t PendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return MapErrno(errno);
    return MapErrno(err);
}

bool IsConnected(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

long ReceiveSome(int fd, char* data, size_t size, int32_t* error) {
    for (;;) {
        ssize_t n = ::recv(fd, data, size, 0);
        // Zero means the peer closed, which is not an error, so it is returned with kSockOk.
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
        // MSG_NOSIGNAL makes a closed peer give EPIPE, mapped to kSockConnReset, instead of
        // raising SIGPIPE.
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

long SendSome(int fd, std::span<const std::string_view> pieces, int32_t* error) {
    constexpr size_t kMaxPieces = 8;
    std::array<iovec, kMaxPieces> vectors;
    // At most eight pieces go out in one call; the returned count covers only the pieces passed to
    // sendmsg.
    const size_t count = std::min(pieces.size(), kMaxPieces);
    for (size_t i = 0; i < count; ++i)
        vectors[i] = iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()};
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    for (;;) {
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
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

bool GetPeerEndpoint(int fd, Endpoint* endpoint) {
    Endpoint peer;
    peer.length = sizeof peer.address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.address), &peer.length) != 0)
        return false;
    if (peer.Family() != AF_INET && peer.Family() != AF_INET6)
        return false;
    *endpoint = peer;
    return true;
}

bool GetPeerAddress(int fd, Ipv4* address) {
    Endpoint peer;
    // Also false for a plain IPv6 peer, since only IPv4 and mapped addresses yield four bytes.
    return GetPeerEndpoint(fd, &peer) && EndpointIpv4(peer, address);
}

int32_t GetBoundPort(int fd) {
    Endpoint local;
    local.length = sizeof local.address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local.address), &local.length) != 0)
        return -1;
    // Returns -1 when the socket cannot be queried or has a family other than IPv4 or IPv6.
    if (local.Family() == AF_INET6)
        return ntohs(AsIpv6(local).sin6_port);
    if (local.Family() == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&local.address)->sin_port);
    return -1;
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
    // in_addr holds the bytes in network order, so the array reads a.b.c.d from left to right.
    std::memcpy(address->data(), &addr, 4);
    return true;
}

}  // namespace mavo::platform
