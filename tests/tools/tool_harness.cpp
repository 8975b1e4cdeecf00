/*
 * Starts the mavoctl and rozediz builds as child processes with piped stdin, stdout and stderr,
 * and gives each test a throwaway folder. ChildProcess::Start forks the child and writes any input
 * before closing the child's stdin. Pump reads from whichever output pipes poll reports ready.
 * WaitForOutput and Wait repeat Pump against a steady_clock deadline, and Kill and the destructor
 * end and reap the child. ToolTest::SetUp points the registry, runtime folder, HOME and XDG
 * variables into that folder. Ctl runs one mavoctl call to its end, and StartServer repeats Ctl
 * status until the server answers.
 */
#include "tools/tool_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Resets the descriptor to -1 after closing it. A second call, or a later fd >= 0 check in Pump,
// Wait or Kill, then sees it as closed rather than touching a number the system may have handed
// out again.
void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

// Kills and reaps a child that is still running, so an object going out of scope leaves no process
// or open pipe behind.
ChildProcess::~ChildProcess() {
    Kill();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& input) {
    // Each pair is [read end, write end]. O_CLOEXEC keeps the parent's ends out of the program
    // started by execv, while the copies dup2 makes on 0, 1 and 2 do not carry the flag.
    int out[2], err[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(in, O_CLOEXEC) != 0) {
        return false;
    }
    // fork returns 0 in the child, which rewires its standard streams and replaces itself; exit
    // code 127 reports that execv itself failed.
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // No controlling terminal: prompts must not reach the person running
        // the tests.
        ::setsid();
        // execv takes the first word as the program path as given, with no PATH search, and needs
        // a null-terminated array of non-const pointers into strings that outlive the call.
        std::vector<char*> args;
        for (const auto& word : argv) {
            args.push_back(const_cast<char*>(word.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    // All input is written at once and the write end is then closed, so the child reads end of
    // file right after it; with empty input it sees end of file at once.
    if (!input.empty()) {
        ssize_t written = ::write(in[1], input.data(), input.size());
        (void)written;
    }
    ::close(in[1]);
    // With the write ends closed in the parent, a read of 0 in Pump means every process holding
    // the pipe's write end has closed it.
    m_out = out[0];
    m_err = err[0];
    // Clears the status and output left from an earlier run of the same object.
    m_result = ToolResult{};
    return m_pid > 0;
}

bool ChildProcess::Pump(int timeoutMs) {
    // poll ignores entries with a negative descriptor, so a pipe already closed by CloseFd is
    // skipped without rebuilding the array. Returns false on timeout or poll error; otherwise at
    // most one 4096-byte read per ready pipe.
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) {
        return false;
    }
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? m_out : m_err;
        if (fd < 0 || fds[i].revents == 0) {
            continue;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file or a read error closes that pipe; once both are -1 the wait loops stop
        // pumping.
        if (n <= 0) {
            CloseFd(fd);
            continue;
        }
        (i == 0 ? m_result.out : m_result.err).append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The text is checked before each Pump, so text already collected returns true at once; the
    // loop gives up when the time is spent or both pipes have closed without the text.
    while (m_result.out.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (m_out < 0 && m_err < 0)) {
            return false;
        }
        Pump(static_cast<int>(left.count()));
    }
    return true;
}

// First drains both pipes until they close or the deadline passes. Then it checks waitpid every 20
// ms, at most 100 times and never past that same deadline. A child still running is killed and
// keeps status -1, as does one ended by a signal.
ToolResult ChildProcess::Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_out >= 0 || m_err >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        Pump(static_cast<int>(left.count()));
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, which the loop below retries.
    pid_t done = m_pid > 0 ? ::waitpid(m_pid, &status, WNOHANG) : -1;
    for (int i = 0; done == 0 && i < 100; ++i) {
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        done = ::waitpid(m_pid, &status, WNOHANG);
    }
    if (done == m_pid) {
        m_result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Marks the child as reaped so Kill and the destructor do not signal a process id that may
        // now belong to another process.
        m_pid = -1;
    } else {
        Kill();
    }
    CloseFd(m_out);
    CloseFd(m_err);
    return m_result;
}

void ChildProcess::Signal(int signal) const {
    if (m_pid > 0) {
        ::kill(m_pid, signal);
    }
}

// SIGKILL cannot be caught, so the blocking waitpid after it returns once the child is gone,
// leaving no zombie.
void ChildProcess::Kill() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    CloseFd(m_out);
    CloseFd(m_err);
}

