// A message reaches the other side the same, filtered once, whatever reads
// its text arrives in: the header end and the end line split at every place,
// and the session is back in command mode after it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_core.h"
#include "filter/filter_list.h"
#include "net/listen_socket.h"
#include "net/server_list.h"
#include "session/mail_session.h"

namespace {

// A session between two socket pairs; the test plays both peers and hands
// the session each read itself.
class Dialogue {
  public:
    explicit Dialogue(int32_t protocol) : m_listener(nullptr, nullptr) {
        m_entry.m_nProtocol = protocol;
        m_session = CreateSession(m_listener, m_entry);
        m_mail = dynamic_cast<CMailSession*>(m_session.get());
        int client[2] = {-1, -1};
        int server[2] = {-1, -1};
        if (m_mail == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, client) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, server) != 0)
            return;
        m_mail->AttachForTest(client[0], server[0]);
        m_clientPeer = client[1];
        m_serverPeer = server[1];
    }
    ~Dialogue() {
        m_session.reset();
        for (int fd : {m_clientPeer, m_serverPeer}) {
            if (fd >= 0)
                close(fd);
        }
    }
    Dialogue(const Dialogue&) = delete;
    Dialogue& operator=(const Dialogue&) = delete;

    bool Ready() const { return m_clientPeer >= 0 && m_serverPeer >= 0; }
    CMailSession& Session() { return *m_mail; }
    void FromClient(std::string_view block) { m_mail->ProcessData(m_mail->ClientSocket(), block); }
    void FromServer(std::string_view block) { m_mail->ProcessData(m_mail->ServerSocket(), block); }
    // Everything written to that peer since the last call.
    std::string ClientGot() { return Drain(m_clientPeer); }
    std::string ServerGot() { return Drain(m_serverPeer); }

  private:
    static std::string Drain(int fd) {
        std::string got;
        char buffer[4096];
        for (int i = 0; i < 1000; ++i) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    CListenSocket m_listener;
    CServerEntry m_entry;
    std::unique_ptr<CProxyConnection> m_session;
    CMailSession* m_mail = nullptr;
    int m_clientPeer = -1;
    int m_serverPeer = -1;
};

std::string Stored(std::string text) {
    for (char& c : text) {
        if (c == '|')
            c = '\x87';
    }
    return text;
}

class MessageSplit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Status records go nowhere: no control client can exist there.
        setenv("MAVO_RUNTIME_DIR", "/nonexistent/mavo-split-test", 1);
        CFilterList& filters = LoadFilterList();
        filters.Clear();
        for (const char* stored :
             {"0|0|0|X-Out|sent|0", "0|1|0|X-Mavo|seen|0", "0|1|2|X-Drop||0", "0|0|2|X-Drop||0"})
            filters.Add(ParseFilter(Stored(stored)));
    }
    // The server core made on the way owns the filter list: both go before
    // the process's static objects do.
    static void TearDownTestSuite() { DestroyServerCore(); }
};

// Pieces of `text`: cut at each of `cuts` (ascending, within the text).
std::vector<std::string> Cut(const std::string& text, const std::vector<size_t>& cuts) {
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t at : cuts) {
        pieces.push_back(text.substr(from, at - from));
        from = at;
    }
    pieces.push_back(text.substr(from));
    return pieces;
}

// Every way to cut the text in two, and in three with both cuts near the
// header end or near the end line.
std::vector<std::vector<size_t>> Splits(const std::string& text, size_t headerEnd) {
    std::vector<std::vector<size_t>> splits = {{}};
    for (size_t at = 1; at < text.size(); ++at)
        splits.push_back({at});
    for (size_t centre : {headerEnd, text.size() - 3}) {
        const size_t low = centre > 4 ? centre - 4 : 1;
        const size_t high = std::min(centre + 4, text.size() - 1);
        for (size_t a = low; a <= high; ++a) {
            for (size_t b = a + 1; b <= high; ++b)
                splits.push_back({a, b});
        }
    }
    return splits;
}

std::string Describe(const std::vector<size_t>& cuts) {
    std::string text = "cut at";
    for (size_t at : cuts)
        text += " " + std::to_string(at);
    return cuts.empty() ? "one read" : text;
}

const std::string kSmtpHeaders = "Subject: report\r\nX-Drop: x\r\nFrom: me@here\r\n\r\n";
const std::string kBody = "Body line.\r\n..dotted\r\n.\r\r\n\r\nlast.\r\n";

TEST_F(MessageSplit, SmtpDataArrivesFilteredOnceWhateverTheReads) {
    const std::string data = kSmtpHeaders + kBody + ".\r\n";
    const std::string expected =
        "Subject: report\r\nFrom: me@here\r\nX-Out: sent\r\n\r\n" + kBody + ".\r\n";
    for (const std::vector<size_t>& cuts : Splits(data, kSmtpHeaders.size())) {
        SCOPED_TRACE(Describe(cuts));
        Dialogue d(0);
        ASSERT_TRUE(d.Ready());
        d.FromClient("DATA\r\n");
        EXPECT_EQ(d.ServerGot(), "DATA\r\n");
        d.FromServer("354 go ahead\r\n");
        EXPECT_EQ(d.ClientGot(), "354 go ahead\r\n");
        for (const std::string& piece : Cut(data, cuts))
            d.FromClient(piece);
        EXPECT_EQ(d.ServerGot(), expected);
        EXPECT_FALSE(d.Session().m_bInMessage);
        EXPECT_FALSE(d.Session().m_bPassThrough);
        // A command again, passed on as it is.
        d.FromServer("250 queued\r\n");
        d.FromClient("NOOP\r\n");
        EXPECT_EQ(d.ServerGot(), "NOOP\r\n");
    }
}

