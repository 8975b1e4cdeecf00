/*
 * Finds where a message ends: the offset just past its first line holding only a full stop.
 */
#include "session/end_line.h"

#include "util/text.h"

std::optional<size_t> FindAfterEndLine(std::string_view text) {
    constexpr std::string_view kEndLine = "\r\n.\r\n";
    const std::optional<size_t> at = FindWithin(kEndLine, text, text.size());
    if (!at)
        return std::nullopt;
    // The length covers the whole terminator, so a match at 10 gives 15.
    return *at + kEndLine.size();
}
