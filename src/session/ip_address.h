// An IPv4 address held as four bytes in dotted order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class CIpAddress {
  public:
    // The machine's first address (GetLocalAddress(0)).
    CIpAddress();
    // Low 8 bits of each number.
    CIpAddress(int a, int b, int c, int d);
    // Read as "%d.%d.%d.%d" reads it; fewer than four numbers give 0.0.0.0.
    explicit CIpAddress(std::string_view text);
    virtual ~CIpAddress() = default;
    CIpAddress(const CIpAddress&) = default;
    CIpAddress& operator=(const CIpAddress&) = default;

    std::string ToString() const;
    bool operator==(const CIpAddress& other) const { return m_addr == other.m_addr; }
    CIpAddress Mask(const CIpAddress& mask) const;
    bool IsSameNetwork(const CIpAddress& other, const CIpAddress& mask) const;

    const std::array<uint8_t, 4>& Bytes() const { return m_addr; }

  private:
    std::array<uint8_t, 4> m_addr{};
};

// The host name's IPv4 addresses, looked up anew on every call; 0.0.0.0 on any
// failure or when there is no address at that index.
CIpAddress GetLocalAddress(int index);
