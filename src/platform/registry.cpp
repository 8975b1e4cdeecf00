/*
 * Works out where the settings file lives from the environment, and maps a sub-key and a value
 * name onto a section and key of that INI file. LoadValue and SaveValue recompute the path on
 * every call and keep no state between calls.
 */
#include "platform/registry.h"

#include <cstdlib>
#include <optional>

#include "platform/ini_file.h"

namespace mavo::platform {
namespace {

std::string FromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string RegistryPath() {
    std::string path = FromEnvironment("MAVO_REGISTRY");
    if (!path.empty())
        return path;
    std::string base = FromEnvironment("XDG_CONFIG_HOME");
    // Relative values are invalid for this variable and are ignored.
    if (base.empty() || base.front() != '/') {
        const std::string home = FromEnvironment("HOME");
        if (home.empty())
            return std::string();
        // For example, HOME=/home/u with no absolute XDG_CONFIG_HOME gives
        // /home/u/.config/mavo/registry.ini.
        base = home + "/.config";
    }
    return base + "/mavo/registry.ini";
}

std::string RegistryKeyPath(std::string_view subKey) {
    std::string path(kRegistryBaseKey);
    if (!subKey.empty()) {
        path += '\\';
        path += subKey;
    }
    return path;
}

std::string LoadValue(std::string_view subKey, std::string_view name, std::string_view def) {
    std::optional<std::string> value =
        FindProfileValue(RegistryPath(), RegistryKeyPath(subKey), name);
    // A 1023-character value still leaves room for the terminating zero in the 1024-byte buffer,
    // so it is returned; 1024 characters or more return def instead.
    if (!value || value->size() >= kRegistryValueBuffer)
        return std::string(def);
    return std::move(*value);
}

bool SaveValue(std::string_view subKey, std::string_view name, std::string_view value) {
    return WriteProfileString(RegistryPath(), RegistryKeyPath(subKey), name, value,
                              ProfileWriteOptions{.createFolders = true});
}

}  // namespace mavo::platform
