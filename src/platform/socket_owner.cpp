#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

namespace mavo::platform {
namespace {

// An address with its port, IPv4 ones (mapped ones too) as four bytes.
struct Address {
    int family = AF_UNSPEC;
    std::array<uint8_t, 16> bytes{};
    size_t size = 0;
    uint16_t port = 0;
    bool SameHost(const Address& other) const {
        return family == other.family && bytes == other.bytes;
    }
};

bool ToAddress(const Endpoint& endpoint, Address* address) {
    Ipv4 v4{};
    if (EndpointIpv4(endpoint, &v4)) {
        address->family = AF_INET;
        std::memcpy(address->bytes.data(), v4.data(), 4);
        address->size = 4;
    } else if (endpoint.Family() == AF_INET6) {
        address->family = AF_INET6;
        std::memcpy(address->bytes.data(),
                    reinterpret_cast<const sockaddr_in6*>(&endpoint.address)->sin6_addr.s6_addr,
                    16);
        address->size = 16;
    } else {
        return false;
    }
    // The port sits at the same place in both socket address forms.
    address->port = ntohs(reinterpret_cast<const sockaddr_in*>(&endpoint.address)->sin_port);
    return true;
}

// The states in which a socket still belongs to the process that made it: a
// socket in TIME_WAIT or a half-open request is the kernel's (reported as
// uid 0), and a listener is nobody's peer.
bool IsOwnedState(unsigned state) {
    switch (state) {
        case TCP_ESTABLISHED:
        case TCP_SYN_SENT:
        case TCP_FIN_WAIT1:
        case TCP_FIN_WAIT2:
        case TCP_CLOSE:
        case TCP_CLOSE_WAIT:
        case TCP_LAST_ACK:
        case TCP_CLOSING:
            return true;
        default:
            return false;
    }
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0)
            close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }

  private:
    int m_fd;
};

// How the tcp tables of /proc write an address: each 32-bit word as the
// number it is in memory, in hexadecimal; then the port.
std::string ProcText(const uint8_t* bytes, size_t size, uint16_t port) {
    std::string text;
    char word[16];
    for (size_t at = 0; at < size; at += 4) {
        uint32_t value = 0;
        std::memcpy(&value, bytes + at, 4);
        std::snprintf(word, sizeof word, "%08X", value);
        text += word;
    }
    std::snprintf(word, sizeof word, ":%04X", port);
    return text + word;
}

std::string ProcText(const Address& address) {
    return ProcText(address.bytes.data(), address.size, address.port);
}

// An IPv4 address as an IPv6 socket connected to it shows it (::ffff:a.b.c.d).
std::string MappedProcText(const Address& address) {
    std::array<uint8_t, 16> mapped{};
    mapped[10] = 0xFF;
    mapped[11] = 0xFF;
    std::memcpy(mapped.data() + 12, address.bytes.data(), 4);
    return ProcText(mapped.data(), mapped.size(), address.port);
}

// The owner from one table: lines of "sl local remote st queues timer
// retransmits uid ...".
std::optional<uid_t> OwnerInTable(const std::string& path, const std::string& local,
                                  const std::string& remote) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::array<std::string_view, 8> fields;
        std::string_view rest(line);
        size_t count = 0;
        while (count < fields.size()) {
            const size_t start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos)
                break;
            rest.remove_prefix(start);
            const size_t end = std::min(rest.find(' '), rest.size());
            fields[count++] = rest.substr(0, end);
            rest.remove_prefix(end);
        }
        if (count < fields.size() || fields[1] != local || fields[2] != remote)
            continue;
        unsigned state = 0;
        unsigned long uid = 0;
        if (std::sscanf(std::string(fields[3]).c_str(), "%x", &state) != 1 ||
            std::sscanf(std::string(fields[7]).c_str(), "%lu", &uid) != 1 || !IsOwnedState(state))
            return std::nullopt;
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

}  // namespace

bool IsLoopback(const Endpoint& endpoint) {
    Ipv4 v4{};
    if (EndpointIpv4(endpoint, &v4))
        return v4[0] == 127;
    return IsIpv6Loopback(endpoint);
}

