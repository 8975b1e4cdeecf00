// POP3 retrieval through the running proxy against a scripted server.
#include <gtest/gtest.h>

#include <ostream>
#include <thread>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr int kAddHeader = 0;
constexpr int kDeleteHeader = 2;

class Pop3Proxy : public ::testing::Test {
  protected:
    void StartProxy(ServerEntryConfig entry = {}, std::map<std::string, std::string> common = {}) {
        entry.localPort = FreePort();
        entry.serverPort = m_upstream.Port();
        entry.protocol = 1;
        ProxyConfig config;
        config.servers.push_back(entry);
        config.filters = {FilterText(1, kAddHeader, "X-Mavo", "seen"),
                          FilterText(1, kDeleteHeader, "X-Drop", "")};
        config.common = std::move(common);
        m_proxy = std::make_unique<Proxy>(config);
        ASSERT_TRUE(m_proxy->Ready()) << m_proxy->Output();
        m_client = ConnectTo(config.servers[0].localPort);
        ASSERT_TRUE(m_client.Valid());
        m_server = m_upstream.Accept();
        ASSERT_TRUE(m_server.Valid());
        ASSERT_TRUE(m_server.Send("+OK ready\r\n"));
        ASSERT_EQ(m_client.ReadUntil("\r\n"), "+OK ready\r\n");
    }

    // Client command, and the bytes the server received for it.
    std::optional<std::string> Command(const std::string& line) {
        if (!m_client.Send(line))
            return std::nullopt;
        return m_server.ReadUntil("\r\n");
    }

    Upstream m_upstream;
    std::unique_ptr<Proxy> m_proxy;
    Peer m_client;
    Peer m_server;
};

const std::string kStatus = "+OK 60 octets\r\n";
const std::string kHeaders = "Subject: hello\r\nX-Drop: secret\r\nFrom: a@b\r\n\r\n";
const std::string kBody = "line one\r\n..dot stuffed\r\nlast\r\n";
// The status line goes on as it came; the added header goes after the
// others, the deleted one is gone.
const std::string kFiltered =
    "+OK 60 octets\r\nSubject: hello\r\nFrom: a@b\r\nX-Mavo: seen\r\n\r\n";

// How the server's reply is cut into writes; each case ends the same message.
struct SplitCase {
    const char* name;
    std::vector<std::string> pieces;
};
std::ostream& operator<<(std::ostream& out, const SplitCase& c) {
    return out << c.name;
}

class Pop3Split : public Pop3Proxy, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Pop3Split, RetrFiltersHeadersRelaysBodyAndCounts) {
    StartProxy();
    ASSERT_EQ(Command("RETR 1\r\n"), "RETR 1\r\n");
    std::string sent;
    for (const std::string& piece : GetParam().pieces) {
        ASSERT_TRUE(m_server.Send(piece));
        sent += piece;
        // Separate reads on the proxy's side.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_EQ(sent, kStatus + kHeaders + kBody + ".\r\n");
    auto got = m_client.ReadUntil("\r\n.\r\n");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, kFiltered + kBody + ".\r\n");

    const int64_t in = static_cast<int64_t>(sent.size());
    const int64_t out = static_cast<int64_t>(got->size());
    auto counters = m_proxy->WaitCounters({{"MessagesIn", 1}});
    EXPECT_EQ(counters["MessagesIn"], 1);
    EXPECT_EQ(counters["BytesIn"], in);
    EXPECT_EQ(counters["CutData"], in - out);
    EXPECT_EQ(counters["MessagesOut"], 0);
    EXPECT_EQ(counters["ConnectionsCount"], 1);
    // The header block, however the reads fell; the status line is a reply.
    EXPECT_EQ(counters["FilteredData"], static_cast<int64_t>(kHeaders.size()));

