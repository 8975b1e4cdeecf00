// The real server binary, run in a private registry, profile and runtime folder
// and driven through its control endpoint.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/control_window.h"
#include "core/server_fixture.h"
#include "mavo_version.h"

// The test's own environment, which is copied into the child so that the server sees everything
// the test sees.
extern char** environ;

using namespace control_test;
using namespace server_test;

namespace {

// One rozediz process; killed and reaped if a test leaves it running.
class RozeDiz {
  public:
    // Builds the child's argv and envp, forks, and in the child runs MAVO_BUILD_DIR/rozediz with
    // stdout and stderr appended to output.txt in the setup folder. argv and envp point into
    // `arguments` and `environment`. That is enough because the child gets its own copy of them at
    // fork and uses them straight away in execve.
    RozeDiz(const ServerSetup& setup, std::vector<std::string> arguments,
            std::vector<std::string> extraEnvironment = {})
        : m_setup(setup) {
        // The extra variables replace those of the same name.
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            std::string variable = *e;
            // The name includes its '=', so for example "PATH=" does not match a "PATHX="
            // variable. A variable without '=' gives an empty name, which every extra matches, so
            // it is dropped whenever any extras are given.
            std::string name = variable.substr(0, variable.find('=') + 1);
            bool replaced = false;
            for (const std::string& extra : extraEnvironment)
                replaced = replaced || extra.compare(0, name.size(), name) == 0;
            if (!replaced)
                environment.push_back(std::move(variable));
        }
        for (std::string& e : extraEnvironment)
            environment.push_back(std::move(e));
        std::vector<char*> argv, envp;
        for (std::string& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // The output path and binary path are built before fork, so the child only has to call
        // setsid, open, dup2 and execve.
        std::string output = setup.File("output.txt");
        std::string binary = std::string(MAVO_BUILD_DIR) + "/rozediz";
        m_pid = fork();
        if (m_pid == 0) {
            // No controlling terminal: a question must never wait for a person here.
            setsid();
            // O_APPEND lets several servers started by one test write to the same output file
            // without overwriting each other's lines.
            int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
            }
            execve(binary.c_str(), argv.data(), envp.data());
            // Reached only if execve fails. _exit skips the stdio flushing and exit handlers
            // copied from the test process, and Wait then reports 127.
            _exit(127);
        }
    }
    ~RozeDiz() {
        // Only a process whose exit status was never collected is killed and reaped; once Wait has
        // seen the exit, the pid is already reaped.
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    RozeDiz(const RozeDiz&) = delete;
    RozeDiz& operator=(const RozeDiz&) = delete;

    // The exit status, or nullopt if it is still running after `limit`.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        // Polls waitpid without blocking every 5 ms. Once an exit is seen, m_status keeps it and
        // later calls return it at once. Death by a signal is reported as 128 plus its number:
        // SIGKILL (9) gives 137.
        for (auto end = Clock::now() + limit; !m_status && Clock::now() < end;) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return m_status;
    }
    // Until its window answers a command: start-up is then complete.
    bool WaitReady(std::chrono::milliseconds limit = 5s) {
        // The probe has its own event loop, separate from any ControlClient. A CC_NOTHING that the
        // server answers with 0 shows that its control endpoint is serving. The probe is retried
        // every 10 ms until `limit`.
        mavo::platform::EventLoop loop;
        CControlChannel probe(false, nullptr, loop);
        for (auto end = Clock::now() + limit; Clock::now() < end;
             std::this_thread::sleep_for(10ms)) {
            if (Wait(0ms))
                return false;
            if (probe.SendToPeer(CC_NOTHING, 0, 0) == 0)
                return true;
        }
        return false;
    }
    void Signal(int signal) { kill(m_pid, signal); }
    pid_t Pid() const { return m_pid; }
    std::string Output() const { return m_setup.Read("output.txt"); }

