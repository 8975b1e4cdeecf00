// The dialogue is followed command by command: pipelined commands, replies
// and messages in any reads are each handled by what they are, so nothing
// reaches either side unfiltered and nothing the proxy must answer itself is
// relayed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/dialogue_fixture.h"
#include "session/header_budget.h"

namespace {

// Filters are loaded once for the whole suite, before any Dialogue is built, and destroyed after
// the last test. Every expectation below depends on the X-Drop, X-Out and X-Mavo rules in that
// list.
class DialogueTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { LoadTestFilters(); }
    static void TearDownTestSuite() { DestroyFilterList(); }
};

// Every way of cutting `text` in two, and the text whole.
std::vector<std::vector<std::string>> EveryCut(const std::string& text) {
    // The whole text comes first, then one two-piece split at each offset from 1 to size-1, so no
    // piece is empty. An n-byte text gives n cuts: "ab" gives {"ab"} and {"a","b"}.
    std::vector<std::vector<std::string>> cuts{{text}};
    for (size_t at = 1; at < text.size(); ++at)
        cuts.push_back({text.substr(0, at), text.substr(at)});
    return cuts;
}

// A RETR reply carrying an X-Drop header. RetrievedFiltered is what the client must get instead:
// X-Drop gone and "X-Mavo: seen" added at the end of the header block, with the status line, body
// and dot line unchanged.
std::string Retrieved(int n) {
    return "+OK message " + std::to_string(n) + "\r\nSubject: m" + std::to_string(n) +
           "\r\nX-Drop: spam\r\n\r\nbody " + std::to_string(n) + "\r\n.\r\n";
}
std::string RetrievedFiltered(int n) {
    return "+OK message " + std::to_string(n) + "\r\nSubject: m" + std::to_string(n) +
           "\r\nX-Mavo: seen\r\n\r\nbody " + std::to_string(n) + "\r\n.\r\n";
}

// The three messages and the QUIT reply arrive in every possible two-read split, including cuts
// inside a header or between CR and LF. Each message must still come out filtered.
TEST_F(DialogueTest, PipelinedRetrievalsAreEachFilteredWhateverTheReads) {
    const std::string replies = Retrieved(1) + Retrieved(2) + Retrieved(3) + "+OK bye\r\n";
    const std::string expected =
        RetrievedFiltered(1) + RetrievedFiltered(2) + RetrievedFiltered(3) + "+OK bye\r\n";
    for (const std::vector<std::string>& pieces : EveryCut(replies)) {
        SCOPED_TRACE("first read " + std::to_string(pieces[0].size()) + " bytes");
        // A fresh Dialogue for each cut, so no reply or message state carries over from the
        // previous split.
        Dialogue d(PROTO_POP3);
        ASSERT_TRUE(d.Ready());
        d.FromClient("RETR 1\r\nRETR 2\r\nretr 3\r\nQUIT\r\n");
        // Commands are relayed exactly as written, with lower-case "retr" kept.
        EXPECT_EQ(d.ServerGot(), "RETR 1\r\nRETR 2\r\nretr 3\r\nQUIT\r\n");
        for (const std::string& piece : pieces)
            d.FromServer(piece);
        EXPECT_EQ(d.ClientGot(), expected);
        // Zero pending replies shows that the four replies were matched to the four commands.
        EXPECT_EQ(d.Session().PendingReplies(), 0u);
        EXPECT_FALSE(d.Session().m_bInMessage);
    }
}

// The commands are cut at every byte, including inside "\r\n". They must reach the server
// unchanged, and RETR must still be recognised so that its reply, which arrives behind the NOOP
// reply, is filtered.
TEST_F(DialogueTest, CommandSplitAnywhereIsStillRecognised) {
    const std::string commands = "NOOP\r\nRETR 1\r\n";
    for (const std::vector<std::string>& pieces : EveryCut(commands)) {
        SCOPED_TRACE("first read " + std::to_string(pieces[0].size()) + " bytes");
        Dialogue d(PROTO_POP3);
        ASSERT_TRUE(d.Ready());
        for (const std::string& piece : pieces)
            d.FromClient(piece);
        EXPECT_EQ(d.ServerGot(), commands);
        d.FromServer("+OK\r\n" + Retrieved(1));
        EXPECT_EQ(d.ClientGot(), "+OK\r\n" + RetrievedFiltered(1));
    }
}