void ToolTest::SetUp() {
    // No hyphen before the random letters: "mavo-tools-c..." would put a "-c"
    // in the server's path, and the server would run in console mode.
    std::string pattern = (std::filesystem::temp_directory_path() / "mavo_tools_XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the folder readable only by its
    // owner; the variables set below are inherited by every child started later.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    // owner_all replaces all permission bits, leaving the runtime folder at mode 700.
    std::filesystem::create_directory(m_dir / "run");
    std::filesystem::permissions(m_dir / "run", std::filesystem::perms::owner_all);
    ::setenv("MAVO_REGISTRY", Path("registry.ini").c_str(), 1);
    ::setenv("MAVO_RUNTIME_DIR", Path("run").c_str(), 1);
    ::setenv("HOME", m_dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", Path("config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    m_profile = Path("mavo.ini");
}

// Quits a server the test left running before the folder is deleted; the error_code form of
// remove_all keeps a failed delete from throwing.
void ToolTest::TearDown() {
    if (m_server.Running()) {
        StopServer();
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

ToolResult ToolTest::Ctl(const std::vector<std::string>& words, const std::string& input) {
    // The words follow the program path, which execv uses as given.
    std::vector<std::string> argv{std::string(MAVO_BUILD_DIR) + "/mavoctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    ChildProcess child;
    EXPECT_TRUE(child.Start(argv, input));
    // Status -1 means Wait had to kill mavoctl, or it ended by a signal.
    ToolResult result = child.Wait(std::chrono::seconds(20));
    EXPECT_NE(result.status, -1) << "mavoctl did not end in time";
    return result;
}

void ToolTest::Init() {
    ToolResult result = Ctl({"init", "--profile", m_profile});
    ASSERT_EQ(result.status, 0) << result.err;
}

void ToolTest::StartServer(bool service) {
    // Any "-c" on the command line means console mode, the program's own
    // path included; a link in the test folder keeps the build path out.
    const std::string link = Path("rozediz");
    std::error_code ignored;
    // create_symlink fails when the name exists, so an earlier link from a previous start in the
    // same test is removed first.
    std::filesystem::remove(link, ignored);
    std::filesystem::create_symlink(std::string(MAVO_BUILD_DIR) + "/rozediz", link);
    if (service) {
        ASSERT_EQ(link.find("-c"), std::string::npos)
            << "the test folder's path holds \"-c\": a service run would start in console mode";
    }
    std::vector<std::string> argv{link};
    if (!service) {
        argv.push_back("-c");
    }
    // A service run insists on a service manager; this is how one marks it.
    if (service) {
        ::setenv("INVOCATION_ID", "mavo-tools-test", 1);
    }
    // fork copies the environment at that moment, so INVOCATION_ID reaches only the server; it is
    // unset at once so later mavoctl children do not inherit it.
    bool started = m_server.Start(argv);
    ::unsetenv("INVOCATION_ID");
    ASSERT_TRUE(started);
    // Each try runs a whole mavoctl status, so the 10 s limit covers those runs as well as the 50
    // ms pauses.
    bool up = WaitUntil([&] { return Ctl({"status"}).status == 0; }, std::chrono::seconds(10));
    ASSERT_TRUE(up) << "the server did not come up";
}

void ToolTest::StopServer() {
    Ctl({"quit"});
    ToolResult result = m_server.Wait(std::chrono::seconds(10));
    EXPECT_NE(result.status, -1) << "the server did not quit";
}

std::string ToolTest::ProfileText() const {
    return ReadFileBytes(m_profile);
}

// Strips a trailing carriage return from each line. A line starting with [ sets inSection only on
// an exact header match, and in that section the first line beginning with key= is returned whole.
// With section Main and key Port, Port=25 under [Main] matches, but PortX=1 does not, and neither
// does Port=25 under [Other].
std::optional<std::string> ToolTest::ProfileLine(const std::string& section,
                                                 const std::string& key) const {
    std::istringstream in(ProfileText());
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() == '[') {
            inSection = line == "[" + section + "]";
        } else if (inSection && line.compare(0, key.size() + 1, key + "=") == 0) {
            return line;
        }
    }
    return std::nullopt;
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Binding to port 0 makes the system pick a free port, read back with getsockname. Returns 0 when
// binding or the lookup fails.
int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// connect succeeds only if something listens on that loopback port; a refused connection returns
// false at once.
bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}