TEST_F(MessageSplit, PopRetrievalArrivesFilteredOnceWhateverTheReads) {
    const std::string status = "+OK 60 octets\r\n";
    const std::string headers = "Subject: hello\r\nX-Drop: secret\r\nFrom: a@b\r\n\r\n";
    const std::string reply = status + headers + kBody + ".\r\n";
    // The status line has no ": " and is rebuilt as a header line.
    const std::string expected =
        "+OK 60 octets: \r\nSubject: hello\r\nFrom: a@b\r\nX-Mavo: seen\r\n\r\n" + kBody + ".\r\n";
    for (const std::vector<size_t>& cuts : Splits(reply, status.size() + headers.size())) {
        SCOPED_TRACE(Describe(cuts));
        Dialogue d(1);
        ASSERT_TRUE(d.Ready());
        d.FromClient("RETR 1\r\n");
        EXPECT_EQ(d.ServerGot(), "RETR 1\r\n");
        for (const std::string& piece : Cut(reply, cuts))
            d.FromServer(piece);
        EXPECT_EQ(d.ClientGot(), expected);
        EXPECT_FALSE(d.Session().m_bInMessage);
        d.FromServer("+OK 1 60\r\n");
        EXPECT_EQ(d.ClientGot(), "+OK 1 60\r\n");
    }
}

TEST_F(MessageSplit, SmtpReplyToDataDecidesWhateverTheReads) {
    // The client's commands, the server's replies, and whether the reply
    // that settles DATA refuses the transfer.
    struct Case {
        const char* name;
        std::string commands;
        std::string replies;
        bool refused;
    };
    const Case cases[] = {
        {"accepted", "DATA\r\n", "354 go ahead\r\n", false},
        {"refused", "DATA\r\n", "503 need recipients\r\n", true},
        {"refused, bare code", "DATA\r\n", "554\r\n", true},
        {"multi-line refusal", "DATA\r\n", "451-try again\r\n451 later\r\n", true},
        {"pipelined, all recipients refused", "MAIL FROM:<a@b>\r\nRCPT TO:<x@y>\r\nDATA\r\n",
         "250 ok\r\n550 no such user\r\n554 no valid recipients\r\n", true},
        {"pipelined, one recipient refused",
         "MAIL FROM:<a@b>\r\nRCPT TO:<x@y>\r\nRCPT TO:<ok@y>\r\nDATA\r\n",
         "250 ok\r\n550-no such\r\n550 user\r\n250 ok\r\n354 go\r\n", false},
    };
    for (const Case& c : cases) {
        for (size_t cut = 0; cut < c.replies.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", replies cut at " + std::to_string(cut));
            Dialogue d(0);
            ASSERT_TRUE(d.Ready());
            d.FromClient(c.commands);
            EXPECT_EQ(d.ServerGot(), c.commands);
            for (const std::string& piece :
                 Cut(c.replies, cut == 0 ? std::vector<size_t>{} : std::vector<size_t>{cut}))
                d.FromServer(piece);
            EXPECT_EQ(d.ClientGot(), c.replies);
            // Refused: a command again, passed on at once. Accepted: message
            // text, held until its header block is complete.
            d.FromClient("RSET\r\n");
            EXPECT_EQ(d.ServerGot(), c.refused ? "RSET\r\n" : "");
            EXPECT_EQ(d.Session().m_bInMessage, !c.refused);
        }
    }
}

TEST_F(MessageSplit, EndLineOnlyAsAnEmptyMessageOrFollowedByACommand) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        // What follows the message in its last read, passed on unchanged.
        std::string after;
    };
    const std::string message = kSmtpHeaders + kBody;
    const Case cases[] = {
        // The line end of "DATA" is the first of the empty message's end.
        {"empty message", {".\r\n"}, ""},
        {"empty message, full stop alone", {".", "\r\n"}, ""},
        {"empty message, line end split", {".\r", "\n"}, ""},
        {"next command in the same read", {message + ".\r\nQUIT\r\n"}, "QUIT\r\n"},
        {"next command after a split end line", {message + ".\r", "\nQUIT\r\n"}, "QUIT\r\n"},
    };
    std::string emptyOutput;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogue d(0);
        ASSERT_TRUE(d.Ready());
        d.FromClient("DATA\r\n");
        d.FromServer("354 go ahead\r\n");
        d.ServerGot();
        for (const std::string& piece : c.pieces)
            d.FromClient(piece);
        const std::string got = d.ServerGot();
        EXPECT_FALSE(d.Session().m_bInMessage);
        ASSERT_GE(got.size(), 3 + c.after.size());
        EXPECT_EQ(got.substr(got.size() - c.after.size() - 3), ".\r\n" + c.after);
        if (c.pieces.front().starts_with(".")) {
            // However it is split, the empty message gives the same text.
            if (emptyOutput.empty())
                emptyOutput = got;
            EXPECT_EQ(got, emptyOutput);
        } else {
            EXPECT_NE(got.find("X-Out: sent\r\n\r\n" + kBody + ".\r\n"), std::string::npos) << got;
        }
    }
}

}  // namespace
