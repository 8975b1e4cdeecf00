#include "filter/value_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr std::string_view kLineEnd = "\r\n";
// The draws are scaled as for a generator of 0..32767, whatever RAND_MAX is.
constexpr int kRandomRange = 32767;
// Files this large are read at a random offset instead of from the start.
constexpr int64_t kLargeFile = 1024;

int Draw() {
    return std::rand() & kRandomRange;
}

// r * n / 32767, with the single-precision reciprocal the stored files were
// tuned to, kept within 0..n.
int64_t Scale(int r, int64_t n) {
    constexpr float kReciprocal = 1.0f / 32767.0f;
    double scaled = static_cast<double>(r) * static_cast<double>(n) * kReciprocal;
    if (scaled <= 0)
        return 0;
    if (scaled >= static_cast<double>(n))
        return n;
    return static_cast<int64_t>(scaled);
}

class CFile {
  public:
    explicit CFile(int fd) : m_fd(fd) {}
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    ~CFile() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int Get() const { return m_fd; }

  private:
    int m_fd;
};

bool UsablePath(const std::string& path) {
    return !path.empty() && path.find('\0') == std::string::npos;
}

// Up to `length` bytes from `offset`, stopping early at the end of the file.
std::string ReadAt(int fd, int64_t offset, size_t length) {
    std::string chunk(length, '\0');
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, chunk.data() + got, length - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    chunk.resize(got);
    return chunk;
}

}  // namespace

std::string RandomLineOf(const std::string& path) {
    if (!UsablePath(path))
        return {};
    CFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.Get() < 0)
        return {};
    struct stat info {};
    // Only regular files: a FIFO or device could block or never end.
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    const int64_t size = info.st_size;
    const bool large = size >= kLargeFile;
    const int64_t offset = large ? Scale(Draw(), size) : 0;
    const size_t length = static_cast<size_t>(std::min<int64_t>(kValueChunk, size - offset));
    std::string chunk = ReadAt(file.Get(), offset, length);
    // Values go into header lines, which must not carry zero bytes.
    chunk.resize(std::min(chunk.size(), chunk.find('\0')));
    std::string_view view(chunk);

    if (large) {
        // The chunk most likely starts inside a line.
        size_t firstEnd = view.find(kLineEnd);
        if (firstEnd == std::string_view::npos)
            return {};
        view.remove_prefix(firstEnd + kLineEnd.size());
    }

    int64_t lines = 0;
    for (size_t at = view.find(kLineEnd, 1); at != std::string_view::npos;
         at = view.find(kLineEnd, at + kLineEnd.size())) {
        ++lines;
    }
    int64_t pick = 0;
    if (lines > 1) {
        pick = Scale(Draw(), lines);
        if (pick >= lines)
            pick = lines - 1;
    }
    for (int64_t i = 0; i < pick; ++i) {
        view.remove_prefix(view.find(kLineEnd) + kLineEnd.size());
    }
    return std::string(view.substr(0, view.find(kLineEnd)));
}

bool AppendLine(const std::string& path, std::string_view text) {
    if (!UsablePath(path))
        return false;
    CFile file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (file.Get() < 0)
        return false;
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    // One write per line: with O_APPEND the kernel places it whole at the end,
    // so lines from two writers never mix. A short write is finished off
    // rather than leaving half a line.
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(file.Get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
