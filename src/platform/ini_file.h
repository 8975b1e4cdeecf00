// Profile files: INI files read and written one key (or one batch of keys of a
// section) at a time, safe against a second process writing the same file.
// Reads come from a parsed copy that is re-read whenever the file changes;
// writes take the file's lock, re-read, change and replace the file whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavo::platform {

// Values read through ReadProfileString are cut to this many bytes.
inline constexpr size_t kProfileValueMax = 1023;

using ProfileEntries = std::vector<std::pair<std::string, std::string>>;

struct ProfileWriteOptions {
    // Create missing folders above the file (the registry file wants this; a
    // profile's folder must exist).
    bool createFolders = false;
};

// The whole stored value, or none when the file, section or key is missing.
// An empty path reads as missing.
std::optional<std::string> FindProfileValue(const std::string& path, std::string_view section,
                                            std::string_view key);
// The value cut to kProfileValueMax bytes, or `def` when missing.
std::string ReadProfileString(const std::string& path, std::string_view section,
                              std::string_view key, std::string_view def);
// Several keys of one section from a single look at the file; missing keys
// give none.
std::vector<std::optional<std::string>> ReadProfileValues(const std::string& path,
                                                          std::string_view section,
                                                          const std::vector<std::string>& keys);

// Deletes the key, then appends it with `value` at the end of its section,
// creating the file (mode 0600) and section when missing. False for an empty
// path, a name that cannot be stored, or a failed file operation.
bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value, ProfileWriteOptions options = {});
// The same for several keys of one section, in order, in one rewrite.
bool WriteProfileStrings(const std::string& path, std::string_view section,
                         const ProfileEntries& entries, ProfileWriteOptions options = {});
// True when the key is gone afterwards (also when it was not there).
bool DeleteProfileKey(const std::string& path, std::string_view section, std::string_view key);

// Holds the write lock of a profile across several reads and writes, so that a
// read-modify-write spanning them is atomic against other processes. Writes of
// this thread to the same file reuse the lock; other threads of the process
// wait for it. Nests.
class ProfileUpdateLock {
  public:
    explicit ProfileUpdateLock(std::string path);
    ~ProfileUpdateLock();
    ProfileUpdateLock(const ProfileUpdateLock&) = delete;
    ProfileUpdateLock& operator=(const ProfileUpdateLock&) = delete;
    bool Locked() const { return m_bLocked; }

  private:
    std::string m_strPath;
    bool m_bLocked = false;
};

// Forgets the parsed copies (for tests that measure re-reading).
void ClearProfileCache();

}  // namespace mavo::platform
