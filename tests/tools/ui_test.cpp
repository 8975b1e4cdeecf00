// mavoctl ui's guard: only the person with the printed address gets in, only
// at the loopback names, changes only by POST from the page itself; and the
// page changes settings with mavoctl's own checks and texts.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "tools/tool_harness.h"

namespace {

// status stays 0 when connect or send failed or the reply does not start with HTTP/1.1, which the
// tests read as no answer.
struct HttpReply {
    int status = 0;
    std::string head;
    std::string body;
    // Matches as a substring of the whole head, so a check can include a header's value, such as a
    // full policy line.
    bool Has(const std::string& header) const { return head.find(header) != std::string::npos; }
};

// One request on a connection of its own, read until the server closes it.
HttpReply Http(int port, const std::string& request, bool ipv6 = false) {
    HttpReply reply;
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = false;
    if (ipv6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // MSG_NOSIGNAL turns a closed peer into a send error instead of SIGPIPE, which would end the
    // test process. Each chunk is awaited for at most 5 s until the server closes, as every
    // request asks for Connection: close.
    if (connected &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        std::string all;
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            all.append(buffer, size_t(n));
        }
        // The head runs to the first blank line; with none, the whole reply is head and the body
        // is empty. For "HTTP/1.1 403 Forbidden", the three characters from offset 9 give 403.
        size_t split = all.find("\r\n\r\n");
        reply.head = all.substr(0, split);
        reply.body = split == std::string::npos ? "" : all.substr(split + 4);
        if (all.rfind("HTTP/1.1 ", 0) == 0)
            reply.status = std::stoi(all.substr(9, 3));
    }
    ::close(fd);
    return reply;
}

// An empty cookie leaves the Cookie header out entirely instead of sending an empty one.
std::string Get(const std::string& path, const std::string& host, const std::string& cookie) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" +
           (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "Connection: close\r\n\r\n";
}

// Content-Length is the body's byte count; an empty cookie or origin drops that header, so cases
// can test requests without it.
std::string Post(const std::string& path, const std::string& host, const std::string& cookie,
                 const std::string& origin, const std::string& type, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" +
           (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
           (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "Content-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

}  // namespace

// Adds a running mavoctl ui child and the address parts parsed from its first output line.
class UiTest : public ToolTest {
  protected:
    // Starts mavoctl ui and signs in with the address it printed.
    void StartUi(const std::vector<std::string>& extra = {}) {
        // --no-browser keeps ui from opening a browser, so the address only appears on stdout.
        std::vector<std::string> argv{std::string(MAVO_BUILD_DIR) + "/mavoctl", "ui",
                                      "--no-browser"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(m_ui.Start(argv));
        // Waits for the first newline so the printed address is complete before it is parsed.
        ASSERT_TRUE(m_ui.WaitForOutput("\n", std::chrono::seconds(10))) << m_ui.Out();
        std::smatch match;
        const std::string out = m_ui.Out();
        ASSERT_TRUE(std::regex_search(
            out, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)(/login\\?key=([0-9a-f]+))")))
            << out;
        m_nPort = std::stoi(match[1]);
        m_strLogin = match[2];
        m_strSecret = match[3];
        m_strHost = "127.0.0.1:" + std::to_string(m_nPort);
        m_strOrigin = "http://" + m_strHost;
        // Signing in is a GET of the printed path with no cookie. The cookie from Set-Cookie is
        // what later requests carry; the secret itself is not sent again.
        HttpReply login = Http(m_nPort, Get(m_strLogin, m_strHost, ""));
        ASSERT_EQ(login.status, 200) << login.head;
        std::smatch cookie;
        ASSERT_TRUE(
            std::regex_search(login.head, cookie, std::regex("Set-Cookie: (mavo_ui=[0-9a-f]+)")))
            << login.head;
        m_strCookie = cookie[1];
    }

    // Read through mavoctl, not the page, so it shows the settings as they actually are.
    std::string State() { return Ctl({"status", "--json"}).out; }

    // Posts with the cookie, the page's own Origin and a JSON type, the one combination the
    // control test shows being accepted.
    HttpReply Change(const std::string& json) {
        return Http(m_nPort, Post("/api/change", m_strHost, m_strCookie, m_strOrigin,
                                  "application/json", json));
    }

    // Killed and reaped by ChildProcess's destructor when the fixture ends.
    ChildProcess m_ui;
    int m_nPort = 0;
    std::string m_strLogin, m_strSecret, m_strHost, m_strOrigin, m_strCookie;
};

TEST_F(UiTest, OnlyTheAddressWithTheSecretAndTheLoopbackNamesGetIn) {
    Init();
    StartUi();
    const std::string port = std::to_string(m_nPort);
    struct Case {
        const char* what;
        std::string path, host, cookie;
        int status;
    };
    const Case cases[] = {
        {"no secret", "/", m_strHost, "", 403},
        {"no secret, API", "/api/state", m_strHost, "", 403},
        {"a guessed cookie", "/api/state", m_strHost, "mavo_ui=" + std::string(64, '0'), 403},
        {"a wrong secret", "/login?key=" + std::string(64, 'a'), m_strHost, "", 403},
        {"the secret itself as a cookie", "/", m_strHost, "mavo_ui=" + m_strSecret, 403},
        {"signed in", "/", m_strHost, m_strCookie, 200},
        {"signed in, API", "/api/state", m_strHost, m_strCookie, 200},
        {"script", "/app.js", m_strHost, m_strCookie, 200},
        {"localhost", "/", "localhost:" + port, m_strCookie, 200},
        {"[::1]", "/", "[::1]:" + port, m_strCookie, 200},
        {"another name (DNS rebinding)", "/", "mavo.example:" + port, m_strCookie, 403},
        {"another port", "/", "127.0.0.1:" + std::to_string(m_nPort + 1), m_strCookie, 403},
        {"no port", "/", "127.0.0.1", m_strCookie, 403},
        {"a wrong host even with the secret", m_strLogin, "mavo.example:" + port, "", 403},
        {"no such page", "/secret.txt", m_strHost, m_strCookie, 404},
    };
    // Each request runs on a connection of its own, so one refusal cannot affect the next case.
    for (const Case& c : cases) {
        HttpReply reply = Http(m_nPort, Get(c.path, c.host, c.cookie));
        EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.head;
        // Every answer, a refusal too, carries the policy.
        EXPECT_TRUE(reply.Has("Content-Security-Policy: default-src 'none'; script-src 'self';"))
            << c.what;
        EXPECT_TRUE(reply.Has("X-Frame-Options: DENY")) << c.what;
    }
    // A fresh sign-in is fetched only to read the attributes on its cookie.
    HttpReply login = Http(m_nPort, Get(m_strLogin, m_strHost, ""));
    EXPECT_TRUE(login.Has("; HttpOnly; SameSite=Strict; Path=/")) << login.head;
    // ::1 is served too where the machine has it.
    HttpReply v6 = Http(m_nPort, Get("/", "[::1]:" + port, ""), true);
    if (v6.status != 0) {
        EXPECT_EQ(v6.status, 403);
    }
}

TEST_F(UiTest, ChangesComeOnlyByPostFromThePageItself) {
    Init();
    StartServer();
    StartUi();
    // The server must be running (state 1) first, so a refused request that still ran the stop
    // command would show up as state 0 below.
    const std::string running = State();
    ASSERT_NE(running.find("\"state\": 1"), std::string::npos) << running;
    const std::string stop = R"({"command": "state", "args": ["0"]})";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    // Each refused request differs from the accepted one at the end in one respect. The Origin is
    // another site's, another port's, or missing. The body is text/plain, as a plain form could
    // send, or the cookie is missing. A GET finds no route (404), and a PUT uses a known path with
    // the wrong method (405).
    const Case cases[] = {
        {"another site's page",
         Post("/api/control", m_strHost, m_strCookie, "http://mavo.example", "application/json",
              stop),
         403},
        {"our name on another port",
         Post("/api/control", m_strHost, m_strCookie,
              "http://127.0.0.1:" + std::to_string(m_nPort + 1), "application/json", stop),
         403},
        {"no origin", Post("/api/control", m_strHost, m_strCookie, "", "application/json", stop),
         403},
        {"a form of our own origin",
         Post("/api/control", m_strHost, m_strCookie, m_strOrigin, "text/plain", stop), 403},
        {"no cookie", Post("/api/control", m_strHost, "", m_strOrigin, "application/json", stop),
         403},
        {"GET", Get("/api/control?command=state&args=0", m_strHost, m_strCookie), 404},
        {"GET of a change",
         Get("/api/change?action=filter.add&fields=%7B%7D", m_strHost, m_strCookie), 404},
        {"PUT",
         "PUT /api/control HTTP/1.1\r\nHost: " + m_strHost + "\r\nCookie: " + m_strCookie +
             "\r\nOrigin: " + m_strOrigin +
             "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(stop.size()) + "\r\nConnection: close\r\n\r\n" + stop,
         405},
    };
    for (const Case& c : cases) {
        HttpReply reply = Http(m_nPort, c.request);
        EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.head;
    }
    // An identical status output and an empty filter list show that none of the refused requests
    // had any effect, including the GET of filter.add.
    EXPECT_EQ(State(), running) << "nothing above changed anything";
    EXPECT_EQ(Ctl({"filter", "list", "--json"}).out, "[]\n");

    // The same stop command with cookie, own Origin and JSON type is accepted and takes the server
    // to state 0.
    HttpReply reply = Http(m_nPort, Post("/api/control", m_strHost, m_strCookie, m_strOrigin,
                                         "application/json", stop));
    EXPECT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_NE(State().find("\"state\": 0"), std::string::npos);
}

// Another user of the machine reaches the port, but not the secret.
TEST_F(UiTest, AnotherLocalUserWithoutTheSecretGets403) {
    // Acting as another user needs root, so elsewhere the test is skipped.
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    Init();
    StartUi();
    // Only the forked child drops its identity, so the parent keeps root and the fixture can still
    // clean up. The child reports each failure through the exit code read below.
    pid_t child = ::fork();
    if (child == 0) {
        const gid_t nogroup = 65534;
        // setgroups must come before setuid, since after giving up root the process can no longer
        // change its groups.
        if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        // Nothing of the user's settings or runtime folder is readable...
        if (::access(Path("run").c_str(), R_OK | X_OK) == 0)
            ::_exit(11);
        // ...and the page refuses whatever comes without the cookie.
        for (const char* path : {"/", "/api/state", "/api/settings", "/login?key=0"}) {
            // Each path is asked with the correct Host but no cookie; /login?key=0 also tries a
            // wrong key.
            if (Http(m_nPort, Get(path, m_strHost, "")).status != 403)
                ::_exit(12);
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    // A child that ended by a signal fails the WIFEXITED assertion instead of reporting a
    // misleading code.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not change user, 11: read the runtime "
                                         "folder, 12: got an answer other than 403";
}

// The page's changes are mavoctl's commands: same checks, same texts, and the
// field an error is about.
TEST_F(UiTest, ChangesCheckAndSayWhatTheCommandLineSays) {
    Init();
    StartUi();
    // mavoctl exits with 2 for this filter, and its error text is the reference the page's reply
    // must repeat.
    ToolResult line = Ctl({"filter", "add", "--protocol", "pop3", "--kind", "delete", "--pattern",
                           "X-Spam", "--value", "yes"});
    ASSERT_EQ(line.status, 2);
    HttpReply page = Change(
        R"({"action": "filter.add", "fields": {"protocol": "pop3", "kind": "delete", "pattern": "X-Spam", "value": "yes"}})");
    EXPECT_EQ(page.status, 200);
    // The expected error drops the first 9 characters and the last one of mavoctl's stderr, so the
    // page must send the same message text, plus the field it concerns.
    EXPECT_EQ(page.body, "{\"error\":\"" + line.err.substr(9, line.err.size() - 10) +
                             "\",\"field\":\"value\",\"ok\":false}");

    struct Case {
        const char* json;
        const char* field;
    };
    // Each JSON carries one bad value, and the reply must name the listed field. That field can be
    // one the request never sent, such as log-file for the log flag.
    const Case errors[] = {
        {R"({"action": "filter.add", "fields": {"protocol": "imap", "kind": "add", "pattern": "A", "value": "1"}})",
         "protocol"},
        {R"({"action": "filter.add", "fields": {"protocol": "pop3", "kind": "add", "pattern": "", "value": "1"}})",
         "pattern"},
        {R"({"action": "filter.add", "fields": {"protocol": "pop3", "kind": "keep", "pattern": "A", "flags": "log"}})",
         "log-file"},
        {R"({"action": "server.add", "fields": {"protocol": "pop3", "local-port": "99999", "host": "h"}})",
         "local-port"},
        {R"({"action": "option.set", "args": ["DefaultPort1", "0"]})", "args"},
    };
    for (const Case& c : errors) {
        HttpReply reply = Change(c.json);
        EXPECT_NE(reply.body.find("\"field\":\"" + std::string(c.field) + "\""), std::string::npos)
            << c.json << "\n"
            << reply.body;
        EXPECT_NE(reply.body.find("\"ok\":false"), std::string::npos) << c.json;
    }
    // Anything the command line has no word for is refused before it runs.
    EXPECT_EQ(Change(R"({"action": "init", "args": []})").status, 400);
    EXPECT_EQ(Change(R"({"action": "filter.add", "fields": {"profile": "/tmp/x"}})").status, 400);
    EXPECT_EQ(Change(R"({"action": "schema.add", "args": ["a", "b"]})").status, 400);

    // A password goes to the settings through a pipe, never a command line or file.
    HttpReply added = Change(
        R"({"action": "server.add", "fields": {"protocol": "pop3", "local-port": "1110", "host": "pop.example.org", "user": "me"}, "password": "s3cret"})");
    // The password travels in its own member beside fields; the server list afterwards shows only
    // that one is set (true), not its value.
    EXPECT_NE(added.body.find("\"ok\":true"), std::string::npos) << added.body;
    const std::string servers = Ctl({"server", "list", "--json"}).out;
    EXPECT_NE(servers.find("\"user\": \"me\", \"password\": true"), std::string::npos) << servers;
    // A name that looks like an option is taken as a name.
    HttpReply schema = Change(R"({"action": "schema.add", "args": ["--force"]})");
    // --force must arrive as the schema's name, as schema list then shows, rather than being read
    // as an option.
    EXPECT_NE(schema.body.find("\"ok\":true"), std::string::npos) << schema.body;
    EXPECT_NE(Ctl({"schema", "list", "--names"}).out.find("--force\n"), std::string::npos);
}

// On a desktop the browser is opened with a file in the private runtime
// folder: the secret never stands on a command line, which every user sees.
TEST_F(UiTest, TheBrowserGetsTheAddressWithoutItsSecretOnACommandLine) {
    Init();
    std::filesystem::create_directory(Path("bin"));
    // The xdg-open script, placed first on PATH, records three things under HOME, which SetUp set
    // to the test folder: the mode of the file it is given, that file's contents, and its own
    // arguments.
    WriteFileBytes(Path("bin/xdg-open"),
                   "#!/bin/sh\n"
                   "file=${1#file://}\n"
                   "stat -c %a \"$file\" > \"$HOME/mode\"\n"
                   "cat \"$file\" > \"$HOME/page\"\n"
                   "echo \"$@\" > \"$HOME/opened\"\n");
    std::filesystem::permissions(Path("bin/xdg-open"), std::filesystem::perms::owner_all);
    // PATH and DISPLAY are changed only around Start, since the child copies the environment at
    // fork; the rest of the test keeps the original PATH.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (Path("bin") + ":" + path).c_str(), 1);
    ::setenv("DISPLAY", ":99", 1);
    ChildProcess ui;
    bool started = ui.Start({std::string(MAVO_BUILD_DIR) + "/mavoctl", "ui"});
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("DISPLAY");
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(Path("opened")); },
                          std::chrono::seconds(10)));
    ASSERT_TRUE(ui.WaitForOutput("\n", std::chrono::seconds(5)));
    std::smatch match;
    const std::string out = ui.Out();
    ASSERT_TRUE(std::regex_search(out, match, std::regex("http://[^ \n]+key=([0-9a-f]+)")));
    const std::string opened = ReadFileBytes(Path("opened"));
    EXPECT_EQ(opened.find(match[1].str()), std::string::npos) << opened;
    EXPECT_EQ(opened.rfind("file://" + Path("run") + "/", 0), 0u) << opened;
    // Mode 600 lets only the owner read the file, and its contents include the full printed
    // address with the key.
    EXPECT_EQ(ReadFileBytes(Path("mode")), "600\n");
    EXPECT_NE(ReadFileBytes(Path("page")).find(match[0].str()), std::string::npos);
}

TEST_F(UiTest, EndsByItselfWhenThePageStaysAway) {
    Init();
    ChildProcess ui;
    // An idle limit of 1 with no page ever loaded; ui must end by itself with status 0 well within
    // the 10 s Wait, which would otherwise kill it and leave -1.
    ASSERT_TRUE(ui.Start(
        {std::string(MAVO_BUILD_DIR) + "/mavoctl", "ui", "--no-browser", "--idle-timeout", "1"}));
    ToolResult result = ui.Wait(std::chrono::seconds(10));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("The page was closed: mavoctl ui ends."), std::string::npos)
        << result.out;
}
