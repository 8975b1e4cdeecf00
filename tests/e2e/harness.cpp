/*
 * Supplies the end-to-end test scaffolding. Peer wraps a connected socket, buffering received
 * bytes so reads can stop at a marker or a byte count within a deadline. Upstream is a loopback
 * listener standing in for the remote server. Proxy writes a registry and profile into a private
 * TempDir, spawns the server binary with a rewritten environment, and counts it ready once every
 * configured local port appears in the kernel's listen tables. It later stops the process and
 * fails the test on a bad exit or sanitizer output. Tests construct a Proxy, connect a client to a
 * local port with ConnectTo, then take the proxy's outgoing connection from Upstream::Accept.
 */
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Read by Launch to copy this process's environment.
extern char** environ;

namespace e2e {

namespace {
using Clock = std::chrono::steady_clock;

// Clamps to 0, because poll treats a negative timeout as waiting forever.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

sockaddr_in Loopback(int port, const char* address = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // The inet_pton result is unchecked; callers pass literal dotted addresses.
    inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteWholeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
}  // namespace

// On mkdtemp failure m_path stays empty, which Launch treats as failure.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mavo-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr)
        m_path = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ignored);
}

// Returns -1 if either bind or getsockname fails; otherwise the kernel-chosen port, which is free
// only until someone else binds it.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(0);
    socklen_t len = sizeof sa;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        port = ntohs(sa.sin_port);
    }
    close(fd);
    return port;
}

// ---- Peer

Peer::~Peer() {
    Close();
}

// The source is left at -1, so its destructor closes nothing; unread buffered bytes move along
// with the descriptor.
Peer::Peer(Peer&& other) noexcept : m_fd(other.m_fd), m_buffer(std::move(other.m_buffer)) {
    other.m_fd = -1;
}

Peer& Peer::operator=(Peer&& other) noexcept {
    if (this != &other) {
        // Closes the current descriptor first so it is not leaked.
        Close();
        m_fd = other.m_fd;
        m_buffer = std::move(other.m_buffer);
        other.m_fd = -1;
    }
    return *this;
}

void Peer::Close() {
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

bool Peer::Send(std::string_view data) {
    // The whole call is bounded by twice kWaitMs. Partial sends advance the view, and EAGAIN or
    // EINTR waits for writability. MSG_NOSIGNAL turns a write to a closed peer into a false return
    // instead of SIGPIPE.
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs * 2);
    while (!data.empty()) {
        ssize_t n = send(m_fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        // A zero-byte send also falls through to poll.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p{m_fd, POLLOUT, 0};
        if (poll(&p, 1, RemainingMs(deadline)) <= 0)
            return false;
    }
    return true;
}

// Returns -1 when nothing arrived in time or on EAGAIN or EINTR. Returns 0 for end of stream, a
// hard error such as a reset, or a closed Peer. Otherwise it returns the byte count appended to
// m_buffer. Callers treat 0 as final and -1 as retry.
long Peer::Fill(int ms) {
    if (m_fd < 0)
        return 0;
    pollfd p{m_fd, POLLIN, 0};
    int ready = poll(&p, 1, ms);
    if (ready <= 0)
        return -1;
    char chunk[65536];
    ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
    if (n > 0)
        m_buffer.append(chunk, static_cast<size_t>(n));
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return -1;
    return n < 0 ? 0 : n;
}

// Checks the buffer before polling, so lines left over from an earlier read are served at once.
// With buffer "+OK a\r\n+OK b" and marker "\r\n", this returns "+OK a\r\n" and keeps "+OK b". On
// timeout or close, partial data stays buffered.
std::optional<std::string> Peer::ReadUntil(std::string_view marker, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        size_t at = m_buffer.find(marker);
        if (at != std::string::npos) {
            std::string out = m_buffer.substr(0, at + marker.size());
            m_buffer.erase(0, at + marker.size());
            return out;
        }
        int left = RemainingMs(deadline);
        // A -1 from Fill loops again with the remaining time recomputed.
        if (left == 0 || Fill(left) == 0)
            return std::nullopt;
    }
}

