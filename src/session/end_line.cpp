#include "session/end_line.h"

#include <cstring>

std::optional<size_t> FindAfterEndLine(std::string_view text) {
    constexpr size_t kBefore = 2;  // "\r\n" before the full stop
    constexpr size_t kAfter = 2;   // and after it
    if (text.size() < kBefore + 1 + kAfter)
        return std::nullopt;
    const char* const begin = text.data();
    const char* at = begin + kBefore;
    // One past the last place a full stop with its line end after it fits.
    const char* const stop = begin + text.size() - kAfter;
    while (at < stop) {
        at = static_cast<const char*>(std::memchr(at, '.', static_cast<size_t>(stop - at)));
        if (at == nullptr)
            return std::nullopt;
        if (at[-2] == '\r' && at[-1] == '\n' && at[1] == '\r' && at[2] == '\n')
            return static_cast<size_t>(at - begin) + 1 + kAfter;
        ++at;
    }
    return std::nullopt;
}
