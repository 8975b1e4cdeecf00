// Checks on files named in settings.
#pragma once

#include <string>

namespace mavo::platform {

// True for an empty path or one that names nothing yet (it is created on the
// first write); otherwise the path must be a regular file this process can read.
bool ReadableOrAbsent(const std::string& path);

}  // namespace mavo::platform
