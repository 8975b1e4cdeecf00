// The per-machine root settings: a small INI file whose sections are key
// paths below "SOFTWARE\Quillon\Mavo". Its location is $MAVO_REGISTRY, or
// ${XDG_CONFIG_HOME:-$HOME/.config}/mavo/registry.ini.
#pragma once

#include <string>
#include <string_view>

namespace mavo::platform {

inline constexpr std::string_view kRegistryBaseKey = "SOFTWARE\\Quillon\\Mavo";
// A value must fit a buffer of this many bytes with its terminating zero.
inline constexpr size_t kRegistryValueBuffer = 1024;

// Path of the registry file, taken from the environment on every call.
std::string RegistryPath();
// The key path for a sub-key: the base, then "\" and the sub-key when not empty.
std::string RegistryKeyPath(std::string_view subKey);

// The stored text, or `def` when the file, key or value is missing or the value
// does not fit the buffer.
std::string LoadValue(std::string_view subKey, std::string_view name, std::string_view def);
// Stores the text, creating the file (mode 0600) and its folder when missing.
bool SaveValue(std::string_view subKey, std::string_view name, std::string_view value);

}  // namespace mavo::platform
