// The setup `make run` builds, end to end: the bundled demo mail server behind
// rozediz, configured with mavoctl; what a mail client receives and sends is
// filtered, and a filter added while the server runs takes effect at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tools/tool_harness.h"

namespace {

// A blocking loopback client whose reads give up after a few seconds.
class LineClient {
  public:
    // The socket is made in the initializer list, so a failed socket() leaves m_fd at -1, connect
    // then fails, and Connected() reports false. The constructor itself never throws or asserts.
    explicit LineClient(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Five seconds and zero microseconds. With SO_RCVTIMEO set, a recv that gets nothing for
        // that long returns an error, and ReadUntil takes that as the end instead of blocking the
        // test forever.
        timeval limit{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Both address and port go in network byte order. The port is narrowed to 16 bits, so
        // callers pass a port from 1 to 65535.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // Only a zero return from connect counts as connected; the tests check this before they
        // talk.
        m_bConnected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // The descriptor is closed once, here. Copying is deleted so that two objects can never close
    // the same descriptor.
    ~LineClient() { ::close(m_fd); }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool Connected() const { return m_bConnected; }
    void Send(const std::string& text) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE,
        // which would end the whole test binary. The expectation then records the short or failed
        // send.
        ssize_t n = ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL);
        EXPECT_EQ(n, static_cast<ssize_t>(text.size()));
    }
    // Everything up to and including `end`; what came when the time ran out.
    std::string ReadUntil(const std::string& end) {
        std::string text;
        char buf[4096];
        // The loop stops once `end` appears anywhere in what has arrived, or after 1u << 20 =
        // 1048576 bytes. A single recv may bring bytes past `end`, and they stay in the returned
        // text.
        while (text.find(end) == std::string::npos && text.size() < (1u << 20)) {
            ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            // Zero means the peer closed the connection; a negative value is an error or the
            // five-second timeout. Either way, the text gathered so far is returned.
            if (n <= 0) {
                break;
            }
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

  private:
    int m_fd;
    bool m_bConnected = false;
};

// Each call runs a whole POP3 session on a fresh connection: greeting, USER, PASS, RETR, QUIT.
// Each single-line reply is read to its first CRLF so that commands and replies stay in step. The
// result is the RETR reply, status line included.
std::string Retrieve(int port, int message) {
    LineClient client(port);
    EXPECT_TRUE(client.Connected());
    client.ReadUntil("\r\n");
    client.Send("USER demo\r\n");
    client.ReadUntil("\r\n");
    client.Send("PASS demo\r\n");
    client.ReadUntil("\r\n");
    client.Send("RETR " + std::to_string(message) + "\r\n");
    // A multi-line POP3 reply ends with a line holding only a dot. That is why this read waits for
    // CRLF, dot, CRLF rather than the first line break.
    std::string text = client.ReadUntil("\r\n.\r\n");
    client.Send("QUIT\r\n");
    client.ReadUntil("\r\n");
    return text;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// Each test gets its own demo mail server, storing what it is sent under Path("sent"). SetUp
// learns the server's ports from the file the server writes, and TearDown stops the server with
// SIGTERM.
class DemoSetup : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        const std::string ports = Path("ports");
        ASSERT_TRUE(m_mail.Start({"/usr/bin/env", "python3",
                                  std::string(MAVO_SOURCE_DIR) + "/scripts/demo_mail_server.py",
                                  "--store", Path("sent"), "--ports-file", ports}));
        // The ports file is read only once it exists, with up to ten seconds allowed for the
        // script to write it.
        ASSERT_TRUE(
            WaitUntil([&] { return std::filesystem::exists(ports); }, std::chrono::seconds(10)));
        const std::string text = ReadFileBytes(ports);
        // stoi reads the leading digits after the five characters of "pop3=" and stops at the
        // first non-digit. For example, "pop3=40110\nsmtp=40025\n" gives 40110 here and 40025 on
        // the next line.
        m_nRealPop3 = std::stoi(text.substr(text.find("pop3=") + 5));
        m_nRealSmtp = std::stoi(text.substr(text.find("smtp=") + 5));
    }
    void TearDown() override {
        // The harness's own teardown runs first. The mail server then gets SIGTERM and up to five
        // seconds to exit.
        ToolTest::TearDown();
        m_mail.Signal(SIGTERM);
        m_mail.Wait(std::chrono::seconds(5));
    }

    ChildProcess m_mail;
    int m_nRealPop3 = 0;
    int m_nRealSmtp = 0;
};

TEST_F(DemoSetup, MailIsFilteredBothWays) {
    Init();
    // These are rozediz's local listening ports. The real demo ports read in SetUp are where it
    // forwards to.
    const int pop3 = FreePort();
    const int smtp = FreePort();
    // Two server entries route the local ports to the demo server. The POP3 filters drop any
    // header containing x-spam in any case, move the Subject text into X-Project, and add
    // X-Filtered-By. The SMTP filter drops User-Agent.
    const std::vector<std::vector<std::string>> setup = {
        {"server", "add", "--name", "demo-pop3", "--local-port", std::to_string(pop3), "--protocol",
         "pop3", "--host", "127.0.0.1", "--port", std::to_string(m_nRealPop3)},
        {"server", "add", "--name", "demo-smtp", "--local-port", std::to_string(smtp), "--protocol",
         "smtp", "--host", "127.0.0.1", "--port", std::to_string(m_nRealSmtp)},
        {"filter", "add", "--protocol", "pop3", "--kind", "delete", "--pattern", "x-spam",
         "--flags", "substring,ignore-case"},
        {"filter", "add", "--protocol", "pop3", "--kind", "extract", "--pattern", "Subject",
         "--value", "X-Project:", "--cut"},
        {"filter", "add", "--protocol", "pop3", "--kind", "add", "--pattern", "X-Filtered-By",
         "--value", "Mavo"},
        {"filter", "add", "--protocol", "smtp", "--kind", "delete", "--pattern", "User-Agent"},
    };
    // Every configuration command must succeed, and ASSERT stops at the first that fails, before
    // the server is started.
    for (const auto& words : setup) {
        ToolResult result = Ctl(words);
        ASSERT_EQ(result.status, 0) << result.err;
    }
    StartServer();

    // Message 2 keeps its subject and body but loses its X-Spam header, and it gains the added
    // header.
    const std::string spam = Retrieve(pop3, 2);
    EXPECT_TRUE(Has(spam, "Subject: You have WON!!!\r\n")) << spam;
    EXPECT_FALSE(Has(spam, "X-Spam")) << spam;
    EXPECT_TRUE(Has(spam, "X-Filtered-By: Mavo\r\n")) << spam;
    EXPECT_TRUE(Has(spam, "\r\n\r\nClick here.\r\n.\r\n")) << spam;

    // In message 3 the extract filter cut the project tag from the subject into X-Project. Each
    // expected value keeps its leading space, so "Subject:" and "X-Project:" are each followed by
    // two spaces.
    const std::string tagged = Retrieve(pop3, 3);
    EXPECT_TRUE(Has(tagged, "Subject:  Minutes of the meeting\r\n")) << tagged;
    EXPECT_TRUE(Has(tagged, "X-Project:  apollo\r\n")) << tagged;

    // A filter added now reaches the running server through the reload.
    ASSERT_EQ(Ctl({"filter", "add", "--protocol", "pop3", "--kind", "delete", "--pattern", "Date"})
                  .status,
              0);
    // This is a new connection after the Ctl call returned. No Date header in message 1 shows that
    // the running server already applies the added filter.
    EXPECT_FALSE(Has(Retrieve(pop3, 1), "Date:"));

    // A hand-driven SMTP session is used, reading one reply line after the greeting and after each
    // command up to DATA.
    LineClient client(smtp);
    ASSERT_TRUE(client.Connected());
    client.ReadUntil("\r\n");
    for (const char* line : {"HELO me\r\n", "MAIL FROM:<a@example.org>\r\n",
                             "RCPT TO:<b@example.org>\r\n", "DATA\r\n"}) {
        client.Send(line);
        client.ReadUntil("\r\n");
    }
    client.Send(
        "From: a@example.org\r\nUser-Agent: Secret 1.0\r\nSubject: hi\r\n\r\nbody\r\n.\r\n");
    // The message ends with the dot line, so the reply read now is the one to the whole message.
    // 250 means it was accepted.
    EXPECT_TRUE(Has(client.ReadUntil("\r\n"), "250"));
    client.Send("QUIT\r\n");
    client.ReadUntil("\r\n");
    // The demo server stored the message as sent-1.eml without the User-Agent header and without
    // the closing dot line, which is what the SMTP filter and the protocol should leave.
    const std::string sent = ReadFileBytes(Path("sent/sent-1.eml"));
    EXPECT_EQ(sent, "From: a@example.org\r\nSubject: hi\r\n\r\nbody\r\n");

    // The server writes its counters at most once a second.
    ToolResult stats;
    // The loop polls up to 50 times at 100 ms, about five seconds in all. The three RETRs count as
    // three messages in and the one SMTP message as one out.
    for (int i = 0; i < 50; ++i) {
        stats = Ctl({"stats", "--json"});
        if (Has(stats.out, "\"MessagesIn\": 3, \"MessagesOut\": 1"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(Has(stats.out, "\"MessagesIn\": 3, \"MessagesOut\": 1")) << stats.out;
}
