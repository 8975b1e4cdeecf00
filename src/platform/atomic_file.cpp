#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace mavo::platform {
namespace {

int64_t ToNs(const struct timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

FileStamp StampOf(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, st.st_size, ToNs(st.st_mtim), ToNs(st.st_ctim)};
}

// The file a symbolic link points to, so a rewrite replaces the target rather
// than the link.
std::string ResolveTarget(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    std::string target(resolved);
    free(resolved);
    return target;
}

class FdCloser {
  public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    ~FdCloser() {
        if (m_fd >= 0)
            close(m_fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    // Closes now, reporting the result (a write error may surface only here).
    bool Close() {
        const int fd = m_fd;
        m_fd = -1;
        return close(fd) == 0;
    }

  private:
    int m_fd;
};

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<FileStamp> StatFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return StampOf(st);
}

ReadStatus ReadWholeFile(const std::string& path, std::string& contents, FileStamp* stamp) {
    contents.clear();
    // Only regular files are opened: opening a FIFO waits for a writer, and a
    // device may do anything. The open itself never waits, for a path that
    // was swapped meanwhile; the descriptor is checked again below.
    struct stat named {};
    if (stat(path.c_str(), &named) != 0)
        return errno == ENOENT ? ReadStatus::kMissing : ReadStatus::kError;
    if (!S_ISREG(named.st_mode))
        return ReadStatus::kError;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? ReadStatus::kMissing : ReadStatus::kError;
    FdCloser closer(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxSettingsFileSize) {
        return ReadStatus::kError;
    }
    if (stamp != nullptr)
        *stamp = StampOf(st);
    // The size is only a hint: read to the end, but never past the limit.
    contents.resize(static_cast<size_t>(st.st_size) + 1);
    size_t used = 0;
    for (;;) {
        if (used == contents.size()) {
            if (contents.size() > kMaxSettingsFileSize)
                return ReadStatus::kError;
            contents.resize(std::min(contents.size() * 2, kMaxSettingsFileSize + 1));
        }
        const ssize_t n = read(fd, contents.data() + used, contents.size() - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            contents.clear();
            return ReadStatus::kError;
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    contents.resize(used);
    return ReadStatus::kOk;
}

bool ReplaceFile(const std::string& path, std::string_view contents, mode_t newMode) {
    if (path.empty())
        return false;
    const std::string target = ResolveTarget(path);
    mode_t mode = newMode;
    struct stat st {};
    if (stat(target.c_str(), &st) == 0)
        mode = st.st_mode & 07777;

    std::string temp = target + ".tmpXXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    FdCloser closer(fd);
    const bool written = fchmod(fd, mode) == 0 && WriteAll(fd, contents);
    if (!closer.Close() || !written || rename(temp.c_str(), target.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

FileLock::FileLock(const std::string& path) {
    if (path.empty())
        return;
    const std::string lockPath = ResolveTarget(path) + ".lock";
    // A FIFO or device put in its place must not hold the open.
    m_fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (m_fd < 0)
        return;
    while (flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(m_fd);
            m_fd = -1;
            return;
        }
    }
}

FileLock::~FileLock() {
    if (m_fd >= 0)
        close(m_fd);  // closing releases the lock
}

bool MakeParentFolders(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    const std::string folder = path.substr(0, slash);
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (!MakeParentFolders(folder))
        return false;
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace mavo::platform