// TOP returns headers like RETR does, so the same header filters apply to its reply.
TEST_F(DialogueTest, TopRepliesAreFilteredLikeRetrievals) {
    Dialogue d(PROTO_POP3);
    ASSERT_TRUE(d.Ready());
    d.FromClient("TOP 1 0\r\n");
    EXPECT_EQ(d.ServerGot(), "TOP 1 0\r\n");
    d.FromServer("+OK\r\nSubject: x\r\nX-Drop: spam\r\n\r\n.\r\n");
    EXPECT_EQ(d.ClientGot(), "+OK\r\nSubject: x\r\nX-Mavo: seen\r\n\r\n.\r\n");
    // Not a retrieval: nothing is left to count for the next message.
    EXPECT_EQ(d.Session().m_nSourceBytes, 0);
    EXPECT_FALSE(d.Session().m_bInMessage);
}

TEST_F(DialogueTest, MultiLineRepliesAreRelayedWithoutTakingThemForReplies) {
    Dialogue d(PROTO_POP3);
    ASSERT_TRUE(d.Ready());
    // Lines of a listing that look like status lines must not be taken for
    // the replies to the commands after it.
    d.FromClient("LIST\r\nUIDL\r\nRETR 1\r\n");
    // "+OK fake" is a data line of the listing, and only the lone dot closes it; the UIDL reply's
    // "-ERR fake" works the same way.
    const std::string list = "+OK 2 messages\r\n1 100\r\n+OK fake\r\n.\r\n";
    const std::string uidl = "+OK\r\n1 abc\r\n-ERR fake\r\n.\r\n";
    d.FromServer(list + uidl + Retrieved(1));
    EXPECT_EQ(d.ClientGot(), list + uidl + RetrievedFiltered(1));
}