  private:
    // A reference only: the ServerSetup must outlive this object, because Output reads through it.
    const ServerSetup& m_setup;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// The test's side of the control channel: a client window that takes the
// server's records on its own thread, and a sender for commands.
class ControlClient {
  public:
    // The window must start before any command is sent, since the server's status records go to
    // it. A failure here is recorded without stopping the test.
    ControlClient() : m_sender(false, nullptr, m_loop) { EXPECT_TRUE(m_window.Start()); }
    LResult Send(uint32_t code, uintptr_t wParam = 0, intptr_t lParam = 0) {
        return m_sender.SendToPeer(code, wParam, lParam);
    }
    LResult Record(uint32_t code, const std::string& bytes) {
        return m_sender.SendRecord(code, uint32_t(bytes.size()), bytes.data());
    }
    // Decodes every CC_STATUS record that the window has received so far, oldest first. LastStatus
    // gives an empty vector when none has arrived.
    std::vector<std::vector<int32_t>> Statuses() {
        std::vector<std::vector<int32_t>> out;
        for (const Call& call : m_window.Calls()) {
            if (call.code == CC_STATUS)
                out.push_back(StatusFields(call.bytes));
        }
        return out;
    }
    std::vector<int32_t> LastStatus() {
        auto all = Statuses();
        return all.empty() ? std::vector<int32_t>{} : all.back();
    }
    // Until a status record with this state arrives.
    bool WaitState(int32_t state, std::chrono::milliseconds limit = 3s) {
        for (auto end = Clock::now() + limit; Clock::now() < end;
             std::this_thread::sleep_for(10ms)) {
            auto last = LastStatus();
            // A record needs its five fields; index 1 is the state field that the tests compare.
            if (last.size() == 5 && last[1] == state)
                return true;
        }
        return false;
    }
    Window& window() { return m_window; }

  private:
    // Declaration order matters: m_loop is built before m_sender, which is constructed on it, and
    // is destroyed after it.
    Window m_window{false};
    mavo::platform::EventLoop m_loop;
    CControlChannel m_sender;
};

class RozeDizTest : public ::testing::Test {
  protected:
    // Every test starts with a fresh registry and writes its own profile.
    void SetUp() override { m_setup.WriteRegistry(); }
    ServerSetup m_setup;
};

// The port in the zeroed address is 0, so the kernel picks a free loopback port. getsockname reads
// that port back into `port`. The results of bind and listen are not checked.
int ListenLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 4);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Returns -1, with the socket closed, when nothing accepts on the port.
int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST_F(RozeDizTest, ObeysEveryCommandAndQuits) {
    int port = FreePort();
    m_setup.WriteProfile({"Enabled=1"}, {ServerItem(port, 1, 3)});
    ControlClient client;
    RozeDiz server(m_setup, {"rozediz", "-c"});
    ASSERT_TRUE(server.WaitReady());

    EXPECT_EQ(client.Send(CC_STATUS), 0);
    // After start-up with Enabled=1 the state field (index 1) is 1.
    EXPECT_EQ(client.LastStatus(), (std::vector<int32_t>{20, 1, 0, 0, 1}));

    // Per command: the expected return value, whether exactly one new status record follows, the
    // state it reports, and whether the port listens afterwards (unset means not checked).
    struct Step {
        uint32_t code;
        uintptr_t wParam;
        intptr_t lParam;
        LResult reply;
        bool status;    // a status record follows
        int32_t state;  // the reported status afterwards (with status)
        std::optional<bool> listening;
    };
    // Traced: STOP gives state 0 and closes the port. START gives 1 and reopens it. SET_STATE 2
    // gives state 2, still listening. SET_STATE 0 gives 0 and closes the port. RELOAD reopens the
    // port but leaves the state at 0.
    const Step steps[] = {
        {CC_STOP, 0, 0, 0, true, 0, false},
        {CC_START, 0, 0, 0, true, 1, true},
        {CC_SET_STATE, 2, 0, 0, true, 2, true},
        {CC_SET_OPTION, 2, 0, 0, false, 0, true},  // "Enabled" word: no listener touched
        {CC_GET_OPTION, 0, 0, -2, false, 0, {}},
        {CC_GET_STATE, 0, 0, -2, false, 0, {}},
        {CC_TOGGLE_POP_CYCLE, 0, 0, 0, true, 2, {}},
        {CC_TOGGLE_AUTO_SELECT, 0, 0, 0, true, 2, {}},
        {CC_NOTHING, 0, 0, 0, false, 0, {}},
        {CC_ERROR_TEXT, 0, 0, 0, false, 0, {}},
        {CC_TIMEOUT, 0xDEAD0, 0, 0, false, 0, {}},  // no such session
        {CC_SET_STATE, 0, 0, 0, true, 0, false},
        {CC_RELOAD, 0, 0, 0, true, 0, true},  // listens again, the state stays
    };
    for (const Step& s : steps) {
        // The count is taken before each command, so exactly the records that the command produced
        // are counted.
        size_t before = client.Statuses().size();
        EXPECT_EQ(client.Send(s.code, s.wParam, s.lParam), s.reply) << s.code;
        EXPECT_EQ(client.Statuses().size() - before, s.status ? 1u : 0u) << s.code;
        if (s.status) {
            EXPECT_EQ(client.LastStatus()[1], s.state) << s.code;
        }
        if (s.listening) {
            EXPECT_EQ(Listening(port), *s.listening) << s.code;
        }
    }
    // A status request as a record, too; other records are ignored.
    EXPECT_EQ(client.Record(CC_STATUS, ""), -2);
    // The reload read "Enabled" back from the profile.
    EXPECT_EQ(client.LastStatus(), (std::vector<int32_t>{20, 0, 0, 0, 1}));
    // A record with an unknown code is answered with 0 and otherwise ignored.
    EXPECT_EQ(client.Record(9, "xyz"), 0);

    auto start = Clock::now();
    // Quit is answered with -2. The process must then exit with status 0 within a second, with its
    // control socket removed and its port closed.
    EXPECT_EQ(client.Send(CC_QUIT), -2);
    EXPECT_EQ(server.Wait(1s), 0);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(std::filesystem::exists(m_setup.Endpoint()));
    EXPECT_FALSE(Listening(port));
}

