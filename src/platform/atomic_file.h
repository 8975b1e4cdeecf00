// Whole-file reads and crash-safe replacement: a file is rewritten by writing a
// temporary file in the same folder and renaming it over the old one, so an
// interrupted write leaves either the old or the new contents, never a mix.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mavo::platform {

// Larger files are refused rather than read into memory.
inline constexpr size_t kMaxSettingsFileSize = 64u * 1024u * 1024u;

// Identity of one version of a file; a rewrite changes at least one field.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// Stamp of the file at `path`; none when it does not exist or is unreadable.
std::optional<FileStamp> StatFile(const std::string& path);

enum class ReadStatus { kOk, kMissing, kError };
// Reads a whole file of at most kMaxSettingsFileSize bytes. `stamp` receives the
// identity of the version that was read. Anything but a regular file (a FIFO,
// a folder, a device) is an error, found without waiting.
ReadStatus ReadWholeFile(const std::string& path, std::string& contents,
                         FileStamp* stamp = nullptr);

// Replaces `path` with `contents` atomically. An existing file keeps its
// permission bits; a new one is made with `newMode`. Folders are not created.
bool ReplaceFile(const std::string& path, std::string_view contents, mode_t newMode = 0600);

// An exclusive advisory lock (flock) on "<path>.lock", held for the object's
// life. A separate lock file, because the rename in ReplaceFile swaps the inode
// of the data file itself.
class FileLock {
  public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Locked() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};

// Makes the folder holding `path` and its missing parents (mode 0700).
bool MakeParentFolders(const std::string& path);

}  // namespace mavo::platform
