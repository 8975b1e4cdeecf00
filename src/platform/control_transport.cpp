/*
 * Puts control endpoints on Unix stream sockets in a per-user runtime folder, chosen from an
 * override set by UseControlRuntimeDir, else from environment variables. Bind readies the folder,
 * binds, and on a name clash probes with a throwaway connect to tell a live listener from a stale
 * socket file, removing only the latter. It records the bound file's device and inode so Close
 * unlinks only its own file. Clients use ConnectEndpoint; per-process names "name.<pid>.<n>" are
 * listed, parsed for their maker and removed once dead. Every socket is non-blocking and
 * close-on-exec, so WriteAllUntil polls for room until a deadline.
 */
#include "platform/control_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace mavo::platform {

// The descriptor held before the move is closed by Reset; the moved-from object is left at -1.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other)
        Reset(other.Release());
    return *this;
}

// Gives up ownership without closing; the caller must close the returned descriptor.
int UniqueFd::Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::Reset(int fd) {
    if (m_fd >= 0)
        close(m_fd);
    m_fd = fd;
}

namespace {

// Override shared by ControlRuntimeDir and UseControlRuntimeDir; empty means none is set.
std::mutex g_runtimeDirLock;
std::string g_strRuntimeDir;

// The uid keeps users apart inside a shared folder such as /tmp.
std::string UserFolderName() {
    return "mavo-" + std::to_string(getuid());
}

}  // namespace

// The lock covers only the override; the environment is read outside it. Example: no override, no
// MAVO_RUNTIME_DIR, XDG_RUNTIME_DIR unset, uid 1000 gives "/tmp/mavo-1000".
std::string ControlRuntimeDir() {
    {
        std::lock_guard<std::mutex> guard(g_runtimeDirLock);
        if (!g_strRuntimeDir.empty())
            return g_strRuntimeDir;
    }
    if (const char* dir = std::getenv("MAVO_RUNTIME_DIR"); dir && *dir)
        return dir;
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string root = (base && *base) ? base : "/tmp";
    return root + "/" + UserFolderName();
}

void UseControlRuntimeDir(std::string dir) {
    std::lock_guard<std::mutex> guard(g_runtimeDirLock);
    g_strRuntimeDir = std::move(dir);
}

// Example: uid 1000, XDG_RUNTIME_DIR=/run/user/1000, no override: the first entry and both
// /run/user entries are all "/run/user/1000/mavo-1000", so the result is that plus
// "/tmp/mavo-1000".
std::vector<std::string> CandidateRuntimeDirs() {
    std::vector<std::string> dirs{ControlRuntimeDir()};
    // A folder named outright is the only one.
    if (const char* dir = std::getenv("MAVO_RUNTIME_DIR"); dir && *dir)
        return dirs;
    auto add = [&](std::string dir) {
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
            dirs.push_back(std::move(dir));
    };
    if (const char* base = std::getenv("XDG_RUNTIME_DIR"); base && *base)
        add(std::string(base) + "/" + UserFolderName());
    add("/run/user/" + std::to_string(getuid()) + "/" + UserFolderName());
    add("/tmp/" + UserFolderName());
    return dirs;
}

// EEXIST is accepted because lstat then checks whatever is there. Bind reads errno after a false
// return to tell a failed call from a failed check.
bool EnsureRuntimeDir(const std::string& dir) {
    if (dir.empty())
        return false;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    // lstat: a symbolic link planted in a shared folder must not redirect us.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return false;
    // Example: mode 0755 masks to 055, non-zero, so the folder is narrowed to 0700.
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
        return false;
    return true;
}

namespace {

// The path must leave room for the terminating NUL, which the zeroed address supplies; sun_path is
// 108 bytes on Linux, so at most 107 characters fit.
bool FillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

UniqueFd NewSocket() {
    return UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// Whether some process answers on the endpoint file.
bool Answers(const sockaddr_un& address) {
    // The probe socket is closed on return; errno is read only when connect failed, and
    // ECONNREFUSED (a file nobody listens on) gives false.
    UniqueFd probe = NewSocket();
    if (!probe.Valid())
        return false;
    int r = connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A full backlog (EAGAIN) still means somebody is listening.
    return r == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

}  // namespace

std::string EndpointPath(std::string_view name) {
    std::string path = ControlRuntimeDir() + "/" + std::string(name);
    // An empty result makes FillAddress fail later.
    return path.size() < sizeof(sockaddr_un{}.sun_path) ? path : std::string();
}

ControlEndpoint::~ControlEndpoint() {
    Close();
}

ControlEndpoint::BindResult ControlEndpoint::Fail(std::string error) {
    m_strError = std::move(error);
    return BindResult::kFailed;
}

ControlEndpoint::BindResult ControlEndpoint::Bind(std::string_view name) {
    Close();
    m_strError.clear();
    // Cleared so OwnerPid reports only this attempt.
    m_nOwnerPid = 0;
    std::string dir = ControlRuntimeDir();
    m_strPath = dir + "/" + std::string(name);
    // Zeroed so a check that fails without a system call error (wrong owner, not a folder) gets
    // the "not a private folder" message.
    errno = 0;
    if (!EnsureRuntimeDir(dir)) {
        return Fail(errno != 0 && errno != EEXIST
                        ? "cannot use the folder " + dir + ": " + std::strerror(errno)
                        : "the folder " + dir + " is not a private folder of this user");
    }
    std::string path = EndpointPath(name);
    sockaddr_un address;
    // m_strPath is set even on failure, so Path() can name it.
    if (!FillAddress(path, address))
        return Fail("the path " + m_strPath + " is too long for a socket");
    UniqueFd fd = NewSocket();
    if (!fd.Valid())
        return Fail(std::strerror(errno));
    // EADDRINUSE means a file already has the name, live or left behind.
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EADDRINUSE)
            return Fail(std::strerror(errno));
        if (Answers(address)) {
            m_nOwnerPid = EndpointOwnerPid(path);
            return BindResult::kInUse;
        }
        // Left behind by a process that is gone; only a socket file is removed.
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            return Fail("something that is not a socket is in the way");
        unlink(path.c_str());
        // A clash now means another process bound between the unlink and this call.
        if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (errno != EADDRINUSE)
                return Fail(std::strerror(errno));
            m_nOwnerPid = EndpointOwnerPid(path);
            return BindResult::kInUse;
        }
    }
    struct stat st {};
    // stat gives the identity of the file just made; on failure that file is removed again.
    if (listen(fd.Get(), 16) != 0 || stat(path.c_str(), &st) != 0) {
        std::string error = std::strerror(errno);
        unlink(path.c_str());
        return Fail(error);
    }
    m_nDev = st.st_dev;
    m_nIno = st.st_ino;
    m_fd = std::move(fd);
    return BindResult::kBound;
}

