// SMTP submission and plain relay through the running proxy.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Action codes given to FilterText as its second argument: judging by the expected outputs, 0 adds
// the named header with the given text after the existing ones, and 2 removes headers of that
// name.
constexpr int kAddHeader = 0;
constexpr int kDeleteHeader = 2;

// Each test starts here after the greeting, in command mode. The server entry and both filters
// carry 0 as their first argument, where the POP3 tests use 1 for both.
class SmtpProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        ProxyConfig config;
        config.servers.push_back(MakeServer(0, m_upstream.Port()));
        config.filters = {FilterText(0, kAddHeader, "X-Out", "sent"),
                          FilterText(0, kDeleteHeader, "X-Drop", "")};
        m_proxy = std::make_unique<Proxy>(config);
        // A fatal failure inside SetUp makes gtest skip the test body, so no test runs against a
        // proxy that never came up.
        ASSERT_TRUE(m_proxy->Ready()) << m_proxy->Output();
        m_client = ConnectTo(config.servers[0].localPort);
        ASSERT_TRUE(m_client.Valid());
        // Accepted only after the client has connected, because the connection accepted here is
        // the one the proxy opens for this client.
        m_server = m_upstream.Accept();
        ASSERT_TRUE(m_server.Valid());
        ASSERT_TRUE(m_server.Send("220 sink\r\n"));
        ASSERT_EQ(m_client.ReadUntil("\r\n"), "220 sink\r\n");
    }

    // The client's bytes as the server gets them, then the server's reply
    // as the client gets it.
    void Exchange(const std::string& command, const std::string& reply) {
        // A failed ASSERT here returns from Exchange only, and the test goes on. Reading exactly
        // command.size() bytes means a pipelined block of several commands must arrive as one
        // unchanged run.
        ASSERT_TRUE(m_client.Send(command));
        EXPECT_EQ(m_server.ReadExactly(command.size()), command);
        ASSERT_TRUE(m_server.Send(reply));
        EXPECT_EQ(m_client.ReadExactly(reply.size()), reply);
    }

    Upstream m_upstream;
    std::unique_ptr<Proxy> m_proxy;
    Peer m_client;
    Peer m_server;
};

// The header block ends where "\r\n\r\n" begins, at offset 30, so 30 + 4 = 34 bytes (17 + 15 + 2)
// are headers. The line "..dotted" is still dot-stuffed and must reach the server as it is.
const std::string kMessage = "Subject: report\r\nFrom: me@here\r\n\r\nBody line\r\n..dotted\r\n";

TEST_F(SmtpProxy, DataIsFilteredOnTheWayToTheServerAndCounted) {
    Exchange("MAIL FROM:<me@here>\r\n", "250 ok\r\n");
    Exchange("RCPT TO:<you@there>\r\n", "250 ok\r\n");
    Exchange("DATA\r\n", "354 go ahead\r\n");
    const std::string data = kMessage + ".\r\n";
    ASSERT_TRUE(m_client.Send(data));
    // X-Out goes after the last client header and before the blank line, while the body passes
    // untouched.
    EXPECT_EQ(
        m_server.ReadUntil("\r\n.\r\n"),
        "Subject: report\r\nFrom: me@here\r\nX-Out: sent\r\n\r\nBody line\r\n..dotted\r\n.\r\n");
    ASSERT_TRUE(m_server.Send("250 queued\r\n"));
    EXPECT_EQ(m_client.ReadUntil("\r\n"), "250 queued\r\n");

    // Waits for MessagesOut to reach 1, so the other counters are read after this message has been
    // counted.
    auto counters = m_proxy->WaitCounters({{"MessagesOut", 1}});
    EXPECT_EQ(counters["MessagesOut"], 1);
    // BytesOut is the size of what the client sent (kMessage plus ".\r\n"), not of the longer
    // filtered text.
    EXPECT_EQ(counters["BytesOut"], static_cast<int64_t>(data.size()));
    // Zero, because the only change here is the added X-Out header and nothing is cut.
    EXPECT_EQ(counters["CutData"], 0);
    EXPECT_EQ(counters["MessagesIn"], 0);
    // Only the header block goes through the filters; the body streams.
    EXPECT_EQ(counters["FilteredData"], static_cast<int64_t>(kMessage.find("\r\n\r\n") + 4));

    // Command mode again.
    Exchange("QUIT\r\n", "221 bye\r\n");
}