// STLS or STARTTLS queued behind another command is not forwarded. The proxy's own refusal must
// reach the client only after the server's reply to the earlier command, and a second NOOP after
// STLS is still relayed.
TEST_F(DialogueTest, TlsRequestedBehindAnotherCommandIsAnsweredInTurn) {
    struct Case {
        int32_t protocol;
        std::string commands;
        std::string forwarded;
        std::string reply;   // the server's reply to the first command
        std::string answer;  // the proxy's own, after it
    };
    const Case cases[] = {
        {PROTO_POP3, "NOOP\r\nSTLS\r\n", "NOOP\r\n", "+OK\r\n",
         "-ERR TLS is not available here\r\n"},
        {PROTO_POP3, "NOOP\r\nstls\r\nNOOP\r\n", "NOOP\r\nNOOP\r\n", "+OK\r\n",
         "-ERR TLS is not available here\r\n"},
        {PROTO_SMTP, "EHLO c\r\nSTARTTLS\r\n", "EHLO c\r\n", "250-hi\r\n250 STARTTLS\r\n",
         "454 4.7.0 TLS not available\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        Dialogue d(c.protocol);
        ASSERT_TRUE(d.Ready());
        d.FromClient(c.commands);
        EXPECT_EQ(d.ServerGot(), c.forwarded);
        // Nothing before the server's reply to the command ahead of it.
        EXPECT_EQ(d.ClientGot(), "");
        d.FromServer(c.reply);
        const std::string got = d.ClientGot();
        EXPECT_NE(got.find(c.answer), std::string::npos) << got;
        // For SMTP this also requires the STARTTLS line to be stripped from the EHLO reply that
        // goes to the client.
        EXPECT_EQ(got.find("STARTTLS"), std::string::npos) << got;
        // The server's reply, found by its first '+' or '2', must come before the proxy's refusal.
        EXPECT_LT(got.find_first_of("+2"), got.find(c.answer)) << got;
    }
}

// Two whole SMTP transactions and QUIT arrive from the client, in one read or split anywhere. Each
// message must reach the server filtered, and no reply may be left pending at the end.
TEST_F(DialogueTest, PipelinedSmtpTransactionsAreEachFiltered) {
    const std::string message1 = "Subject: one\r\nX-Drop: a\r\n\r\nfirst\r\n.\r\n";
    const std::string message2 = "Subject: two\r\nX-Drop: b\r\n\r\nsecond\r\n.\r\n";
    const std::string filtered1 = "Subject: one\r\nX-Out: sent\r\n\r\nfirst\r\n.\r\n";
    const std::string filtered2 = "Subject: two\r\nX-Out: sent\r\n\r\nsecond\r\n.\r\n";
    const std::string envelope = "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n";
    // Everything the client has in one write, or cut anywhere.
    const std::string client = envelope + message1 + envelope + message2 + "QUIT\r\n";
    for (const std::vector<std::string>& pieces : EveryCut(client)) {
        SCOPED_TRACE("first read " + std::to_string(pieces[0].size()) + " bytes");
        Dialogue d(PROTO_SMTP);
        ASSERT_TRUE(d.Ready());
        for (const std::string& piece : pieces)
            d.FromClient(piece);
        // The server answers each step as it comes; the proxy lets the
        // client's next bytes go only when the answer says what they are.
        std::string server = d.ServerGot();
        // Replies to MAIL, RCPT and DATA of the first transaction; the 354 is what lets the held
        // message text go.
        d.FromServer("250 ok\r\n250 ok\r\n354 go\r\n");
        server += d.ServerGot();
        // "250 queued" closes message one, and the rest answers the second envelope.
        d.FromServer("250 queued\r\n250 ok\r\n250 ok\r\n354 go\r\n");
        server += d.ServerGot();
        d.FromServer("250 queued\r\n221 bye\r\n");
        server += d.ServerGot();
        // The server's input is collected over all three steps, so this fixes the order and
        // content of what was sent, not how much went at each step.
        EXPECT_EQ(server, envelope + filtered1 + envelope + filtered2 + "QUIT\r\n");
        EXPECT_EQ(d.Session().PendingReplies(), 0u);
    }
}

// After a 503 to DATA, the bytes held behind it are sent as commands, not as message text, and no
// message is left open.
TEST_F(DialogueTest, RefusedDataLeavesTheHeldBytesCommands) {
    Dialogue d(PROTO_SMTP);
    ASSERT_TRUE(d.Ready());
    d.FromClient("DATA\r\nRSET\r\nNOOP\r\n");
    EXPECT_EQ(d.ServerGot(), "DATA\r\n");
    d.FromServer("503 need recipients\r\n");
    EXPECT_EQ(d.ServerGot(), "RSET\r\nNOOP\r\n");
    EXPECT_FALSE(d.Session().m_bInMessage);
}

// In the body, a line holding only a dot with a bare LF on either side is doubled, so a server
// that ends the message at such a line cannot end it early. "..", ".x" and CRLF-only text pass as
// they are.
TEST_F(DialogueTest, LoneDotsALenientServerCouldEndAtAreDoubled) {
    struct Case {
        const char* name;
        std::string inside;  // between "Subject: s\r\n\r\nline" and the real end
        std::string sent;
    };
    const Case cases[] = {
        {"bare LF both sides", "\n.\nMAIL FROM:<x@y>\n", "\n..\nMAIL FROM:<x@y>\n"},
        {"bare LF after", "\r\n.\nRCPT TO:<x@y>\r\n", "\r\n..\nRCPT TO:<x@y>\r\n"},
        {"bare LF before", "\n.\r\nDATA\r\n", "\n..\r\nDATA\r\n"},
        {"stuffed already", "\r\n..\r\n", "\r\n..\r\n"},
        {"dot and text", "\n.x\n", "\n.x\n"},
    };
    for (const Case& c : cases) {
        // The message always ends with a proper "\r\n.\r\n", which must remain the only end.
        const std::string data = "Subject: s\r\n\r\nline" + c.inside + "last\r\n.\r\n";
        const std::string expected =
            "Subject: s\r\nX-Out: sent\r\n\r\nline" + c.sent + "last\r\n.\r\n";
        for (const std::vector<std::string>& pieces : EveryCut(data)) {
            SCOPED_TRACE(std::string(c.name) + ", first read " + std::to_string(pieces[0].size()));
            Dialogue d(PROTO_SMTP);
            ASSERT_TRUE(d.Ready());
            d.FromClient("DATA\r\n");
            d.FromServer("354 go\r\n");
            // Drains the forwarded DATA command, so the next read holds only the message.
            d.ServerGot();
            for (const std::string& piece : pieces)
                d.FromClient(piece);
            EXPECT_EQ(d.ServerGot(), expected);
            EXPECT_FALSE(d.Session().m_bInMessage);
        }
    }
}

// The line after AUTH is held until the server replies. A challenge ("+ " for POP3, 334 for SMTP)
// makes that line a SASL answer, forwarded as-is even though it reads like RETR or DATA. Neither a
// message nor a pending reply may follow from it.
TEST_F(DialogueTest, SaslDataIsNeverTakenForCommands) {
    struct Case {
        int32_t protocol;
        std::string auth;
        std::string challenge;
        std::string done;
    };
    const Case cases[] = {
        {PROTO_POP3, "AUTH PLAIN\r\n", "+ \r\n", "+OK\r\n"},
        {PROTO_SMTP, "AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n", "235 ok\r\n"},
    };
    for (const Case& c : cases) {
        Dialogue d(c.protocol);
        ASSERT_TRUE(d.Ready());
        // The answer to the challenge looks like a command; it is not one.
        const std::string answer = c.protocol == PROTO_POP3 ? "RETR 1\r\n" : "DATA\r\n";
        d.FromClient(c.auth + answer);
        EXPECT_EQ(d.ServerGot(), c.auth);
        d.FromServer(c.challenge);
        EXPECT_EQ(d.ServerGot(), answer);
        d.FromServer(c.done);
        // The challenge and the final reply are relayed to the client unchanged.
        EXPECT_EQ(d.ClientGot(), c.challenge + c.done);
        EXPECT_FALSE(d.Session().m_bInMessage);
        EXPECT_EQ(d.Session().PendingReplies(), 0u);
    }
}

// The proxy refuses BDAT itself with 502 and drops its 12-byte chunk: "DATA\r\n" (6) + "X: y\r\n"
// (6). The chunk's DATA is therefore never seen as a command, and only the NOOP after it reaches
// the server.
TEST_F(DialogueTest, BdatIsRefusedAndItsChunkDropped) {
    Dialogue d(PROTO_SMTP);
    ASSERT_TRUE(d.Ready());
    d.FromClient("BDAT 12 LAST\r\nDATA\r\nX: y\r\nNOOP\r\n");
    EXPECT_EQ(d.ServerGot(), "NOOP\r\n");
    EXPECT_EQ(d.ClientGot(), "502 5.5.1 BDAT not available\r\n");
}

// With a stored user and password on the entry, the client's USER and PASS, in any case and with
// any arguments, go out upper-cased with the stored values.
TEST_F(DialogueTest, StoredLoginReplacesTheClientsInAnyCase) {
    CServerEntry entry;
    entry.m_nProtocol = PROTO_POP3;
    entry.m_strUser = "bob";
    entry.m_strPassword = "s3cret";
    Dialogue d(entry, SharedTestOwner());
    ASSERT_TRUE(d.Ready());
    d.FromClient("user intruder\r\nPass wrong\r\n");
    EXPECT_EQ(d.ServerGot(), "USER bob\r\nPASS s3cret\r\n");
}

// The limit is 100. a holds 80 and b holds 30, 110 in all, so only a, the first holder, may go on.
// Setting a to 0 leaves 30 held: b becomes the oldest and is woken, and c is woken too since 30 is
// under 100. Waiters are woken in the order they registered, and Forget drops b's 30 from Held().
TEST(HeaderBudget, OldestHolderGoesOnOthersWaitUntilRoomIsGiven) {
    CHeaderBudget budget;
    budget.SetLimit(100);
    int a = 0, b = 0, c = 0;
    budget.SetHeld(&a, 80);
    budget.SetHeld(&b, 30);
    // Over the bound: the oldest holder still goes on, the others wait.
    EXPECT_GT(budget.Allowance(&a), 1000u);
    EXPECT_EQ(budget.Allowance(&b), 0u);
    EXPECT_EQ(budget.Allowance(&c), 0u);
    std::vector<int> woken;
    budget.WaitFor(&b, [&] { woken.push_back(2); });
    budget.WaitFor(&c, [&] { woken.push_back(3); });
    budget.SetHeld(&a, 0);
    // b is the oldest now, and there is room for c as well.
    EXPECT_EQ(woken, (std::vector<int>{2, 3}));
    EXPECT_EQ(budget.Held(), 30u);
    budget.Forget(&b);
    EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
