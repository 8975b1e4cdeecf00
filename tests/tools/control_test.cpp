// mavoctl's control commands against a running rozediz: each one changes the
// reported status the way the server core defines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "tools/tool_harness.h"

namespace {

std::string StatusJson(int state, int smtp, int pop3, int enabled) {
    return "{\"size\": 20, \"state\": " + std::to_string(state) +
           ", \"default_smtp\": " + std::to_string(smtp) +
           ", \"default_pop3\": " + std::to_string(pop3) +
           ", \"enabled\": " + std::to_string(enabled) + "}\n";
}

// A loopback TCP socket owned by the test.
class Socket {
  public:
    Socket() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() { ::close(m_fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Listens on a kernel-chosen port and never accepts: connections wait in
    // the backlog, so a proxied session to it stays open.
    int Listen() {
        sockaddr_in addr = Loopback(0);
        socklen_t len = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_fd, 5) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return 0;
        }
        return ntohs(addr.sin_port);
    }
    bool Connect(int port) {
        sockaddr_in addr = Loopback(port);
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // True when the peer closed the connection within the time.
    bool ClosedWithin(int ms) {
        pollfd fd{m_fd, POLLIN, 0};
        if (::poll(&fd, 1, ms) <= 0) {
            return false;
        }
        char c;
        return ::recv(m_fd, &c, 1, MSG_DONTWAIT) == 0;
    }

  private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return addr;
    }
    int m_fd;
};

}  // namespace

class ControlCommands : public ToolTest {
  protected:
    std::string Status() { return Ctl({"status", "--json"}).out; }
};

TEST_F(ControlCommands, WithoutAServerEveryCommandExitsWithThree) {
    Init();
    const std::vector<std::vector<std::string>> commands = {{"status"},
                                                            {"start"},
                                                            {"stop"},
                                                            {"reload"},
                                                            {"quit"},
                                                            {"state", "1"},
                                                            {"default", "pop3", "0"},
                                                            {"enabled", "1"},
                                                            {"toggle", "pop-cycle"},
                                                            {"toggle", "auto-select"}};
    for (const auto& words : commands) {
        ToolResult result = Ctl(words);
        EXPECT_EQ(result.status, 3) << words[0];
        EXPECT_EQ(result.err,
                  "mavoctl: no server is running (looked for its control socket "
                  "RozeDizCntlWnd in " +
                      Path("run") + ")\n")
            << words[0];
    }
}

TEST_F(ControlCommands, EachCommandChangesTheStatus) {
    Init();
    StartServer();
    struct Step {
        std::vector<std::string> words;
        std::string status;
    };
    const std::vector<Step> steps = {
        {{"status"}, StatusJson(1, 0, 0, 1)},
        {{"stop"}, StatusJson(0, 0, 0, 1)},
        // A reload while stopped opens the listeners but keeps the state.
        {{"reload"}, StatusJson(0, 0, 0, 1)},
        {{"start"}, StatusJson(1, 0, 0, 1)},
        {{"state", "2"}, StatusJson(2, 0, 0, 1)},
        {{"state", "0"}, StatusJson(0, 0, 0, 1)},
        {{"state", "1"}, StatusJson(1, 0, 0, 1)},
        {{"default", "pop3", "1"}, StatusJson(1, 0, 1, 1)},
        {{"default", "smtp", "2"}, StatusJson(1, 2, 1, 1)},
        {{"enabled", "0"}, StatusJson(1, 2, 1, 0)},
        {{"toggle", "pop-cycle"}, StatusJson(1, 2, 1, 0)},
        {{"toggle", "auto-select"}, StatusJson(1, 2, 1, 0)},
    };
    for (const auto& step : steps) {
        std::vector<std::string> words = step.words;
        words.push_back("--json");
        ToolResult result = Ctl(words);
        EXPECT_EQ(result.status, 0) << step.words[0] << ": " << result.err;
        EXPECT_EQ(result.out, step.status) << step.words[0];
    }
    ToolResult quit = Ctl({"state", "3"});
    EXPECT_EQ(quit.status, 0) << quit.err;
    EXPECT_NE(m_server.Wait(std::chrono::seconds(10)).status, -1) << "state 3 ends the server";
}