TEST_F(SmtpProxy, ABareLfEndsAHeaderLineForTheFilters) {
    // A server that takes a bare LF as a line end would have stored X-Drop
    // as a header of its own, unfiltered.
    Exchange("MAIL FROM:<me@here>\r\n", "250 ok\r\n");
    Exchange("RCPT TO:<you@there>\r\n", "250 ok\r\n");
    Exchange("DATA\r\n", "354 go ahead\r\n");
    // The bare LF after "Subject: report" ends that line, so X-Drop is a line of its own and is
    // deleted. Subject leaves with CR LF.
    ASSERT_TRUE(
        m_client.Send("Subject: report\nX-Drop: secret\r\nFrom: me@here\r\n\r\nBody\r\n.\r\n"));
    EXPECT_EQ(m_server.ReadUntil("\r\n.\r\n"),
              "Subject: report\r\nFrom: me@here\r\nX-Out: sent\r\n\r\nBody\r\n.\r\n");
    ASSERT_TRUE(m_server.Send("250 queued\r\n"));
    EXPECT_EQ(m_client.ReadUntil("\r\n"), "250 queued\r\n");
    EXPECT_EQ(m_proxy->WaitCounters({{"MessagesOut", 1}})["MessagesOut"], 1);
}

// Replies that refuse the transfer where 354 was due; the client's next
// command must reach the server, not be swallowed as message text.
struct RefusalCase {
    // commands goes out as one write and replies comes back as one write, so the pipelined case
    // tests how the proxy pairs each reply with its command.
    const char* name;
    std::string commands;
    std::string replies;
};
std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
    return out << c.name;
}

class SmtpRefusal : public SmtpProxy, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SmtpRefusal, RefusedDataReturnsToCommandMode) {
    // The RSET exchange compares exact bytes, so it fails if the proxy still treats the client's
    // text as message data.
    Exchange(GetParam().commands, GetParam().replies);
    Exchange("RSET\r\n", "250 reset\r\n");
    // And a following transaction is still filtered.
    Exchange("MAIL FROM:<me@here>\r\nRCPT TO:<you@there>\r\nDATA\r\n",
             "250 ok\r\n250 ok\r\n354 go\r\n");
    ASSERT_TRUE(m_client.Send(kMessage + ".\r\n"));
    auto got = m_server.ReadUntil("\r\n.\r\n");
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("X-Out: sent\r\n"), std::string::npos) << *got;
}

// The third case is a multi-line reply: "451-" continues the reply, and only the "451 " line ends
// it.
INSTANTIATE_TEST_SUITE_P(
    Replies, SmtpRefusal,
    ::testing::Values(
        RefusalCase{"Plain", "DATA\r\n", "503 need recipients\r\n"},
        RefusalCase{"PipelinedAllRecipientsRefused", "MAIL FROM:<a@b>\r\nRCPT TO:<x@y>\r\nDATA\r\n",
                    "250 ok\r\n550 no such user\r\n554 no valid recipients\r\n"},
        RefusalCase{"MultiLineRefusal", "DATA\r\n", "451-try again\r\n451 later\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Replies pair with commands in order: the 550 belongs to the first RCPT and the 354 to DATA, so
// the transfer still opens and is filtered.
TEST_F(SmtpProxy, PipelinedRecipientRefusalKeepsTheAcceptedTransfer) {
    // One recipient refused, DATA accepted: the message is collected.
    Exchange("MAIL FROM:<a@b>\r\nRCPT TO:<x@y>\r\nRCPT TO:<ok@y>\r\nDATA\r\n",
             "250 ok\r\n550 no such user\r\n250 ok\r\n354 go\r\n");
    ASSERT_TRUE(m_client.Send(kMessage + ".\r\n"));
    auto got = m_server.ReadUntil("\r\n.\r\n");
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("X-Out: sent\r\n"), std::string::npos) << *got;
}

// An empty message is a terminator sent straight after 354.
TEST_F(SmtpProxy, EmptyMessageEndsAtOnce) {
    Exchange("DATA\r\n", "354 go\r\n");
    ASSERT_TRUE(m_client.Send(".\r\n"));
    // Only the last three bytes are checked, so anything the proxy writes before the terminator is
    // left open.
    auto got = m_server.ReadUntil(".\r\n");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->substr(got->size() - 3), ".\r\n");
    EXPECT_EQ(m_proxy->WaitCounters({{"MessagesOut", 1}})["MessagesOut"], 1);
}

// Messages as a server finds them in what it read: only at CR LF "." CR LF
// (strict), or at any line holding only "." whatever its line ends (lenient).
size_t CountMessages(const std::string& data, bool lenient) {
    // Example: "a\r\n.\r\nb\n.\n" gives a strict count of 1, for the ".\r" line that follows
    // "\r\n", and a lenient count of 2, adding the bare "." line.
    size_t count = 0;
    size_t start = 0;
    while (start < data.size()) {
        const size_t lf = data.find('\n', start);
        // Text after the last LF is not a complete line and is never counted.
        if (lf == std::string::npos)
            break;
        std::string line = data.substr(start, lf - start);
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr)
            line.pop_back();
        // The start >= 2 guard means a dot line at the very start of the data never counts
        // strictly.
        const bool afterCrLf = start >= 2 && data.compare(start - 2, 2, "\r\n") == 0;
        if (line == "." && (lenient || (cr && afterCrLf)))
            ++count;
        start = lf + 1;
    }
    return count;
}

