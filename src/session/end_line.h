// The line holding only a full stop that ends a POP3 or SMTP message.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Just past the first "\r\n.\r\n" within `text`, or nothing. Every message
// block of a session is searched for it, so it is found by the marker search
// that does not stop at each line end nor at each full stop (prose has one
// or more on most lines).
std::optional<size_t> FindAfterEndLine(std::string_view text);
