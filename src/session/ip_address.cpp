/*
 * Holds an IPv4 address as four bytes in dotted order. It is read from text the way "%d.%d.%d.%d"
 * reads it, masked and compared byte by byte, or taken from the host name's own addresses through
 * getaddrinfo.
 */
#include "session/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace {

// One "%d" conversion: optional leading white space, optional sign, at least
// one digit. Overflow wraps like the C library's conversion in practice; only
// the low 8 bits are kept anyway.
std::optional<int> ScanInt(std::string_view text, size_t& pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' ||
                                 text[pos] == '\r' || text[pos] == '\v' || text[pos] == '\f')) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9')
        return std::nullopt;
    uint32_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10u + static_cast<uint32_t>(text[pos] - '0');
        ++pos;
    }
    // Unsigned negation followed by the mask: "-1" gives 0xFFFFFFFF and so 255, and "300" gives
    // 44.
    if (negative)
        value = 0u - value;
    return static_cast<int>(value & 0xFFu);
}

}  // namespace

// Looks the host name up again on every default construction.
CIpAddress::CIpAddress() : CIpAddress(GetLocalAddress(0)) {}

CIpAddress::CIpAddress(int a, int b, int c, int d)
    : m_addr{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
             static_cast<uint8_t>(d)} {}

CIpAddress::CIpAddress(std::string_view text) {
    // The text ends at its first zero byte, as a C string would.
    text = text.substr(0, text.find('\0'));
    std::array<uint8_t, 4> bytes{};
    size_t pos = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return;
            ++pos;
        }
        std::optional<int> number = ScanInt(text, pos);
        if (!number)
            return;
        bytes[i] = static_cast<uint8_t>(*number);
    }
    m_addr = bytes;
}

std::string CIpAddress::ToString() const {
    std::string text;
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0)
            text += '.';
        // uint8_t promotes to int here, so each byte prints as decimal digits and not as a
        // character.
        text += std::to_string(m_addr[i]);
    }
    return text;
}

CIpAddress CIpAddress::Mask(const CIpAddress& mask) const {
    CIpAddress result(*this);
    for (size_t i = 0; i < 4; ++i)
        result.m_addr[i] &= mask.m_addr[i];
    return result;
}

bool CIpAddress::IsSameNetwork(const CIpAddress& other, const CIpAddress& mask) const {
    return Mask(mask) == other.Mask(mask);
}

CIpAddress GetLocalAddress(int index) {
    CIpAddress result(0, 0, 0, 0);
    if (index < 0)
        return result;
    char name[128] = {};
    // The buffer is zeroed and one byte less than its size is passed, so its last byte stays zero.
    if (gethostname(name, sizeof name - 1) != 0)
        return result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr)
        return result;
    int i = 0;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // The index counts only IPv4 entries with a full sockaddr_in. s_addr is in network order,
        // so its bytes are already in dotted order.
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in))
            continue;
        if (i++ == index) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr);
            result = CIpAddress(b[0], b[1], b[2], b[3]);
            break;
        }
    }
    freeaddrinfo(list);
    return result;
}
