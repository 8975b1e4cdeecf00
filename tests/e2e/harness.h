// Runs the real server binary in console mode over a registry and profile in
// a temporary folder, and plays its mail clients and upstream servers over
// loopback with kernel-chosen ports. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

inline constexpr int kWaitMs = 5000;

// A folder removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// A port that was free a moment ago (bound to port 0, then released).
int FreePort();

// One end of a TCP connection, with what was read but not yet consumed.
class Peer {
  public:
    Peer() = default;
    explicit Peer(int fd) : m_fd(fd) {}
    ~Peer();
    Peer(Peer&& other) noexcept;
    Peer& operator=(Peer&& other) noexcept;

    bool Valid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    bool Send(std::string_view data);
    // Everything up to and including the first `marker`; nothing when it did
    // not come within the time or the connection ended first.
    std::optional<std::string> ReadUntil(std::string_view marker, int ms = kWaitMs);
    std::optional<std::string> ReadExactly(size_t count, int ms = kWaitMs);
    // True when the peer closed (or reset) within the time; what came before
    // is kept in Pending().
    bool WaitClosed(int ms = kWaitMs);
    const std::string& Pending() const { return m_buffer; }
    void Close();

  private:
    // One read into the buffer: >0 bytes, 0 closed, -1 time-out or error.
    long Fill(int ms);

    int m_fd = -1;
    std::string m_buffer;
};

// Connects to 127.0.0.1 (from `fromAddress` when given, e.g. "127.0.0.2").
Peer ConnectTo(int port, const char* fromAddress = nullptr);

// A scripted upstream server: a loopback listener the test accepts from.
class Upstream {
  public:
    explicit Upstream(int backlog = 64);
    ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;
    int Port() const { return m_port; }
    int Fd() const { return m_fd; }
    // The next connection, or an invalid peer after `ms`.
    Peer Accept(int ms = kWaitMs);

  private:
    int m_fd = -1;
    int m_port = 0;
};

struct ServerEntryConfig {
    int localPort = 0;
    int serverPort = 0;
    int protocol = 1;
    std::string host = "127.0.0.1";
    std::string name;
    std::string user;
    std::string password;
};

// An entry on a fresh local port relaying to 127.0.0.1:serverPort.
inline ServerEntryConfig MakeServer(int protocol, int serverPort) {
    ServerEntryConfig entry;
    entry.localPort = FreePort();
    entry.serverPort = serverPort;
    entry.protocol = protocol;
    return entry;
}

// Stored form of a filter: version 0, protocol, kind, pattern, value, flags.
std::string FilterText(int protocol, int kind, std::string_view pattern, std::string_view value,
                       int flags = 0);

struct ProxyConfig {
    std::vector<ServerEntryConfig> servers;
    std::vector<std::string> filters;
    // "Common" values besides the defaults written (Enabled=1, LocalConnOnly=1).
    std::map<std::string, std::string> common;
    // Values of the schema's own section ("ConnectTimeout", "DefaultPort1",
    // "POPCycleChange", ...).
    std::map<std::string, std::string> schema;
    // A local port that another process took meanwhile moves the entries to
    // fresh ports and starts again; off where a clash is the point.
    bool retryPortClash = true;
    // Further items of the schema's section, written as they are.
    std::vector<std::pair<std::string, std::string>> extra;
};

inline const char* const kCounterNames[] = {"MessagesIn",       "MessagesOut",       "BytesIn",
                                            "BytesOut",         "CutData",           "FilteredData",
                                            "ConnectionsCount", "UnfilteredMessages"};

// build/rozediz -c over its own registry, profile and runtime folder.
class Proxy {
  public:
    // Ports moved after a clash are written back into `config`.
    explicit Proxy(ProxyConfig& config);
    // SIGTERM, then SIGKILL when it does not end within two seconds.
    ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // The process runs and listens on every configured local port.
    bool Ready() const { return m_ready; }
    bool Running();
    // The counters stored in the profile (missing ones read as 0).
    std::map<std::string, int64_t> Counters() const;
    // The counters once `expected` all hold (bounded); the last read otherwise.
    std::map<std::string, int64_t> WaitCounters(const std::map<std::string, int64_t>& expected,
                                                int ms = kWaitMs) const;
    std::string ProfileText() const;
    // What the process wrote to its standard output and error so far.
    std::string Output() const;
    // What it wrote to its system log (MAVO_EVENT_LOG) so far.
    std::string EventLog() const;
    // The system log holds `text` (bounded wait).
    bool WaitForLog(std::string_view text, int ms = kWaitMs) const;
    pid_t Pid() const { return m_pid; }
    const std::filesystem::path& Dir() const { return m_dir.Path(); }
    // Starts build/mavoctl with these arguments in the proxy's environment,
    // its output to `output`; -1 on failure.
    pid_t SpawnControl(const std::vector<std::string>& args,
                       const std::filesystem::path& output) const;

  private:
    bool Launch(const ProxyConfig& config);
    // With `check`, a bad end (sanitizer report, non-zero status) fails the test.
    void Stop(bool check);
    pid_t Spawn(const std::string& binary, const std::vector<std::string>& args,
                const std::filesystem::path& output) const;

    TempDir m_dir;
    std::vector<std::string> m_env;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// One entry of `protocol` in front of a scripted upstream: the running proxy,
// a client connected through it and the upstream's end of that connection.
// Settings put into `config` before Start are kept, an entry there included.
struct OneSession {
    // False when the proxy did not come up or either side did not connect.
    bool Start(int protocol);

    Upstream upstream;
    ProxyConfig config;
    std::unique_ptr<Proxy> proxy;
    Peer client;
    Peer server;
};

// Waits for a child to end; false (and the child killed) after `ms`.
bool WaitExit(pid_t pid, int ms);

// Local TCP ports in the listening state.
std::vector<int> ListeningPorts();
bool IsListening(int port);

}  // namespace e2e
