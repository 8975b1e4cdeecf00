// What one filter does to a message's headers or to a client command line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "filter/filter.h"

class CHeaderField;

// Whether a header name matches the filter's pattern: equality, or with
// FF_SUBSTRING containment under the start/end anchors; FF_IGNORE_CASE lowers
// the name first (the pattern was lowered when read).
bool MatchName(std::string_view name, const CHeaderFilter& filter);

// One walk of a kind 1, 2, 6 or 7 filter over the headers: set the value,
// delete, rename to the value, or keep. Handled headers are skipped; headers
// made during the walk are not visited.
void ApplyHeaderRule(CMailMessage& message, const CHeaderFilter& filter, std::string_view value);

// Replaces the bytes between the command word (with the one byte after it)
// and the next CR LF by the filter's value. False, and `block` unchanged, when
// there is no command word, no line end, no argument byte to keep, or the
// result would not fit in `capacity` bytes.
bool ReplaceArgument(std::string& block, size_t capacity, const CHeaderFilter& filter);

// Appends the value as one line to the filter's log file when it has FF_LOG
// and a log file; false when nothing was written.
bool AppendLog(const CHeaderFilter& filter, std::string_view value);