TEST_F(ControlCommands, TogglesSwitchPopCyclingAndAutoSelect) {
    Init();
    const int pop = FreePort();
    const int smtp = FreePort();
    const int nowhere = FreePort();
    ASSERT_EQ(Ctl({"option", "set", "DefaultPort0", std::to_string(smtp)}).status, 0);
    ASSERT_EQ(Ctl({"option", "set", "DefaultPort1", std::to_string(pop)}).status, 0);
    for (const char* name : {"A", "B"}) {
        for (auto [protocol, port] : {std::pair{"pop3", pop}, std::pair{"smtp", smtp}}) {
            ASSERT_EQ(Ctl({"server", "add", "--local-port", std::to_string(port), "--protocol",
                           protocol, "--host", "127.0.0.1", "--port", std::to_string(nowhere),
                           "--name", std::string(protocol) + name})
                          .status,
                      0);
        }
    }
    ASSERT_EQ(
        Ctl({"autoselect", "add", "--network", "0.0.0.0", "--mask", "0.0.0.0", "--server", "smtpB"})
            .status,
        0);
    StartServer();

    ASSERT_TRUE(Accepts(pop));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Status(), StatusJson(1, 0, 0, 1)) << "no cycling before the toggle";

    ASSERT_EQ(Ctl({"toggle", "pop-cycle"}).status, 0);
    ASSERT_TRUE(Accepts(pop));
    EXPECT_TRUE(
        WaitUntil([&] { return Status() == StatusJson(1, 0, 1, 1); }, std::chrono::seconds(5)))
        << Status();

    // Auto-select stores the chosen entry's position in the whole list, which
    // runs by local port: the POP3 entries come first when their port is lower.
    const int smtpB = smtp < pop ? 1 : 3;
    ASSERT_EQ(Ctl({"toggle", "auto-select"}).status, 0);
    ASSERT_TRUE(Accepts(smtp));
    EXPECT_TRUE(
        WaitUntil([&] { return Status() == StatusJson(1, smtpB, 1, 1); }, std::chrono::seconds(5)))
        << Status();
}

TEST_F(ControlCommands, SettingsChangesReachTheRunningServer) {
    Init();
    StartServer();
    const int first = FreePort();
    ToolResult quiet = Ctl({"server", "add", "--local-port", std::to_string(first), "--protocol",
                            "relay", "--host", "127.0.0.1", "--port", "9", "--no-reload"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out.find("reload"), std::string::npos);
    EXPECT_FALSE(Accepts(first)) << "--no-reload leaves the server as it was";
    ASSERT_EQ(Ctl({"reload"}).status, 0);
    EXPECT_TRUE(Accepts(first));

    const int second = FreePort();
    ToolResult loud = Ctl({"server", "add", "--local-port", std::to_string(second), "--protocol",
                           "relay", "--host", "127.0.0.1", "--port", "9"});
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_NE(loud.out.find("the running server reloaded its settings"), std::string::npos);
    EXPECT_TRUE(Accepts(second));
}

TEST_F(ControlCommands, WatchPrintsEveryStatusAsItComes) {
    Init();
    StartServer();
    ChildProcess watch;
    ASSERT_TRUE(watch.Start({std::string(MAVO_BUILD_DIR) + "/mavoctl", "watch", "--json", "--count",
                             "4", "--timeout", "20"}));
    ASSERT_TRUE(watch.WaitForOutput("\n", std::chrono::seconds(10))) << watch.Out();

    // Other clients work beside the watcher, and each gets its own status:
    // a status request is answered to the asker only, a change to everyone.
    EXPECT_EQ(Status(), StatusJson(1, 0, 0, 1));
    EXPECT_EQ(Ctl({"stop", "--json"}).out, StatusJson(0, 0, 0, 1));
    ToolResult reload = Ctl({"reload", "--json"});
    EXPECT_EQ(reload.out, StatusJson(0, 0, 0, 1)) << reload.err;
    EXPECT_EQ(Ctl({"start", "--json"}).out, StatusJson(1, 0, 0, 1));

    ToolResult result = watch.Wait(std::chrono::seconds(20));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, StatusJson(1, 0, 0, 1) + StatusJson(0, 0, 0, 1) + StatusJson(0, 0, 0, 1) +
                              StatusJson(1, 0, 0, 1));
}

// With nothing to report, only the --timeout timer ends the watch: on time,
// and as a normal end.
TEST_F(ControlCommands, WatchWithoutAServerEndsWhenItsTimeoutPasses) {
    Init();
    const auto started = std::chrono::steady_clock::now();
    ToolResult result = Ctl({"watch", "--timeout", "1"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "no server is running yet; waiting for one to report\n");
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::seconds(10));
}

// In service mode the server asks the control client before closing active
// sessions; mavoctl answers from --answer.
TEST_F(ControlCommands, TheStopQuestionDecidesAboutActiveSessions) {
    Init();
    Socket upstream;
    const int upstreamPort = upstream.Listen();
    ASSERT_NE(upstreamPort, 0);
    const int local = FreePort();
    ASSERT_EQ(Ctl({"server", "add", "--local-port", std::to_string(local), "--protocol", "relay",
                   "--host", "127.0.0.1", "--port", std::to_string(upstreamPort)})
                  .status,
              0);
    StartServer(/*service=*/true);

    Socket client;
    ASSERT_TRUE(client.Connect(local));
    ASSERT_TRUE(
        WaitUntil([&] { return Status() == StatusJson(4, 0, 0, 1); }, std::chrono::seconds(5)))
        << Status();

    ToolResult no = Ctl({"state", "0", "--answer", "no", "--json"});
    EXPECT_EQ(no.out, StatusJson(4, 0, 0, 1)) << no.err;
    EXPECT_FALSE(client.ClosedWithin(200)) << "answered no: the session stays";
    EXPECT_FALSE(Accepts(local)) << "listening stops whatever the answer";

    ToolResult yes = Ctl({"state", "0", "--answer", "yes", "--json"});
    EXPECT_EQ(yes.out, StatusJson(0, 0, 0, 1)) << yes.err;
    EXPECT_TRUE(client.ClosedWithin(5000)) << "answered yes: the session is closed";
}