TEST_F(RozeDizTest, SignalsStopItWithinASecond) {
    m_setup.WriteProfile({"Enabled=1"}, {});
    // Each signal gets a fresh server, which must exit 0 within a second and remove its endpoint.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        RozeDiz server(m_setup, {"rozediz", "-c"});
        ASSERT_TRUE(server.WaitReady()) << signal;
        server.Signal(signal);
        EXPECT_EQ(server.Wait(1s), 0) << signal;
        EXPECT_FALSE(std::filesystem::exists(m_setup.Endpoint())) << signal;
    }
}

// Each way the start fails says why in one line, on the terminal and in the
// system log.
TEST_F(RozeDizTest, BadSettingsFailTheStartAndSayWhy) {
    const std::string registry = m_setup.File("registry.ini");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string message;
    };
    // Three broken starts: no registry, StoreVersion 2, and a ProfilePath that points at a folder.
    // Each must exit with 1, leave no endpoint, print a single "Mavo: " line, and log the same
    // text behind "1\t0\t0\t".
    const Case cases[] = {
        {"no registry", [&] { std::filesystem::remove(registry); },
         "no settings at " + registry + ": run 'mavoctl init'"},
        {"StoreVersion 2", [&] { m_setup.WriteRegistry("2"); },
         "the settings at " + registry +
             " have StoreVersion '2', not 1: run 'mavoctl init "
             "--force'"},
        {"profile path is a folder",
         [&] {
             // The previous case left StoreVersion 2 in the registry, so a valid registry is
             // written before ProfilePath is pointed at the folder.
             m_setup.WriteRegistry();
             std::filesystem::create_directory(m_setup.File("folder"));
             mavo::platform::SaveValue("", "ProfilePath", m_setup.File("folder"));
         },
         "The profile cannot be used: " + m_setup.File("folder") +
             " is a folder, not a regular file"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh profile, and old output and log files are removed so that
        // the checks see only this run.
        m_setup.WriteProfile({"Enabled=1"}, {});
        std::filesystem::remove(m_setup.File("output.txt"));
        std::filesystem::remove(m_setup.File("events.log"));
        c.prepare();
        RozeDiz server(m_setup, {"rozediz", "-c"});
        EXPECT_EQ(server.Wait(5s), 1) << c.name;
        EXPECT_FALSE(std::filesystem::exists(m_setup.Endpoint())) << c.name;
        EXPECT_EQ(server.Output(), "Mavo: " + c.message + "\n") << c.name;
        EXPECT_EQ(m_setup.Read("events.log"), "1\t0\t0\t" + c.message + "\n") << c.name;
    }
}

