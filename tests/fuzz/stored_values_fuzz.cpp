// Stored list items (filters, servers, auto-select entries) from a damaged or
// hostile profile: anything loads or makes nothing, and what loads writes back
// in a form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/auto_select.h"
#include "filter/filter.h"
#include "net/server_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view value(reinterpret_cast<const char*>(data), size);

    if (auto filter = ParseFilter(value)) {
        std::string stored = FormatFilter(*filter);
        auto again = ParseFilter(stored);
        if (!again || FormatFilter(*again) != stored)
            __builtin_trap();
    }
    if (auto server = ParseServerEntry(value)) {
        std::string stored = FormatServerEntry(*server);
        auto again = ParseServerEntry(stored);
        if (!again || FormatServerEntry(*again) != stored)
            __builtin_trap();
    }
    if (auto entry = ParseAutoSelectEntry(value)) {
        std::string stored = FormatAutoSelectEntry(*entry);
        auto again = ParseAutoSelectEntry(stored);
        if (!again || FormatAutoSelectEntry(*again) != stored)
            __builtin_trap();
    }
    return 0;
}