// Each variant puts a lone dot with mixed line ends between "line" and a second transaction. Both
// counts being exactly 1 means that neither kind of server would see the smuggled commands as
// commands.
TEST_F(SmtpProxy, LoneDotsEndNoMessageAtAStrictOrALenientServer) {
    const char* variants[] = {"\n.\n", "\r\n.\n", "\n.\r\n"};
    int n = 0;
    for (const char* dot : variants) {
        // Failures are labelled with the variant number, 1 to 3.
        SCOPED_TRACE(++n);
        Exchange("MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", "250 ok\r\n250 ok\r\n354 go\r\n");
        const std::string smuggled = "MAIL FROM:<x@y>\r\nRCPT TO:<z@w>\r\nDATA\r\nSubject: s\r\n";
        ASSERT_TRUE(
            m_client.Send("Subject: carrier\r\n\r\nline" + std::string(dot) + smuggled + ".\r\n"));
        auto got = m_server.ReadUntil("\r\n.\r\n");
        ASSERT_TRUE(got);
        EXPECT_EQ(CountMessages(*got, false), 1u) << *got;
        EXPECT_EQ(CountMessages(*got, true), 1u) << *got;
        EXPECT_NE(got->find("X-Out: sent\r\n"), std::string::npos) << *got;
        ASSERT_TRUE(m_server.Send("250 queued\r\n"));
        EXPECT_EQ(m_client.ReadUntil("\r\n"), "250 queued\r\n");
    }
    // All three transactions run on the same connection, one message each.
    EXPECT_EQ(m_proxy->WaitCounters({{"MessagesOut", 3}})["MessagesOut"], 3);
}

// STARTTLS pipelined behind EHLO is held back. The proxy drops the 250-STARTTLS line from the EHLO
// reply and then answers STARTTLS itself with a 454.
TEST_F(SmtpProxy, StartTlsBehindAnotherCommandIsAnsweredByTheProxy) {
    ASSERT_TRUE(m_client.Send("EHLO c\r\nSTARTTLS\r\n"));
    EXPECT_EQ(m_server.ReadUntil("\r\n"), "EHLO c\r\n");
    ASSERT_TRUE(m_server.Send("250-sink\r\n250-STARTTLS\r\n250 PIPELINING\r\n"));
    EXPECT_EQ(m_client.ReadUntil("TLS not available\r\n"),
              "250-sink\r\n250 PIPELINING\r\n454 4.7.0 TLS not available\r\n");
    // The dialogue goes on in plain text, and STARTTLS never reached the server.
    Exchange("NOOP\r\n", "250 ok\r\n");
}

// ---- plain relay

TEST(RelayProxy, MegabytesBothWaysByteForByteOnlyConnectionCounted) {
    // A plain relay: nothing here counts as a message, so the only counter expected above zero is
    // ConnectionsCount.
    OneSession session;
    ASSERT_TRUE(session.Start(3)) << (session.proxy ? session.proxy->Output() : "");
    Proxy& proxy = *session.proxy;
    Peer& client = session.client;
    Peer& server = session.server;

    // Bytes of every value, protocol markers among them, in a pattern that
    // shows any loss or reordering.
    auto pattern = [](size_t size, unsigned seed) {
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i)
            text[i] = static_cast<char>((i * 131 + seed + i / 977) & 0xff);
        const std::string markers = "RETR 1\r\nDATA\r\n\r\n.\r\n-ERR x\r\n";
        // With 3 << 20 bytes, the markers (27 bytes long) land at 1000 + k * 65536 for k = 0 to
        // 47, which gives 48 copies.
        for (size_t at = 1000; at + markers.size() < size; at += 65536) {
            text.replace(at, markers.size(), markers);
        }
        return text;
    };
    const std::string up = pattern(3 << 20, 7);
    const std::string down = pattern(3 << 20, 91);
    std::optional<std::string> gotUp, gotDown;
    // Both directions are in flight at once, with each side reading in its own thread, so neither
    // send waits on a peer that is not reading.
    std::thread serverSide([&] {
        server.Send(down);
        gotUp = server.ReadExactly(up.size(), 4 * kWaitMs);
    });
    std::thread clientSide([&] { gotDown = client.ReadExactly(down.size(), 4 * kWaitMs); });
    ASSERT_TRUE(client.Send(up));
    clientSide.join();
    serverSide.join();
    ASSERT_TRUE(gotUp && gotDown);
    EXPECT_TRUE(*gotUp == up);
    EXPECT_TRUE(*gotDown == down);

    // Closing the client must reach the server as the end of the stream, after all the bytes.
    client.Close();
    EXPECT_TRUE(server.WaitClosed());
    auto counters = proxy.WaitCounters({{"ConnectionsCount", 1}});
    for (const char* name : kCounterNames) {
        EXPECT_EQ(counters[name], std::string(name) == "ConnectionsCount" ? 1 : 0) << name;
    }
}

}  // namespace
}  // namespace e2e