TEST_F(RozeDizTest, HelpVersionAndUnknownArguments) {
    m_setup.WriteProfile({"Enabled=1"}, {});
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;  // its first line
    };
    // Help and version exit with 0 and unknown arguments with 2. "-c -x" shows that an unknown
    // argument is rejected even after a known one. Only the first line of output is compared.
    const Case cases[] = {
        {{"rozediz", "--help"}, 0, "usage: rozediz [-c] [--no-session-log]"},
        {{"rozediz", "-h"}, 0, "usage: rozediz [-c] [--no-session-log]"},
        {{"rozediz", "--version"}, 0, std::string("rozediz ") + MAVO_VERSION},
        {{"rozediz", "--config=x"}, 2, "rozediz: unknown argument '--config=x'"},
        {{"rozediz", "-c", "-x"}, 2, "rozediz: unknown argument '-x'"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(m_setup.File("output.txt"));
        RozeDiz run(m_setup, c.arguments);
        EXPECT_EQ(run.Wait(5s), c.status) << c.arguments[1];
        std::string output = run.Output();
        EXPECT_EQ(output.substr(0, output.find('\n')), c.output) << c.arguments[1];
        // None of these argument lists may start a server, so no endpoint may appear.
        EXPECT_FALSE(std::filesystem::exists(m_setup.Endpoint())) << "no server started";
    }
}

