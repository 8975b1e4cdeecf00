// A message box for a console run: the text goes to standard error; a yes/no
// question is asked on the controlling terminal, and without one it is
// answered no, so a run without a person never waits.
#pragma once

#include <cstdint>
#include <string_view>

namespace mavo::platform {

// style: 0 OK, 4 Yes/No (other bits ignored). Returns 1 (OK), 6 (Yes) or 7 (No).
int ShowMessageBox(std::string_view caption, std::string_view text, uint32_t style);

// The same on given descriptors: the text to errFd, the question to ttyOut and
// the answer read from ttyIn (-1: no terminal). For tests.
int ShowMessageBoxOn(std::string_view caption, std::string_view text, uint32_t style, int errFd,
                     int ttyIn, int ttyOut);

}  // namespace mavo::platform
