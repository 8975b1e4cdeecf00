// Thin non-blocking IPv4 TCP calls for the proxy's sockets. Errors come back in
// the Windows Sockets numbering the socket family reports to users, so one
// table of texts serves every platform.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mavo::platform {

// Windows Sockets error numbers the proxy meets.
enum SocketError : int32_t {
    kSockOk = 0,
    kSockFault = 10014,
    kSockInvalid = 10022,
    kSockTooManyFiles = 10024,
    kSockWouldBlock = 10035,
    kSockNotSocket = 10038,
    kSockDestAddrRequired = 10039,
    kSockAfNotSupported = 10047,
    kSockAddrInUse = 10048,
    kSockAddrNotAvail = 10049,
    kSockNetDown = 10050,
    kSockNetUnreachable = 10051,
    kSockConnAborted = 10053,
    kSockConnReset = 10054,
    kSockNoBuffers = 10055,
    kSockIsConnected = 10056,
    kSockNotConnected = 10057,
    kSockTimedOut = 10060,
    kSockConnRefused = 10061,
    kSockHostUnreachable = 10065,
    kSockHostNotFound = 11001,
};

using Ipv4 = std::array<uint8_t, 4>;

// An IPv4 or IPv6 address with its port.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    int Family() const { return address.ss_family; }
};

// A numeric IPv4 or IPv6 address ("::1" or "[::1]") with the port.
bool ParseNumericEndpoint(std::string_view host, int32_t port, Endpoint* endpoint);
Endpoint EndpointFromIpv4(const Ipv4& address, int32_t port);
// The IPv4 address of an IPv4 endpoint or of an IPv4-mapped IPv6 one
// (::ffff:a.b.c.d, as a dual-stack socket sees IPv4 peers).
bool EndpointIpv4(const Endpoint& endpoint, Ipv4* address);
bool IsIpv6Loopback(const Endpoint& endpoint);
// The address in its usual text form (inet_ntop), without the port.
std::string EndpointAddressText(const Endpoint& endpoint);

// errno value -> Windows Sockets number; unknown values map to kSockInvalid
// rather than to 0, so a failure is never read as success.
int32_t MapErrno(int err);

// A non-blocking, close-on-exec stream socket, or -1 (error in *error): IPv6
// taking IPv4 too (IPV6_V6ONLY off), or IPv4 where the host has no IPv6.
int OpenStreamSocket(int32_t* error);
// A non-blocking, close-on-exec stream socket of one family (AF_INET or
// AF_INET6) for an outgoing connect, or -1 (error in *error). Not bound and
// no options set: the connect picks the local address and port.
int OpenConnectSocket(int family, int32_t* error);
// Binds to `port` on every local interface, IPv4 and IPv6 alike for a
// dual-stack socket; SO_REUSEADDR when asked.
int32_t BindAnyAddress(int fd, int32_t port, bool reuseAddress);
// Listens with TCP_NODELAY set, which every accepted socket inherits.
int32_t ListenOn(int fd, int backlog);
// The next waiting client as a non-blocking socket, or -1 (error in *error;
// kSockWouldBlock when nobody waits). With `peer`, its address comes from
// the same call.
int AcceptClient(int listenFd, int32_t* error, Endpoint* peer = nullptr);
// Starts a connect: kSockOk when it completed at once, kSockWouldBlock when it
// is under way, any other number when it failed.
int32_t StartConnect(int fd, const Ipv4& address, int32_t port);
// The same for any endpoint; an IPv6 one on an IPv4-only socket fails with
// kSockAfNotSupported.
int32_t StartConnect(int fd, const Endpoint& endpoint);
// The same when the caller knows the socket's family (AF_INET or AF_INET6);
// any other value asks the kernel.
int32_t StartConnect(int fd, int socketFamily, const Endpoint& endpoint);
// Outcome of a connect that was under way (SO_ERROR), mapped.
int32_t PendingError(int fd);
// Whether a connect that was under way has finished (the socket has a peer).
bool IsConnected(int fd);
// Reads up to `size` bytes: >0 read, 0 the peer closed, -1 error (*error set,
// kSockWouldBlock when nothing is there yet).
long ReceiveSome(int fd, char* data, size_t size, int32_t* error);
// Writes what the kernel takes now, never raising SIGPIPE: bytes written, or
// -1 (*error set, kSockWouldBlock when the buffer is full).
long SendSome(int fd, std::string_view data, int32_t* error);
// The same for several pieces sent as one stream, in one call.
long SendSome(int fd, std::span<const std::string_view> pieces, int32_t* error);
void SetNoDelay(int fd);
// The peer's IPv4 address, also when it reached a dual-stack socket.
bool GetPeerAddress(int fd, Ipv4* address);
bool GetPeerEndpoint(int fd, Endpoint* endpoint);
// Local port the socket is bound to, or -1.
int32_t GetBoundPort(int fd);
void CloseFd(int fd);
// Whether the process can still open `needed` more descriptors under its soft
// RLIMIT_NOFILE. `newestFd` is a descriptor just opened: while it lies far
// below the limit the answer is yes without counting (counting lists
// /proc/self/fd, too costly for every accept of a busy server). The limit
// itself is asked again after a second, or at once when `newestFd` nears it.
bool HasFreeDescriptors(int newestFd, int needed);
// Raises the soft descriptor limit to the hard one: a session holds two
// descriptors, and the usual soft limit of 1024 would cap the proxy near 500.
void RaiseDescriptorLimit();
// A descriptor held back for the moment all others are in use, so a waiting
// client can still be taken off the queue and turned away.
int OpenSpareDescriptor();

// A dotted IPv4 text as four bytes; false for anything else.
bool ParseDottedAddress(std::string_view text, Ipv4* address);

}  // namespace mavo::platform
