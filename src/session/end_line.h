// The line holding only a full stop that ends a POP3 or SMTP message.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Just past the first "\r\n.\r\n" within `text`, or nothing. The same answer
// as a plain substring search, found by hopping from one full stop to the
// next: every message block of a session is searched, and mail text has far
// fewer full stops than line ends (base64 has none at all).
std::optional<size_t> FindAfterEndLine(std::string_view text);