// A count already covered by the buffer, including 0, returns without touching the socket.
std::optional<std::string> Peer::ReadExactly(size_t count, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (m_buffer.size() < count) {
        int left = RemainingMs(deadline);
        if (left == 0)
            return std::nullopt;
        long n = Fill(left);
        if (n == 0)
            return std::nullopt;
    }
    std::string out = m_buffer.substr(0, count);
    m_buffer.erase(0, count);
    return out;
}

// Bytes that arrive before the close are appended to m_buffer, not dropped. An already closed Peer
// returns true at once. With ms 0 the result is true only if the close is already readable.
bool Peer::WaitClosed(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = RemainingMs(deadline);
        long n = Fill(left);
        if (n == 0)
            return true;
        if (n < 0 && RemainingMs(deadline) == 0)
            return false;
    }
}

bool OneSession::Start(int protocol) {
    // A default server is added only when none is configured, so sessions prepared by the caller
    // keep theirs; the first server is the one used.
    if (config.servers.empty())
        config.servers.push_back(MakeServer(protocol, upstream.Port()));
    proxy = std::make_unique<Proxy>(config);
    if (!proxy->Ready())
        return false;
    client = ConnectTo(config.servers[0].localPort);
    // Accept waits with its own default timeout for the proxy's connection after the client has
    // connected.
    server = upstream.Accept();
    return client.Valid() && server.Valid();
}

Peer ConnectTo(int port, const char* fromAddress) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fromAddress != nullptr) {
        sockaddr_in local = Loopback(0, fromAddress);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return Peer();
        }
    }
    sockaddr_in sa = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return Peer();
    }
    int one = 1;
    // TCP_NODELAY sends short lines at once instead of holding them for coalescing.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Peer(fd);
}

// ---- Upstream

Upstream::Upstream(int backlog) {
    // The backlog goes straight to listen. m_port is assigned only when bind, listen and
    // getsockname all succeed.
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(0);
    socklen_t len = sizeof sa;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        listen(m_fd, backlog) == 0 &&
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        m_port = ntohs(sa.sin_port);
    }
}

Upstream::~Upstream() {
    if (m_fd >= 0)
        close(m_fd);
}

Peer Upstream::Accept(int ms) {
    pollfd p{m_fd, POLLIN, 0};
    // Polling first keeps accept from blocking past ms; a timeout yields an invalid Peer.
    if (poll(&p, 1, ms) <= 0)
        return Peer();
    int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return Peer();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Peer(fd);
}

// ---- configuration

std::string FilterText(int protocol, int kind, std::string_view pattern, std::string_view value,
                       int flags) {
    // Six fields joined by the separator byte: a leading "0", protocol, kind, pattern, value and
    // flags.
    const std::string sep = "\x87";
    return "0" + sep + std::to_string(protocol) + sep + std::to_string(kind) + sep +
           std::string(pattern) + sep + std::string(value) + sep + std::to_string(flags);
}

namespace {
// Mirrors the bit order of each byte, moving bit i to bit 7-i. For example, 'A' (0x41, bits 0 and
// 6) becomes 0x82 (bits 7 and 1).
std::string ReverseBitsOf(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        unsigned char r = 0;
        for (int i = 0; i < 8; ++i) {
            if (c & (1u << i))
                r |= static_cast<unsigned char>(0x80u >> i);
        }
        out.push_back(static_cast<char>(r));
    }
    return out;
}

std::string ServerText(const ServerEntryConfig& s) {
    const std::string sep = "\x87";
    std::string text = std::to_string(s.localPort) + sep + std::to_string(s.serverPort) + sep +
                       std::to_string(s.protocol) + sep + s.host + sep + s.name;
    // User and password are appended only when the user is non-empty, so a password with an empty
    // user is dropped.
    if (!s.user.empty())
        text += sep + ReverseBitsOf(s.user) + sep + ReverseBitsOf(s.password);
    return text;
}
}  // namespace

// ---- Proxy

std::vector<int> ListeningPorts() {
    std::vector<int> ports;
    // The proxy listens dual-stack: its sockets are in the IPv6 table.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        // Skips the header row of the table.
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state;
            row >> slot >> local >> remote >> state;
            // Keeps only sockets in state 0A, the kernel's listen state.
            if (state != "0A")
                continue;
            size_t colon = local.rfind(':');
            if (colon == std::string::npos)
                continue;
            // The port is the hex after the last colon: "0100007F:1F90" gives 0x1F90 = 8080.
            ports.push_back(static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16)));
        }
    }
    return ports;
}

