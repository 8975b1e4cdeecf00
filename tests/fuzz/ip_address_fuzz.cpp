// Dotted address text from the profile: any bytes parse to some address, and
// the printed form parses back to the same address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CIpAddress address(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string text = address.ToString();
    if (text.size() < 7 || text.size() > 15)
        __builtin_trap();
    if (!(CIpAddress(text) == address))
        __builtin_trap();
    CIpAddress mask(255, 255, 0, 0);
    if (!address.IsSameNetwork(address.Mask(mask), mask))
        __builtin_trap();
    return 0;
}