// With nothing waiting, accept4 fails with EAGAIN and the result is invalid.
UniqueFd ControlEndpoint::Accept() {
    if (!m_fd.Valid())
        return UniqueFd();
    return UniqueFd(accept4(m_fd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

// Returns early with no socket, so a failed Bind keeps m_strPath for Path().
void ControlEndpoint::Close() {
    if (!m_fd.Valid())
        return;
    m_fd.Reset();
    // Another process may have replaced a file we no longer answered on.
    struct stat st {};
    if (lstat(m_strPath.c_str(), &st) == 0 && st.st_dev == m_nDev && st.st_ino == m_nIno)
        unlink(m_strPath.c_str());
    m_strPath.clear();
}

UniqueFd ConnectEndpoint(std::string_view name, int busyWaitMs) {
    sockaddr_un address;
    if (!FillAddress(EndpointPath(name), address))
        return UniqueFd();
    // With busyWaitMs 0 the deadline is already reached: one attempt only.
    const Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(busyWaitMs);
    for (;;) {
        // A fresh socket each round, since one whose connect failed is not reused.
        UniqueFd fd = NewSocket();
        if (!fd.Valid())
            return fd;
        // A Unix socket connects at once or not at all; EAGAIN is a full backlog.
        if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (errno != EAGAIN || MillisecondsLeft(deadline) == 0)
            return UniqueFd();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Example: name "ctl", pid 4242, n 3 gives "ctl.4242.3".
std::string EndpointName(std::string_view name, unsigned n) {
    return std::string(name) + "." + std::to_string(getpid()) + "." + std::to_string(n);
}

std::vector<std::string> ListEndpoints(std::string_view name) {
    std::vector<std::string> found;
    bool plain = false;
    DIR* dir = opendir(ControlRuntimeDir().c_str());
    if (!dir)
        return found;
    while (dirent* entry = readdir(dir)) {
        std::string_view file = entry->d_name;
        // A match needs a dot right after the name and at least one more character: "ctl.4242.3"
        // is kept, "ctl." and "ctlx" are not.
        if (file == name) {
            plain = true;
        } else if (file.size() > name.size() + 1 && file.substr(0, name.size()) == name &&
                   file[name.size()] == '.') {
            found.emplace_back(file);
        }
    }
    closedir(dir);
    // String order: "ctl.10.0" sorts before "ctl.9.0".
    std::sort(found.begin(), found.end());
    if (plain)
        found.insert(found.begin(), std::string(name));
    return found;
}

// Example: "ctl.4242.3" gives digits "4242"; "ctl" and "a.b" give 0. At most nine digits keeps
// stol and pid_t from overflowing.
pid_t EndpointMaker(std::string_view endpoint) {
    // name.<pid>.<n>: the pid is between the last two dots.
    size_t last = endpoint.rfind('.');
    if (last == std::string_view::npos || last == 0)
        return 0;
    size_t before = endpoint.rfind('.', last - 1);
    if (before == std::string_view::npos)
        return 0;
    std::string_view digits = endpoint.substr(before + 1, last - before - 1);
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return static_cast<pid_t>(std::stol(std::string(digits)));
}

bool RemoveDeadEndpoint(std::string_view endpoint) {
    pid_t maker = EndpointMaker(endpoint);
    // Only ESRCH proves the process gone; success or EPERM means it exists, so nothing is removed.
    if (maker <= 0 || (kill(maker, 0) == 0 || errno != ESRCH))
        return false;
    std::string path = EndpointPath(endpoint);
    sockaddr_un address;
    if (!FillAddress(path, address) || Answers(address))
        return false;
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && unlink(path.c_str()) == 0;
}

int64_t RuntimeDirStamp() {
    struct stat st {};
    if (stat(ControlRuntimeDir().c_str(), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

pid_t PeerPid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return 0;
    return credentials.pid;
}

// A full backlog fails connect on this non-blocking socket, giving 0 like no listener.
pid_t EndpointOwnerPid(const std::string& path) {
    sockaddr_un address;
    if (!FillAddress(path, address))
        return 0;
    UniqueFd probe = NewSocket();
    if (!probe.Valid() ||
        connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return 0;
    // The credentials the listener had when it called listen().
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(probe.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return 0;
    return credentials.pid;
}

bool EndpointFileExists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a socket counts.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// duration_cast truncates: 0.9 ms left gives 0, read as passed.
int MillisecondsLeft(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool WriteAllUntil(int fd, std::string_view bytes, Deadline deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // A send of 0 bytes or EAGAIN waits here; a poll that times out loops back to send, and
        // the next wait finds the deadline passed.
        int left = MillisecondsLeft(deadline);
        if (left == 0)
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, left) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

}  // namespace mavo::platform
