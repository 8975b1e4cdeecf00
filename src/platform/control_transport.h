// Local endpoints of the control channel: each control window is a Unix stream
// socket in a private runtime folder, named by its window class. Finding a
// window is connecting to its endpoint.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mavo::platform {

// Owns one file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release();
    void Reset(int fd = -1);

  private:
    int m_fd = -1;
};

// The folder set by UseControlRuntimeDir, else $MAVO_RUNTIME_DIR, else
// ${XDG_RUNTIME_DIR:-/tmp}/mavo-<uid>.
std::string ControlRuntimeDir();
// Makes every later endpoint of this process live in `dir` (empty: back to the
// environment's choice); a control client uses it once it has found where the
// server's endpoint is.
void UseControlRuntimeDir(std::string dir);
// The folders a server may have chosen, the environment's first, without
// repeats: ${XDG_RUNTIME_DIR}/mavo-<uid>, /run/user/<uid>/mavo-<uid>,
// /tmp/mavo-<uid>; only $MAVO_RUNTIME_DIR when that is set.
std::vector<std::string> CandidateRuntimeDirs();
// The process listening on the endpoint file at `path`, or 0 when none answers.
pid_t EndpointOwnerPid(const std::string& path);
// Creates the folder (mode 0700) when missing; refuses one that is not a real
// folder owned by this user, and closes one that others can enter.
bool EnsureRuntimeDir(const std::string& dir);
// Full path of a named endpoint; empty when it would not fit a socket address.
std::string EndpointPath(std::string_view name);

// Several processes may each keep an endpoint of one kind: the plain `name`
// and any number of "name.<pid>.<n>", each made by process <pid>.
// EndpointName(name, n) is this process's n-th such name.
std::string EndpointName(std::string_view name, unsigned n);
// The endpoints of that kind now in the runtime folder: the plain name first,
// then the others in name order.
std::vector<std::string> ListEndpoints(std::string_view name);
// The process that made the endpoint "name.<pid>.<n>"; 0 for any other name.
pid_t EndpointMaker(std::string_view endpoint);
// Removes the endpoint file "name.<pid>.<n>" when nobody listens on it and
// process <pid> is gone (a crashed client's leftover); false otherwise.
bool RemoveDeadEndpoint(std::string_view endpoint);
// Modification time of the runtime folder in nanoseconds since the epoch (0
// when it cannot be read): making or removing an endpoint changes it.
int64_t RuntimeDirStamp();
// The process at the other end of a connected Unix socket (0 when unknown).
pid_t PeerPid(int fd);

// The listening side of one endpoint.
class ControlEndpoint {
  public:
    enum class BindResult { kBound, kInUse, kFailed };

    ControlEndpoint() = default;
    ~ControlEndpoint();
    ControlEndpoint(const ControlEndpoint&) = delete;
    ControlEndpoint& operator=(const ControlEndpoint&) = delete;

    // Binds and listens (non-blocking). An endpoint file whose owner is gone is
    // replaced; one that still answers is left alone (kInUse).
    BindResult Bind(std::string_view name);
    int Fd() const { return m_fd.Get(); }
    // A waiting connection, non-blocking; invalid when none.
    UniqueFd Accept();
    // Closes and removes the endpoint file if it is still the one bound here.
    void Close();
    // After a failed Bind: the endpoint's path, and what went wrong (kFailed)
    // or which process holds it (kInUse).
    const std::string& Path() const { return m_strPath; }
    const std::string& Error() const { return m_strError; }
    pid_t OwnerPid() const { return m_nOwnerPid; }

  private:
    BindResult Fail(std::string error);

    UniqueFd m_fd;
    std::string m_strPath;
    std::string m_strError;
    pid_t m_nOwnerPid = 0;
    dev_t m_nDev = 0;
    ino_t m_nIno = 0;
};

// Connects to a named endpoint (non-blocking socket); invalid when nobody listens.
// An owner that is alive but has not yet taken the connections before this
// one (a full backlog) is tried again for up to `busyWaitMs`.
UniqueFd ConnectEndpoint(std::string_view name, int busyWaitMs = 0);
// Whether an endpoint file is at `path` (EndpointPath): one stat, where finding
// out by connecting takes a socket, a connect and a close. Without it nobody
// can listen there.
bool EndpointFileExists(const std::string& path);

using Deadline = std::chrono::steady_clock::time_point;

// Writes all bytes to a non-blocking socket, waiting for room until the deadline.
bool WriteAllUntil(int fd, std::string_view bytes, Deadline deadline);
// Milliseconds left until the deadline (0 when passed), for poll().
int MillisecondsLeft(Deadline deadline);

}  // namespace mavo::platform