// A service run sends the listen failure to the control client as a text.
TEST_F(ControlCommands, WatchShowsTheListenFailureOfAServiceRun) {
    Init();
    Socket holder;
    const int taken = holder.Listen();
    ASSERT_NE(taken, 0);
    ASSERT_EQ(Ctl({"server", "add", "--local-port", std::to_string(taken), "--protocol", "relay",
                   "--host", "127.0.0.1", "--port", "9"})
                  .status,
              0);
    StartServer(/*service=*/true);
    ChildProcess watch;
    ASSERT_TRUE(watch.Start({std::string(MAVO_BUILD_DIR) + "/mavoctl", "watch", "--json", "--count",
                             "3", "--timeout", "20"}));
    ASSERT_TRUE(watch.WaitForOutput("\n", std::chrono::seconds(10))) << watch.Out();
    // The port stays closed: the command says so and fails.
    EXPECT_EQ(Ctl({"start"}).status, 1);
    ToolResult result = watch.Wait(std::chrono::seconds(20));
    EXPECT_EQ(result.out, StatusJson(1, 0, 0, 1) + "{\"error\": \"Unable to listen on port(s): " +
                              std::to_string(taken) + "\"}\n" + StatusJson(1, 0, 0, 1));
}

// A server started with another runtime folder than this shell's (another
// XDG_RUNTIME_DIR under systemd) is found through the record it keeps beside
// the registry.
TEST_F(ControlCommands, AServerInAnotherRuntimeFolderIsFound) {
    Init();
    const std::string serverSide = Path("xdg-server"), shellSide = Path("xdg-shell");
    std::filesystem::create_directory(serverSide);
    std::filesystem::create_directory(shellSide);
    const std::string folder = serverSide + "/mavo-" + std::to_string(::getuid());
    ::unsetenv("MAVO_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", serverSide.c_str(), 1);
    StartServer();
    ::setenv("XDG_RUNTIME_DIR", shellSide.c_str(), 1);

    ToolResult status = Ctl({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("(control socket " + folder + "/RozeDizCntlWnd)"), std::string::npos)
        << status.out;
    EXPECT_EQ(Ctl({"stop", "--json"}).out, StatusJson(0, 0, 0, 1)) << "records reach us too";
    StopServer();
    EXPECT_FALSE(std::filesystem::exists(Path("rozediz.run"))) << "the server took its record";
    // (Only the test's own folder is looked in here: a server of someone
    // else's in /tmp must not answer.)
    ::setenv("MAVO_RUNTIME_DIR", Path("run").c_str(), 1);
    EXPECT_EQ(Ctl({"status"}).status, 3);
}

// A change the running server cannot carry out is not reported as done:
// another program holds the port (issue seen as "added server ... / the
// running server reloaded its settings" and a status of "running").
TEST_F(ControlCommands, AChangeTheServerCannotApplyFailsWithTheReason) {
    Init();
    StartServer();
    Socket holder;
    const int taken = holder.Listen();
    ASSERT_NE(taken, 0);
    const std::string reason = "mavoctl: the server cannot listen on port " +
                               std::to_string(taken) + ": Address already in use\n";
    ToolResult add = Ctl({"server", "add", "--local-port", std::to_string(taken), "--protocol",
                          "relay", "--host", "127.0.0.1", "--port", "9", "--name", "busy"});
    EXPECT_EQ(add.status, 1);
    EXPECT_EQ(add.out, "added server busy on local port " + std::to_string(taken) +
                           "\nthe running server reloaded its settings\n");
    EXPECT_EQ(add.err, reason);
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"reload"}, {"start"}, {"state", "1"}}) {
        ToolResult result = Ctl(words);
        EXPECT_EQ(result.status, 1) << words[0];
        EXPECT_EQ(result.err, reason) << words[0];
    }
    ToolResult status = Ctl({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(
        status.out.find("cannot listen " + std::to_string(taken) + ": Address already in use\n"),
        std::string::npos)
        << status.out;
    // Stopped, nothing is expected to listen; no failure then.
    EXPECT_EQ(Ctl({"stop"}).status, 0);
    EXPECT_NE(Ctl({"status"}).out.find("listening     no (stopped)\n"), std::string::npos);
}
