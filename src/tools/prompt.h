// Asking the user at the terminal, never on the command line: passwords
// without echo, and yes/no questions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Reads one line from /dev/tty with echo off; nullopt when there is no
// terminal or the read failed.
std::optional<std::string> PromptSecret(std::string_view question);

// Asks on /dev/tty until the answer starts with y or n; nullopt without a
// terminal or at end of input.
std::optional<bool> PromptYesNo(std::string_view question);

// The first line of a file, without its line end; a usage error when the file
// cannot be read.
std::string ReadFirstLine(const std::string& path);