    // Back in command mode: the next command goes through as it is.
    ASSERT_EQ(Command("STAT\r\n"), "STAT\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Splits, Pop3Split,
    ::testing::Values(
        SplitCase{"OneBlock", {kStatus + kHeaders + kBody + ".\r\n"}},
        SplitCase{"HeadersThenBodyAndEnd", {kStatus + kHeaders, kBody + ".\r\n"}},
        SplitCase{"EndMarkerSplitAfterDot", {kStatus + kHeaders + kBody + ".", "\r\n"}},
        SplitCase{"EndMarkerSplitAfterCr", {kStatus + kHeaders + kBody + ".\r", "\n"}},
        SplitCase{"HeaderEndSplit",
                  {kStatus + "Subject: hello\r\nX-Drop: secret\r\nFrom: a@b\r\n\r", "\n" + kBody,
                   ".\r\n"}},
        SplitCase{"StatusAlone", {kStatus, kHeaders + kBody, ".\r\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pop3Proxy, ErrorReplyReturnsToCommandMode) {
    StartProxy();
    ASSERT_EQ(Command("RETR 9\r\n"), "RETR 9\r\n");
    ASSERT_TRUE(m_server.Send("-ERR no such message\r\n"));
    EXPECT_EQ(m_client.ReadUntil("\r\n"), "-ERR no such message\r\n");
    // A multi-line reply in command mode is relayed untouched.
    ASSERT_EQ(Command("LIST\r\n"), "LIST\r\n");
    const std::string list = "+OK\r\n1 60\r\nSubject: x\r\n.\r\n";
    ASSERT_TRUE(m_server.Send(list));
    EXPECT_EQ(m_client.ReadUntil("\r\n.\r\n"), list);
    EXPECT_EQ(m_proxy->Counters()["MessagesIn"], 0);
}

TEST_F(Pop3Proxy, CommandsInAnyCaseAreFollowed) {
    // Servers take commands in any case, so the proxy does: a "retr" in
    // small letters must not fetch a message past the filters.
    StartProxy();
    ASSERT_EQ(Command("retr 1\r\n"), "retr 1\r\n");
    ASSERT_TRUE(m_server.Send(kStatus + kHeaders + kBody + ".\r\n"));
    EXPECT_EQ(m_client.ReadUntil("\r\n.\r\n"), kFiltered + kBody + ".\r\n");
    EXPECT_EQ(m_proxy->WaitCounters({{"MessagesIn", 1}})["MessagesIn"], 1);
}

TEST_F(Pop3Proxy, MessageWithoutEmptyLineEndsIntact) {
    StartProxy();
    ASSERT_EQ(Command("RETR 1\r\n"), "RETR 1\r\n");
    ASSERT_TRUE(m_server.Send("+OK\r\nSubject: only headers\r\n.\r\n"));
    // Rebuilt with an empty line after the headers; the end line unharmed.
    EXPECT_EQ(m_client.ReadUntil("\r\n.\r\n"),
              "+OK\r\nSubject: only headers\r\nX-Mavo: seen\r\n\r\n.\r\n");
    EXPECT_EQ(m_proxy->WaitCounters({{"MessagesIn", 1}})["MessagesIn"], 1);
}

TEST_F(Pop3Proxy, ZeroBytesDoNotStopFiltering) {
    StartProxy();
    // A zero byte must not let a header past the filters: in the body it is
    // just a byte, in a header line it is dropped (readers cut lines there).
    const std::string zeroInBody = std::string("line\0one\r\n", 10) + "last\r\n";
    ASSERT_EQ(Command("RETR 1\r\n"), "RETR 1\r\n");
    ASSERT_TRUE(m_server.Send(kStatus + kHeaders + zeroInBody + ".\r\n"));
    EXPECT_EQ(m_client.ReadUntil("\r\n.\r\n"), kFiltered + zeroInBody + ".\r\n");

    ASSERT_EQ(Command("RETR 2\r\n"), "RETR 2\r\n");
    ASSERT_TRUE(m_server.Send(kStatus + std::string("Subject: a\0b\r\nX-Drop: x\r\n", 25) + "\r\n" +
                              kBody + ".\r\n"));
    EXPECT_EQ(m_client.ReadUntil("\r\n.\r\n"),
              kStatus + "Subject: ab\r\nX-Mavo: seen\r\n\r\n" + kBody + ".\r\n");
}

TEST_F(Pop3Proxy, HeaderLinesEndWhereMailProgramsEndThem) {
    // "Subject: ab\nX-Drop: secret" was one line to the filters, while a
    // mail program that takes a bare LF as a line end showed X-Drop.
    StartProxy();
    struct Case {
        const char* what;
        std::string headers;
        std::string filtered;
    };
    const Case cases[] = {
        {"bare LF", "Subject: ab\nX-Drop: secret\r\nFrom: a@b\r\n\r\n",
         "Subject: ab\r\nFrom: a@b\r\nX-Mavo: seen\r\n\r\n"},
        {"LF line ends only", "Subject: ab\nX-Drop: secret\nFrom: a@b\n\n",
         "Subject: ab\r\nFrom: a@b\r\nX-Mavo: seen\r\n\r\n"},
        // Some programs end a line at a lone CR, others do not: it leaves as
        // a blank, so that none of them shows X-Drop as a header.
        {"lone CR", "Subject: ab\rX-Drop: secret\r\nFrom: a@b\r\n\r\n",
         "Subject: ab X-Drop: secret\r\nFrom: a@b\r\nX-Mavo: seen\r\n\r\n"},
    };
    int retrieved = 0;
    for (const Case& c : cases) {
        const std::string command = "RETR " + std::to_string(++retrieved) + "\r\n";
        ASSERT_EQ(Command(command), command) << c.what;
        ASSERT_TRUE(m_server.Send(kStatus + c.headers + kBody + ".\r\n")) << c.what;
        EXPECT_EQ(m_client.ReadUntil("\r\n.\r\n"), kStatus + c.filtered + kBody + ".\r\n")
            << c.what;
    }
    EXPECT_EQ(m_proxy->WaitCounters({{"MessagesIn", retrieved}})["MessagesIn"], retrieved);
}

struct LoginCase {
    const char* name;
    std::string user;
    std::string password;
    std::string expectUser;
    std::string expectPass;
};
std::ostream& operator<<(std::ostream& out, const LoginCase& c) {
    return out << c.name;
}

class Pop3Login : public Pop3Proxy, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(Pop3Login, CredentialsReplacedOnlyWhenBothStored) {
    ServerEntryConfig entry;
    entry.user = GetParam().user;
    entry.password = GetParam().password;
    StartProxy(entry);
    EXPECT_EQ(Command("USER client\r\n"), GetParam().expectUser);
    ASSERT_TRUE(m_server.Send("+OK\r\n"));
    ASSERT_TRUE(m_client.ReadUntil("\r\n"));
    EXPECT_EQ(Command("PASS typed\r\n"), GetParam().expectPass);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Pop3Login,
    ::testing::Values(LoginCase{"Both", "alice", "s3cret", "USER alice\r\n", "PASS s3cret\r\n"},
                      LoginCase{"UserOnly", "alice", "", "USER client\r\n", "PASS typed\r\n"},
                      LoginCase{"Neither", "", "", "USER client\r\n", "PASS typed\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pop3Proxy, ReloadDuringASessionKeepsItsServerEntry) {
    // A reload rebuilds the server list; a running session still rewrites the
    // login from the entry it started with (under the sanitizers a session
    // holding on to the old list's entry is a use after free).
    ServerEntryConfig entry;
    entry.user = "alice";
    entry.password = "s3cret";
    StartProxy(entry);
    const std::filesystem::path out = m_proxy->Dir() / "reload.txt";
    pid_t reload = m_proxy->SpawnControl({"reload"}, out);
    ASSERT_GT(reload, 0);
    ASSERT_TRUE(WaitExit(reload, kWaitMs));
    EXPECT_EQ(Command("USER client\r\n"), "USER alice\r\n");
    ASSERT_TRUE(m_server.Send("+OK\r\n"));
    ASSERT_TRUE(m_client.ReadUntil("\r\n"));
    EXPECT_EQ(Command("PASS typed\r\n"), "PASS s3cret\r\n");
}

TEST_F(Pop3Proxy, LoginInAnyCaseIsRewritten) {
    // Stored credentials replace "whatever the mail program sends".
    ServerEntryConfig entry;
    entry.user = "alice";
    entry.password = "s3cret";
    StartProxy(entry);
    EXPECT_EQ(Command("user client\r\n"), "USER alice\r\n");
    ASSERT_TRUE(m_server.Send("+OK\r\n"));
    EXPECT_EQ(m_client.ReadUntil("\r\n"), "+OK\r\n");
    EXPECT_EQ(Command("Pass guess\r\n"), "PASS s3cret\r\n");
}

TEST_F(Pop3Proxy, RunState2RebuildsWithoutFilteringAndCounts) {
    StartProxy({}, {{"Enabled", "2"}});
    ASSERT_EQ(Command("RETR 1\r\n"), "RETR 1\r\n");
    const std::string message = kStatus + kHeaders + kBody + ".\r\n";
    ASSERT_TRUE(m_server.Send(message));
    auto got = m_client.ReadUntil("\r\n.\r\n");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, kStatus + kHeaders + kBody + ".\r\n");
    auto counters = m_proxy->WaitCounters({{"MessagesIn", 1}});
    EXPECT_EQ(counters["MessagesIn"], 1);
    EXPECT_EQ(counters["BytesIn"], static_cast<int64_t>(message.size()));
    EXPECT_EQ(counters["CutData"], static_cast<int64_t>(message.size() - got->size()));
    EXPECT_GT(counters["FilteredData"], 0);
}

TEST_F(Pop3Proxy, LargeHeaderBlockIsFiltered) {
    StartProxy();
    ASSERT_EQ(Command("RETR 1\r\n"), "RETR 1\r\n");
    // Some 3 MB of header lines: far more than a header block needs, but
    // still filtered, not waved through.
    std::string headers = "X-Drop: first\r\n";
    for (int i = 0; headers.size() < 3 * 1024 * 1024; ++i)
        headers += "X-Long-" + std::to_string(i) + ": " + std::string(200, 'v') + "\r\n";
    const std::string message = kStatus + headers + "\r\nbody\r\n.\r\n";
    std::thread writer([&] { m_server.Send(message); });
    auto got = m_client.ReadUntil("\r\n.\r\n", 3 * kWaitMs);
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->find("X-Drop"), std::string::npos);
    EXPECT_NE(got->find("X-Mavo: seen\r\n\r\nbody\r\n.\r\n"), std::string::npos);
    auto counters = m_proxy->WaitCounters({{"MessagesIn", 1}});
    EXPECT_EQ(counters["BytesIn"], static_cast<int64_t>(message.size()));
}

TEST_F(Pop3Proxy, EndlessHeaderBlockIsPassedOnUnfilteredAndLogged) {
    StartProxy();
    ASSERT_EQ(Command("RETR 1\r\n"), "RETR 1\r\n");
    // More header text than the proxy collects for one message, without an
    // empty line: it goes on as it came, and the log names the message.
    std::string headers = kStatus + "Message-ID: <endless@example.org>\r\n";
    for (int i = 0; headers.size() < 17 * 1024 * 1024; ++i)
        headers += "X-Long-" + std::to_string(i) + ": " + std::string(200, 'v') + "\r\n";
    std::string message = headers + ".\r\n";
    std::thread writer([&] { m_server.Send(message); });
    auto got = m_client.ReadUntil("\r\n.\r\n", 6 * kWaitMs);
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == message) << "lengths " << got->size() << " and " << message.size();
    auto counters = m_proxy->WaitCounters({{"MessagesIn", 1}});
    EXPECT_EQ(counters["BytesIn"], static_cast<int64_t>(message.size()));
    EXPECT_EQ(counters["CutData"], 0);
    EXPECT_TRUE(m_proxy->WaitForLog("<endless@example.org>")) << m_proxy->Output();
}

}  // namespace
}  // namespace e2e