bool GetLocalEndpoint(int fd, Endpoint* endpoint) {
    *endpoint = Endpoint{};
    endpoint->length = sizeof endpoint->address;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&endpoint->address), &endpoint->length) ==
           0;
}

std::optional<uid_t> FindSocketOwnerByDiag(const Endpoint& local, const Endpoint& remote) {
    Address own, peer;
    if (!ToAddress(local, &own) || !ToAddress(remote, &peer) || own.family != peer.family)
        return std::nullopt;
    Descriptor link(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (link.Get() < 0)
        return std::nullopt;
    // One socket, named by its four-tuple: no dump of the whole table.
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    constexpr uint32_t kSequence = 1;
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = kSequence;
    request.body.sdiag_family = static_cast<uint8_t>(own.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(own.port);
    request.body.id.idiag_dport = htons(peer.port);
    std::memcpy(request.body.id.idiag_src, own.bytes.data(), own.size);
    std::memcpy(request.body.id.idiag_dst, peer.bytes.data(), peer.size);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(link.Get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request))
        return std::nullopt;
    // The answer is queued before the send returns; the bound only guards
    // against a kernel that does otherwise.
    pollfd ready{link.Get(), POLLIN, 0};
    int polled = 0;
    do {
        polled = ::poll(&ready, 1, 100);
    } while (polled < 0 && errno == EINTR);
    if (polled != 1)
        return std::nullopt;
    alignas(nlmsghdr) char reply[8192];
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    ssize_t got = ::recvfrom(link.Get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLength);
    // Only the kernel speaks for the kernel.
    if (got <= 0 || from.nl_pid != 0)
        return std::nullopt;
    size_t left = static_cast<size_t>(got);
    for (const char* at = reply; left >= sizeof(nlmsghdr);) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(at);
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > left)
            return std::nullopt;
        if (header->nlmsg_seq == kSequence) {
            // An error (no such socket, or no TCP diagnostics) or the end.
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (!IsOwnedState(found->idiag_state) || ntohs(found->id.idiag_sport) != own.port ||
                ntohs(found->id.idiag_dport) != peer.port)
                return std::nullopt;
            return static_cast<uid_t>(found->idiag_uid);
        }
        const size_t step = NLMSG_ALIGN(header->nlmsg_len);
        if (step >= left)
            break;
        at += step;
        left -= step;
    }
    return std::nullopt;
}

std::optional<uid_t> FindSocketOwnerInProc(const Endpoint& local, const Endpoint& remote,
                                           const std::string& procNet) {
    Address own, peer;
    if (!ToAddress(local, &own) || !ToAddress(remote, &peer) || own.family != peer.family)
        return std::nullopt;
    if (own.family == AF_INET6)
        return OwnerInTable(procNet + "/tcp6", ProcText(own), ProcText(peer));
    // An IPv4 connection: from an IPv4 socket, or from an IPv6 one.
    if (std::optional<uid_t> owner = OwnerInTable(procNet + "/tcp", ProcText(own), ProcText(peer)))
        return owner;
    return OwnerInTable(procNet + "/tcp6", MappedProcText(own), MappedProcText(peer));
}

PeerOnThisHost FindPeerOnThisHost(int fd, const Endpoint& peer) {
    PeerOnThisHost result;
    Endpoint local;
    Address own, other;
    const bool known = GetLocalEndpoint(fd, &local) && ToAddress(local, &own);
    result.local = IsLoopback(peer) || (known && ToAddress(peer, &other) && other.SameHost(own));
    if (!result.local || !known)
        return result;
    // The peer's socket has the two ends the other way round.
    result.owner = FindSocketOwnerByDiag(peer, local);
    // Not found: the client's socket is gone already, or this kernel has no
    // TCP diagnostics. The server's own end, which is there, tells which; the
    // tables are read only in the second case, as reading them on a busy
    // machine takes long.
    if (!result.owner && !FindSocketOwnerByDiag(local, peer))
        result.owner = FindSocketOwnerInProc(peer, local);
    return result;
}

}  // namespace mavo::platform
