// Who is at the other end of a TCP connection that stays on this machine: the
// user owning the peer's socket, asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG), or read from /proc/net/tcp and tcp6 where those cannot
// be had. Neither way waits on anything but the kernel.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/socket.h"

namespace mavo::platform {

// 127.0.0.0/8, ::1, and IPv4 loopback mapped into IPv6.
bool IsLoopback(const Endpoint& endpoint);

// The socket's own address (getsockname).
bool GetLocalEndpoint(int fd, Endpoint* endpoint);

// The user owning the TCP socket of this network namespace whose own address
// is `local` and whose peer is `remote`; none when there is no such socket
// (a socket in TIME_WAIT belongs to nobody any more, a listener is no peer)
// or the way is not to be had. The tables in `procNet` are long on a busy
// machine: a read of them can take a good part of a second.
std::optional<uid_t> FindSocketOwnerByDiag(const Endpoint& local, const Endpoint& remote);
std::optional<uid_t> FindSocketOwnerInProc(const Endpoint& local, const Endpoint& remote,
                                           const std::string& procNet = "/proc/net");

// The peer of a connection accepted on `fd` from `peer`, as far as this
// machine knows it.
struct PeerOnThisHost {
    // The peer is on this machine: a loopback address, or the address the
    // connection came to (a connection to one of the machine's own
    // addresses comes from that address).
    bool local = false;
    // Its owner, for a local peer whose socket was found.
    std::optional<uid_t> owner;
};
PeerOnThisHost FindPeerOnThisHost(int fd, const Endpoint& peer);

}  // namespace mavo::platform