bool IsListening(int port) {
    for (int p : ListeningPorts()) {
        if (p == port)
            return true;
    }
    return false;
}

// Makes up to three launches, returning on success, when retry is off, or on a failure without the
// port-clash message. The config is taken by reference so callers see moved ports, as tests read
// servers[0].localPort afterwards.
Proxy::Proxy(ProxyConfig& config) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (Launch(config) || !config.retryPortClash ||
            Output().find("cannot listen on port") == std::string::npos) {
            return;
        }
        // Another process took a port between our probe and the proxy's
        // bind: stop, move every local port (and options naming it), retry.
        Stop(false);
        // Servers sharing an old port move together: two servers on 5000 both get the same new
        // port.
        std::map<int, int> moved;
        for (ServerEntryConfig& s : config.servers) {
            if (!moved.count(s.localPort))
                moved[s.localPort] = FreePort();
            s.localPort = moved[s.localPort];
        }
        for (auto& [key, value] : config.schema) {
            for (const auto& [from, to] : moved) {
                // Only values exactly equal to an old port number are rewritten.
                if (value == std::to_string(from))
                    value = std::to_string(to);
            }
        }
    }
}

bool Proxy::Launch(const ProxyConfig& config) {
    m_ready = false;
    const auto& dir = m_dir.Path();
    if (dir.empty())
        return false;
    std::filesystem::create_directories(dir / "runtime");
    // Sets the mode to owner read, write and execute only.
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir / "home");
    const std::string profile = (dir / "profile.ini").string();
    WriteWholeFile(dir / "registry.ini",
                   "[SOFTWARE\\Quillon\\Mavo]\nProfilePath=" + profile + "\nStoreVersion=1\n");

    // These defaults are overridden by config.common. std::map writes the keys sorted.
    std::map<std::string, std::string> common = {{"Enabled", "1"}, {"LocalConnOnly", "1"}};
    for (const auto& [key, value] : config.common)
        common[key] = value;
    std::string text = "[Common]\n";
    for (const auto& [key, value] : common)
        text += key + "=" + value + "\n";
    text += "[default]\nServersCount=" + std::to_string(config.servers.size()) + "\n";
    for (size_t i = 0; i < config.servers.size(); ++i) {
        text += "Server" + std::to_string(i) + "=" + ServerText(config.servers[i]) + "\n";
    }
    for (const auto& [key, value] : config.schema)
        text += key + "=" + value + "\n";
    for (const auto& [key, value] : config.extra)
        text += key + "=" + value + "\n";
    text += "FiltersCount=" + std::to_string(config.filters.size()) + "\n";
    for (size_t i = 0; i < config.filters.size(); ++i) {
        text += "Filter" + std::to_string(i) + "=" + config.filters[i] + "\n";
    }
    WriteWholeFile(profile, text);

    // The environment of this process with the private folders in place.
    std::vector<std::string> env;
    // Drops inherited entries for the six variables so each appears once with its private value.
    // The match includes "=", so a name such as HOMEDIR is kept.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (std::string_view name : {"MAVO_REGISTRY=", "MAVO_RUNTIME_DIR=", "MAVO_EVENT_LOG=",
                                      "HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR="}) {
            if (entry.substr(0, name.size()) == name)
                replaced = true;
        }
        if (!replaced)
            env.emplace_back(entry);
    }
    env.push_back("MAVO_REGISTRY=" + (dir / "registry.ini").string());
    env.push_back("MAVO_RUNTIME_DIR=" + (dir / "runtime").string());
    env.push_back("MAVO_EVENT_LOG=" + (dir / "events.log").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
    env.push_back("HOME=" + (dir / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir / "home" / ".config").string());
    // Kept so Spawn and SpawnControl start every child with the same private folders.
    m_env = std::move(env);
    m_pid = Spawn(std::string(MAVO_BUILD_DIR) + "/rozediz", {"-c"}, dir / "output.txt");
    if (m_pid < 0)
        return false;

    // Ready once every local port that should open listens (bounded).
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs * 2);
    // Running reaps an exited child, ending the wait early instead of polling until the deadline.
    while (Clock::now() < deadline && Running()) {
        bool all = true;
        std::vector<int> listening = ListeningPorts();
        for (const ServerEntryConfig& s : config.servers) {
            bool found = false;
            for (int p : listening)
                found = found || p == s.localPort;
            all = all && found;
        }
        if (all) {
            // A port held by someone else listens too: the report tells.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            m_ready = !config.retryPortClash ||
                      Output().find("cannot listen on port") == std::string::npos;
            return m_ready;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child may still be running here; the destructor's Stop ends it.
    return false;
}

pid_t Proxy::Spawn(const std::string& binary, const std::vector<std::string>& args,
                   const std::filesystem::path& output) const {
    // The char* arrays point into these local copies, which outlive posix_spawn.
    std::vector<std::string> env = m_env;
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvText = {binary};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout goes to the truncated output file, and the dup2 after it sends stderr there too. This
    // order matters, because descriptor 1 must be open before it is duplicated.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawn reports failure through its return code; any failure yields -1.
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

pid_t Proxy::SpawnControl(const std::vector<std::string>& args,
                          const std::filesystem::path& output) const {
    return Spawn(std::string(MAVO_BUILD_DIR) + "/mavoctl", args, output);
}

// Polls every 20 ms. On timeout it kills and reaps the child so no zombie is left, and returns
// false.
bool WaitExit(pid_t pid, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (Clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

// Once the child is reaped, m_pid becomes -1, so later kill calls in Stop cannot target a reused
// process id.
bool Proxy::Running() {
    if (m_pid <= 0)
        return false;
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

Proxy::~Proxy() {
    Stop(true);
}

void Proxy::Stop(bool check) {
    // If Running has already reaped the child, Stop returns without any status check.
    if (!Running())
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    bool ended = false;
    // Waits up to 250 × 20 ms, about five seconds, for SIGTERM to take effect.
    for (int i = 0; i < 250 && !ended; ++i) {
        ended = waitpid(m_pid, &status, WNOHANG) == m_pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const pid_t pid = m_pid;
    m_pid = -1;
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (check)
            ADD_FAILURE() << "the proxy did not stop on SIGTERM";
        return;
    }
    if (!check)
        return;
    // A sanitizer report (use after free, leak, undefined behaviour) in the
    // server is a failure of the test that ran it.
    const std::string output = Output();
    // Fails on a non-zero exit, a death by signal, or sanitizer text in the output.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        output.find("Sanitizer") != std::string::npos ||
        output.find("runtime error:") != std::string::npos) {
        ADD_FAILURE() << "the proxy ended badly (status " << status << "):\n" << output;
    }
}

// These readers return an empty string for a file not yet written.
std::string Proxy::ProfileText() const {
    return ReadWholeFile(m_dir.Path() / "profile.ini");
}

std::string Proxy::Output() const {
    return ReadWholeFile(m_dir.Path() / "output.txt");
}

std::string Proxy::EventLog() const {
    return ReadWholeFile(m_dir.Path() / "events.log");
}

bool Proxy::WaitForLog(std::string_view text, int ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // The log is read at least once, even with ms 0.
    while (EventLog().find(text) == std::string::npos) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::map<std::string, int64_t> Proxy::Counters() const {
    std::map<std::string, int64_t> counters;
    // Every known counter starts at 0, so counters absent from the profile read as 0.
    for (const char* name : kCounterNames)
        counters[name] = 0;
    std::istringstream in(ProfileText());
    std::string line, section;
    while (std::getline(in, line)) {
        // Strips the CR of CRLF lines.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // "[Common]" gives "Common"; without ']', the rest of the line is taken.
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        size_t eq = line.find('=');
        if (section != "Common" || eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        if (counters.count(key))
            counters[key] = std::strtoll(line.c_str() + eq + 1, nullptr, 10);
    }
    return counters;
}

// Returns the last reading whether or not it matched, so callers compare it themselves. Keys in
// expected but not among the counters read as 0.
std::map<std::string, int64_t> Proxy::WaitCounters(const std::map<std::string, int64_t>& expected,
                                                   int ms) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::map<std::string, int64_t> seen;
    for (;;) {
        seen = Counters();
        bool all = true;
        for (const auto& [key, value] : expected)
            all = all && seen[key] == value;
        if (all || Clock::now() >= deadline)
            return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace e2e
