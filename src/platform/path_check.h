// Checks on files named in settings.
#pragma once

#include <optional>
#include <string>

namespace mavo::platform {

// Why a settings file cannot be used, as a sentence naming the path ("PATH is
// a FIFO, not a regular file"); none for an empty path, for one that names
// nothing yet (the first write creates it) and for a regular file this process
// can read. Never waits: a FIFO or a device is refused without being read, and
// the check's own open cannot block.
std::optional<std::string> SettingsFileProblem(const std::string& path);

}  // namespace mavo::platform
