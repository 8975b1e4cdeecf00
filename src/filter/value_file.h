// The files filters read values from and write their logs to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Most bytes read from a value file per draw.
inline constexpr size_t kValueChunk = 1023;

// One CR LF-terminated line of the file chosen with rand(); files of 1024
// bytes or more are read at a random offset, at most kValueChunk bytes. The
// empty text when the file cannot be read.
std::string RandomLineOf(const std::string& path);

// Appends `text` and a line feed with one write() to a file opened for
// appending, created with mode 0600 when missing. False when the file could
// not be opened or the line not written.
bool AppendLine(const std::string& path, std::string_view text);