TEST_F(RozeDizTest, SettingsFileThatIsNoRegularFileStopsTheStartWithAMessage) {
    // A FIFO opened for reading waits for a writer: the server hung at start
    // and no longer heard SIGTERM.
    const std::string profile = m_setup.File("profile.ini");
    const std::string registry = m_setup.File("registry.ini");
    struct Case {
        const char* what;
        std::string fifo;
        std::string message;
    };
    const Case cases[] = {
        {"profile is a FIFO", profile,
         "Mavo: The profile cannot be used: " + profile + " is a FIFO, not a regular file\n"},
        {"registry is a FIFO", registry,
         "Mavo: The registry file cannot be used: " + registry +
             " is a FIFO, not a regular file\n"},
    };
    for (const Case& c : cases) {
        // Each FIFO case runs twice: once waiting for the failure message, once sending SIGTERM
        // after 100 ms.
        for (bool terminate : {false, true}) {
            m_setup.WriteRegistry();
            m_setup.WriteProfile({"Enabled=1"}, {});
            std::filesystem::remove(m_setup.File("output.txt"));
            // Any earlier file is removed first, since mkfifo fails on a path that already exists.
            std::filesystem::remove(c.fifo);
            ASSERT_EQ(mkfifo(c.fifo.c_str(), 0600), 0);
            RozeDiz server(m_setup, {"rozediz", "-c"});
            if (terminate) {
                // Whether start-up has failed by now or not, the signal ends it.
                std::this_thread::sleep_for(100ms);
                server.Signal(SIGTERM);
                const std::optional<int> status = server.Wait(2s);
                // Either 0 or 1 is accepted, because the signal may arrive before or after the
                // start has failed.
                EXPECT_TRUE(status == 0 || status == 1) << c.what << " " << status.value_or(-1);
            } else {
                EXPECT_EQ(server.Wait(5s), 1) << c.what;
                EXPECT_NE(server.Output().find(c.message), std::string::npos)
                    << c.what << ": " << server.Output();
            }
            EXPECT_FALSE(std::filesystem::exists(m_setup.Endpoint())) << c.what;
            // A process stuck on the FIFO is let go before it is killed.
            int writer = open(c.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                close(writer);
            std::filesystem::remove(c.fifo);
        }
    }
}

TEST_F(RozeDizTest, ReloadOverAFifoKeepsTheSettingsInUse) {
    int port = FreePort();
    m_setup.WriteProfile({"Enabled=1"}, {ServerItem(port, 1, 3)});
    ControlClient client;
    RozeDiz server(m_setup, {"rozediz", "-c"});
    ASSERT_TRUE(server.WaitReady());
    ASSERT_TRUE(Listening(port));

    const std::string fifo = m_setup.File("profile.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // rename puts the FIFO in the profile's place in one step, while the server keeps running.
    ASSERT_EQ(rename(fifo.c_str(), m_setup.File("profile.ini").c_str()), 0);
    auto start = Clock::now();
    EXPECT_EQ(client.Send(CC_RELOAD), 0);
    // The reload must be answered within a second, so opening the FIFO did not block the server.
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_NE(
        server.Output().find("Mavo: The profile cannot be used: " + m_setup.File("profile.ini") +
                             " is a FIFO, not a regular file; the settings in use are kept\n"),
        std::string::npos)
        << server.Output();
    // Still serving its entry, and still answering.
    EXPECT_TRUE(Listening(port));
    EXPECT_EQ(client.Send(CC_STATUS), 0);
    // The same status as before the reload: the settings in use were kept.
    EXPECT_EQ(client.LastStatus(), (std::vector<int32_t>{20, 1, 0, 0, 1}));

    server.Signal(SIGTERM);
    const std::optional<int> status = server.Wait(1s);
    // Let a server stuck on the FIFO go, so that it can be reaped.
    int writer = open(m_setup.File("profile.ini").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0)
        close(writer);
    // The status is compared only after the FIFO is released, so a server stuck on it still gets
    // reaped first.
    EXPECT_EQ(status, 0);
}

TEST_F(RozeDizTest, OneServerPerEndpoint) {
    m_setup.WriteProfile({"Enabled=1"}, {});
    // A socket file left by a crashed server does not stop the next start.
    std::filesystem::create_directory(m_setup.File("rt"));
    {
        // A socket is bound at the endpoint path and closed without unlinking it. This leaves a
        // socket file with no listener behind it. sun_path is zeroed, so the copied path stays
        // NUL-terminated as long as it is shorter than sun_path.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = m_setup.Endpoint();
        std::memcpy(address.sun_path, path.data(), path.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    RozeDiz first(m_setup, {"rozediz", "-c"});
    ASSERT_TRUE(first.WaitReady());
    RozeDiz second(m_setup, {"rozediz", "-c"});
    // The second server must exit with 1 and name the first one's pid and control socket.
    EXPECT_EQ(second.Wait(5s), 1);
    // (Both write to the same output file.)
    EXPECT_NE(second.Output().find("Mavo: already running (pid " + std::to_string(first.Pid()) +
                                   ", control socket " + m_setup.Endpoint() + ")\n"),
              std::string::npos)
        << second.Output();
    // Another runtime folder does not hide the first server: it keeps a
    // record beside the registry.
    RozeDiz elsewhere(m_setup, {"rozediz", "-c"}, {"MAVO_RUNTIME_DIR=" + m_setup.File("rt2")});
    EXPECT_EQ(elsewhere.Wait(5s), 1);
    EXPECT_NE(elsewhere.Output().find("Mavo: already running (pid " + std::to_string(first.Pid()) +
                                      ", control socket " + m_setup.Endpoint() + ")\n"),
              std::string::npos)
        << elsewhere.Output();
    ControlClient client;
    EXPECT_EQ(client.Send(CC_STATUS), 0);
    // Exactly one status record shows that only the first server answered.
    EXPECT_EQ(client.Statuses().size(), 1u);
    EXPECT_EQ(client.Send(CC_QUIT), -2);
    EXPECT_EQ(first.Wait(1s), 0);
}

TEST_F(RozeDizTest, HostileControlClientsChangeNothing) {
    m_setup.WriteProfile({"Enabled=1"}, {});
    RozeDiz server(m_setup, {"rozediz", "-c"});
    ASSERT_TRUE(server.WaitReady());
    std::string frame = EncodeFrame({FrameKind::kSend, kWmUser + CC_STOP, 0, 0, {}}).value();
    std::string absurd = frame;
    absurd[4] = 3;
    absurd.replace(12, 4, "\xFF\xFF\xFF\xFF");
    std::vector<int> fds;
    // Four connections: plain garbage, the first 31 bytes of a valid stop frame, the altered
    // frame, and one that sends nothing. All stay open while a proper client asks for status.
    for (std::string payload :
         {std::string("garbage\r\n\r\n\x01\x02"), frame.substr(0, 31), absurd, std::string()}) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = m_setup.Endpoint();
        std::memcpy(address.sun_path, path.data(), path.size());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (!payload.empty())
            send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    ControlClient client;
    auto start = Clock::now();
    EXPECT_EQ(client.Send(CC_STATUS), 0);
    // The status must still be answered within a second, so none of the open connections holds the
    // server up.
    EXPECT_LT(Clock::now() - start, 1s);
    // The half-sent "stop" never ran.
    EXPECT_EQ(client.LastStatus(), (std::vector<int32_t>{20, 1, 0, 0, 1}));
    for (int fd : fds)
        close(fd);
    // Closing the bad connections must not end the server; it is still running after 100 ms.
    EXPECT_FALSE(server.Wait(100ms).has_value());
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(1s), 0);
}

TEST_F(RozeDizTest, ConsoleStopQuestionWithoutATerminalKeepsSessions) {
    int upstreamPort = 0;
    int upstream = ListenLoopback(upstreamPort);
    int port = FreePort();
    m_setup.WriteProfile({"Enabled=1"}, {ServerItem(port, upstreamPort, 3)});
    ControlClient client;
    RozeDiz server(m_setup, {"rozediz", "-c"});
    ASSERT_TRUE(server.WaitReady());

    int mailClient = ConnectLoopback(port);
    ASSERT_GE(mailClient, 0);
    // Waits for the status that the new session brings, with state 4.
    ASSERT_TRUE(client.WaitState(4));
    pollfd waiting{upstream, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 2000), 1);  // the session connected upstream
    int relayed = accept4(upstream, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(relayed, 0);

    // SET_STATE 0 puts the stop question. The child has no controlling terminal (setsid), so the
    // question is answered no: the listener closes, but the session keeps running and the state
    // stays 4.
    EXPECT_EQ(client.Send(CC_SET_STATE, 0), 0);
    EXPECT_EQ(client.LastStatus()[1], 4);  // answered no: the session lives on
    EXPECT_FALSE(Listening(port));
    EXPECT_NE(server.Output().find("Mavo: Stop all active connections?\n"), std::string::npos);
    // "ping" arriving at the upstream side proves that the session still relays after the listener
    // closed.
    ASSERT_EQ(send(mailClient, "ping", 4, MSG_NOSIGNAL), 4);
    char buffer[8] = {};
    EXPECT_EQ(recv(relayed, buffer, sizeof buffer, 0), 4);

    close(mailClient);
    // Closing the mail client ends the only session, and the state must fall to 0.
    EXPECT_TRUE(client.WaitState(0));
    close(relayed);
    close(upstream);
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(1s), 0);
}

// The console tells what the server listens on and, for each port it cannot
// open, why: at start and after every reload; then that it stopped.
TEST_F(RozeDizTest, ConsoleSaysWhatItListensOnAndWhyNot) {
    int held = 0;
    // The held port makes one entry fail with "Address already in use". "free" and "dup" share
    // `port`, so "dup" fails because "free" already listens there.
    int holder = ListenLoopback(held);
    int port = FreePort();
    m_setup.WriteProfile({"Enabled=1"},
                         {ServerItem(held, 1, 3, "held"), ServerItem(port, 2, 3, "free"),
                          ServerItem(port, 3, 3, "dup")});
    ControlClient client;
    RozeDiz server(m_setup, {"rozediz", "-c"});
    ASSERT_TRUE(server.WaitReady());

    const std::string inUse = "port " + std::to_string(held) + ": Address already in use";
    const std::string taken = "port " + std::to_string(port) + ": server entry free listens there";
    // Failures are listed in ascending port order, so the expected line depends on which port is
    // lower: held 40000 and port 41000 put the "in use" part first.
    const std::string failed = "Mavo: cannot listen on " +
                               (held < port ? inUse + "; " + taken : taken + "; " + inUse) + "\n";
    const std::string listening =
        "Mavo: listening on port " + std::to_string(port) + " (relay, free)\n";
    EXPECT_EQ(server.Output(), failed + listening);
    // rozediz.run records the failed port as "failed <port> <reason>".
    EXPECT_NE(m_setup.Read("rozediz.run")
                  .find("failed " + std::to_string(held) + " Address already in use\n"),
              std::string::npos)
        << m_setup.Read("rozediz.run");

    EXPECT_EQ(client.Send(CC_RELOAD), 0);
    EXPECT_EQ(client.Send(CC_STOP), 0);
    const std::string stopped = "Mavo: not listening (stopped; 'mavoctl start' opens the ports)\n";
    // The reload prints both the failure and the listening line again; the stop adds the stopped
    // line.
    EXPECT_EQ(server.Output(), failed + listening + failed + listening + stopped);

    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(1s), 0);
    EXPECT_EQ(server.Output(),
              failed + listening + failed + listening + stopped + "Mavo: stopped\n");
    // The run file is removed when the server exits.
    EXPECT_FALSE(std::filesystem::exists(m_setup.File("rozediz.run")));
    close(holder);
}

// A signal lets a running transfer finish: the listeners close at once, the
// session goes on, and the server quits when it ends, when a second signal
// comes or after five seconds.
TEST_F(RozeDizTest, SignalsLetRunningSessionsFinish) {
    enum class Then { kSessionEnds, kSecondSignal, kNothing };
    struct Case {
        const char* name;
        Then then;
        std::chrono::milliseconds atLeast, atMost;
    };
    // The three ways a quit ends after the first signal, each with the time window in which the
    // exit must come, measured from that signal.
    const Case cases[] = {
        {"the session ends", Then::kSessionEnds, 0ms, 1500ms},
        {"a second signal", Then::kSecondSignal, 0ms, 1000ms},
        {"the time runs out", Then::kNothing, 4500ms, 8000ms},
    };
    for (const Case& c : cases) {
        int upstreamPort = 0;
        int upstream = ListenLoopback(upstreamPort);
        int port = FreePort();
        m_setup.WriteProfile({"Enabled=1"}, {ServerItem(port, upstreamPort, 3)});
        std::filesystem::remove(m_setup.File("output.txt"));
        RozeDiz server(m_setup, {"rozediz", "-c"});
        ASSERT_TRUE(server.WaitReady()) << c.name;
        int mailClient = ConnectLoopback(port);
        ASSERT_GE(mailClient, 0) << c.name;
        pollfd waiting{upstream, POLLIN, 0};
        ASSERT_EQ(poll(&waiting, 1, 2000), 1) << c.name;
        int relayed = accept4(upstream, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(relayed, 0) << c.name;

        server.Signal(SIGINT);
        auto signalled = Clock::now();
        // 300 ms after the signal the server must still run with its listener closed, and data
        // must still pass through the session.
        EXPECT_FALSE(server.Wait(300ms).has_value()) << c.name << ": quit with a session open";
        EXPECT_FALSE(Listening(port)) << c.name << ": no new clients while quitting";
        ASSERT_EQ(send(mailClient, "more", 4, MSG_NOSIGNAL), 4) << c.name;
        char buffer[8] = {};
        EXPECT_EQ(recv(relayed, buffer, sizeof buffer, 0), 4) << c.name << ": the session goes on";
        EXPECT_NE(server.Output().find("Mavo: quitting once the running session ends (at most 5 "
                                       "s); a second signal quits at once\n"),
                  std::string::npos)
            << server.Output();

        if (c.then == Then::kSessionEnds)
            close(mailClient);
        if (c.then == Then::kSecondSignal)
            server.Signal(SIGINT);
        // The 10 s wait only bounds the test. The timing is checked against the case's window: for
        // example, when nothing happens the exit must come 4.5 to 8 s after the signal.
        EXPECT_EQ(server.Wait(10s), 0) << c.name;
        auto took = Clock::now() - signalled;
        EXPECT_GE(took, c.atLeast) << c.name;
        EXPECT_LE(took, c.atMost) << c.name;
        // In the other cases the mail client is closed only after the server has quit.
        if (c.then != Then::kSessionEnds)
            close(mailClient);
        close(relayed);
        close(upstream);
    }
}

TEST_F(RozeDizTest, ServiceModeNeedsAServiceManager) {
    m_setup.WriteProfile({"Enabled=1"}, {});
    // Without -c and without a notify socket of its own, the server must exit with 1, mention "-c"
    // in its output, and log one line behind "1\t1\t1\t".
    RozeDiz server(m_setup, {"rozediz"});
    EXPECT_EQ(server.Wait(5s), 1);
    EXPECT_NE(server.Output().find("-c"), std::string::npos);
    EXPECT_EQ(m_setup.Read("events.log"),
              "1\t1\t1\tError 1063.  StartServiceCtrlDispatcher failed\n");
}

namespace {

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
  public:
    // Bound at `path`; the server is given this path through NOTIFY_SOCKET. The zeroed address
    // keeps the path NUL-terminated.
    explicit NotifySocket(const std::string& path) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifySocket() { close(m_fd); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // Drains every queued datagram without blocking, one string per datagram, in arrival order. A
    // datagram longer than 512 bytes is cut to 512.
    std::vector<std::string> States() {
        std::vector<std::string> states;
        char buffer[512];
        ssize_t n;
        while ((n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            states.emplace_back(buffer, size_t(n));
        return states;
    }

  private:
    int m_fd = -1;
};

}  // namespace

TEST_F(RozeDizTest, ServiceModeReportsItsStates) {
    int port = FreePort();
    // Both entries use one port, so the second fails and the status text joins "Listening on port
    // N" with that failure.
    m_setup.WriteProfile({"Enabled=1"}, {ServerItem(port, 1, 3), ServerItem(port, 2, 3)});
    std::string notifyPath = m_setup.File("notify");
    NotifySocket notify(notifyPath);

    ControlClient client;
    RozeDiz server(m_setup, {"rozediz"}, {"NOTIFY_SOCKET=" + notifyPath});
    ASSERT_TRUE(server.WaitReady());
    EXPECT_EQ(client.Send(CC_STATUS), 0);
    EXPECT_EQ(client.LastStatus(), (std::vector<int32_t>{20, 1, 0, 0, 1}));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(1s), 0);

    // What it listens on, and what not, is the service's status.
    const std::string failure =
        "cannot listen on port " + std::to_string(port) + ": server entry 127.0.0.1 listens there";
    const std::string status = "STATUS=Listening on port " + std::to_string(port) + "; " + failure;
    // Expected datagram order: starting, the listen status, READY together with that status, two
    // stopping messages, and finally stopped.
    EXPECT_EQ(notify.States(),
              (std::vector<std::string>{"STATUS=Starting", status, "READY=1\n" + status,
                                        "STOPPING=1\nSTATUS=Stopping",
                                        "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"}));
    // The listen failure went to the log, not to a person; then the host's own entry.
    EXPECT_EQ(m_setup.Read("events.log"), "4\t0\t0\t" + failure + "\n" +
                                              "4\t0\t0\tlistening on port " + std::to_string(port) +
                                              " (relay, 127.0.0.1)\n" + "4\t0\t0\tstopped\n" +
                                              "1\t1\t1\tEverything's cool!!\n");
    // In service mode nothing goes to the console with the "Mavo:" prefix.
    EXPECT_EQ(server.Output().find("Mavo:"), std::string::npos);
}

// A service that opened no port is ready (it obeys its control client) but
// says so in its status, and in the log as a warning.
TEST_F(RozeDizTest, AServiceThatCannotListenSaysSoInItsStatus) {
    int held = 0;
    int holder = ListenLoopback(held);
    // The only entry is on a held port, so the service opens no port at all.
    m_setup.WriteProfile({"Enabled=1"}, {ServerItem(held, 1, 3)});
    std::string notifyPath = m_setup.File("notify");
    NotifySocket notify(notifyPath);
    RozeDiz server(m_setup, {"rozediz"}, {"NOTIFY_SOCKET=" + notifyPath});
    ASSERT_TRUE(server.WaitReady());
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(1s), 0);
    const std::string failure =
        "cannot listen on port " + std::to_string(held) + ": Address already in use";
    std::vector<std::string> states = notify.States();
    // At least three datagrams must have arrived before the third one is indexed.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[2], "READY=1\nSTATUS=Not listening: " + failure);
    // The not-listening warning is logged with 2 as its first field.
    EXPECT_NE(m_setup.Read("events.log").find("2\t0\t0\tnot listening on any port\n"),
              std::string::npos)
        << m_setup.Read("events.log");
    close(holder);
}
