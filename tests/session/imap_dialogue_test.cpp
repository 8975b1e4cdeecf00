// The IMAP dialogue is followed by tags, continuation requests and literals:
// a literal's bytes are never taken for a command or a response, the client
// waits where the server must answer first, every message or header section
// the client fetches reaches it filtered with its count rewritten, and the
// proxy's own answers never land inside a server response.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/options.h"
#include "platform/event_loop.h"
#include "session/dialogue_fixture.h"

namespace {

class ImapDialogueTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { LoadTestFilters(); }
    static void TearDownTestSuite() {
        DestroyFilterList();
        DestroyOptions();
    }
};

// Every way the text can arrive in at most two reads: the whole text first, then one split at each
// offset from 1 to size-1. For "abc" that gives {"abc"}, {"a","bc"} and {"ab","c"}, so an n-byte
// text gives n cuts. An empty text gives only {""}.
std::vector<std::vector<std::string>> EveryCut(const std::string& text) {
    std::vector<std::vector<std::string>> cuts{{text}};
    for (size_t at = 1; at < text.size(); ++at)
        cuts.push_back({text.substr(0, at), text.substr(at)});
    return cuts;
}

// Everything a side got, queued writes included (the loop writes them).
std::string AllGot(Dialogue& d, bool client) {
    std::string got;
    // Runs the loop without waiting until three passes in a row bring nothing. Any pass that
    // brings bytes resets the idle count, so writes that need several passes to drain are all
    // collected.
    for (int idle = 0; idle < 3;) {
        mavo::platform::MainLoop().RunOnce(0);
        const std::string more = client ? d.ClientGot() : d.ServerGot();
        idle = more.empty() ? idle + 1 : 0;
        got += more;
    }
    return got;
}

// Counting starts afresh.
void ResetCounters() {
    DestroyOptions();
}
// What was counted since ResetCounters. Without a settings store nothing is
// written, so every increment stays pending and each flush adds all that is
// pending to the counters: two flushes apart show it.
CStatistics Counted() {
    // Increments are never written, so the first flush leaves base+P and the second base+2P. Their
    // difference is P. With two messages pending and a base of 0, the counter reads 2, then 4, and
    // 2 is returned.
    GetOptions().FlushStatistics();
    const CStatistics first = GetOptions().m_stats;
    GetOptions().FlushStatistics();
    // Only the four fields below are turned into differences; any other field of the result still
    // holds the second flush's total.
    CStatistics counted = GetOptions().m_stats;
    counted.m_nMessagesIn -= first.m_nMessagesIn;
    counted.m_nBytesIn -= first.m_nBytesIn;
    counted.m_nCutData -= first.m_nCutData;
    counted.m_nUnfilteredMessages -= first.m_nUnfilteredMessages;
    return counted;
}

// The expected outputs assume the test filters replace this X-Drop line with the X-Mavo line that
// Filtered shows. The body passes unchanged.
std::string Message(int n) {
    return "Subject: m" + std::to_string(n) + "\r\nX-Drop: spam\r\n\r\nbody " + std::to_string(n) +
           "\r\n";
}
// Filtered(1) is two bytes longer than Message(1) (29 against 27 header bytes), and that
// difference is what the cut-data counter is checked against.
std::string Filtered(int n) {
    return "Subject: m" + std::to_string(n) + "\r\nX-Mavo: seen\r\n\r\nbody " + std::to_string(n) +
           "\r\n";
}
// One FETCH response carrying `literal` as `item`.
std::string Fetch(int n, const std::string& item, const std::string& literal,
                  const std::string& open = "{") {
    // For n=1, item BODY[] and literal "abc" this gives "* 1 FETCH (UID 101 BODY[]
    // {3}\r\nabc)\r\n". The count is always the given literal's size, so building it from a
    // filtered literal yields the rewritten count.
    return "* " + std::to_string(n) + " FETCH (UID " + std::to_string(100 + n) + " " + item + " " +
           open + std::to_string(literal.size()) + "}\r\n" + literal + ")\r\n";
}

// Two FETCH responses, their tagged replies and a NOOP reply, fed in every two-read split. Some
// cuts land inside a count, a literal or a tag.
TEST_F(ImapDialogueTest, PipelinedFetchesAreEachFilteredAndCountedWhateverTheReads) {
    const std::string replies = Fetch(1, "BODY[]", Message(1)) + "a1 OK done\r\n" +
                                Fetch(2, "BODY[]", Message(2)) + "a2 OK done\r\na3 OK\r\n";
    const std::string expected = Fetch(1, "BODY[]", Filtered(1)) + "a1 OK done\r\n" +
                                 Fetch(2, "BODY[]", Filtered(2)) + "a2 OK done\r\na3 OK\r\n";
    // The commands go first, so the proxy knows which tags fetch whole messages. UID FETCH with
    // BODY.PEEK[] is counted as a message just as FETCH with BODY[] is.
    const std::string commands = "a1 FETCH 1 BODY[]\r\na2 UID FETCH 102 BODY.PEEK[]\r\na3 NOOP\r\n";
    for (const std::vector<std::string>& pieces : EveryCut(replies)) {
        SCOPED_TRACE("first read " + std::to_string(pieces[0].size()) + " bytes");
        ResetCounters();
        Dialogue d(PROTO_IMAP);
        ASSERT_TRUE(d.Ready());
        d.FromClient(commands);
        EXPECT_EQ(d.ServerGot(), commands);
        for (const std::string& piece : pieces)
            d.FromServer(piece);
        EXPECT_EQ(d.ClientGot(), expected);
        // No literal is left open once the last byte has passed.
        EXPECT_FALSE(d.Session().m_bInMessage);
        const CStatistics after = Counted();
        EXPECT_EQ(after.m_nMessagesIn, 2);
        // Bytes in counts the literals as the server sent them. Cut data is sent minus forwarded,
        // which may be negative when filters add bytes.
        EXPECT_EQ(after.m_nBytesIn, static_cast<int64_t>(Message(1).size() + Message(2).size()));
        EXPECT_EQ(after.m_nCutData,
                  static_cast<int64_t>(Message(1).size() + Message(2).size()) -
                      static_cast<int64_t>(Filtered(1).size() + Filtered(2).size()));
    }
}

// Whole messages are filtered and counted, header sections are filtered but not counted, and
// partial, binary, text and body-part sections go through byte for byte.
TEST_F(ImapDialogueTest, SectionsWithAHeaderBlockAreFilteredOthersPassUnchanged) {
    const std::string header = "Subject: x\r\nX-Drop: y\r\n\r\n";
    const std::string filteredHeader = "Subject: x\r\nX-Mavo: seen\r\n\r\n";
    struct Case {
        std::string item;
        std::string literal;
        std::string expected;  // the literal as the client gets it
        // How many messages this item adds to m_nMessagesIn.
        int counted;
        // BINARY[] answers with a "~{" literal, so a case can override the opening.
        std::string open = "{";
    };
    const Case cases[] = {
        {"BODY[]", Message(1), Filtered(1), 1},
        {"RFC822", Message(1), Filtered(1), 1},
        {"BODY[HEADER]", header, filteredHeader, 0},
        {"RFC822.HEADER", header, filteredHeader, 0},
        // Cut back to the fields asked for, what the filters added among them.
        {"BODY[HEADER.FIELDS (SUBJECT X-MAVO)]", "Subject: x\r\n\r\n", filteredHeader, 0},
        {"BODY[HEADER.FIELDS (\"Subject\")]", "Subject: x\r\n\r\n", "Subject: x\r\n\r\n", 0},
        {"BODY[HEADER.FIELDS.NOT (X-MAVO)]", header, "Subject: x\r\n\r\n", 0},
        // Partial fetches, binary and body parts go on as they came.
        {"BODY[]<0>", Message(1), Message(1), 0},
        {"BINARY[]", Message(1), Message(1), 0, "~{"},
        {"BODY[TEXT]", header, header, 0},
        {"BODY[1.HEADER]", header, header, 0},
        {"RFC822.TEXT", header, header, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        ResetCounters();
        Dialogue d(PROTO_IMAP);
        ASSERT_TRUE(d.Ready());
        // The request names the same item the response carries, so each case is judged only by its
        // item.
        d.FromClient("a FETCH 1 (" + c.item + ")\r\n");
        d.FromServer(Fetch(1, c.item, c.literal, c.open) + "a OK\r\n");
        EXPECT_EQ(d.ClientGot(), Fetch(1, c.item, c.expected, c.open) + "a OK\r\n");
        EXPECT_EQ(Counted().m_nMessagesIn, c.counted);
    }
}

// Each literal in one response gets its own rewritten count. Only the BODY[] section adds a
// message; the header section does not.
TEST_F(ImapDialogueTest, TwoHeaderSectionsInOneResponseAreEachFiltered) {
    Dialogue d(PROTO_IMAP);
    ASSERT_TRUE(d.Ready());
    // Called after Ready, so anything counted while the dialogue was set up is dropped too.
    ResetCounters();
    d.FromClient("a FETCH 1 (BODY.PEEK[HEADER] BODY.PEEK[])\r\n");
    const std::string header = "Subject: m1\r\nX-Drop: spam\r\n\r\n";
    const auto response = [](const std::string& first, const std::string& second) {
        return "* 1 FETCH (BODY[HEADER] {" + std::to_string(first.size()) + "}\r\n" + first +
               " BODY[] {" + std::to_string(second.size()) + "}\r\n" + second + ")\r\n";
    };
    d.FromServer(response(header, Message(1)) + "a OK\r\n");
    EXPECT_EQ(d.ClientGot(),
              response("Subject: m1\r\nX-Mavo: seen\r\n\r\n", Filtered(1)) + "a OK\r\n");
    EXPECT_EQ(Counted().m_nMessagesIn, 1);
}

TEST_F(ImapDialogueTest, AMessageFetchedInTwoPartsCountsOnce) {
    ResetCounters();
    Dialogue d(PROTO_IMAP);
    ASSERT_TRUE(d.Ready());
    const std::string header = "Subject: m1\r\nX-Drop: spam\r\n\r\n";
    const std::string text = "body 1\r\n";
    // Message 2's header is fetched alone; message 1's header and text come through two later
    // commands, and its text passes unfiltered.
    d.FromClient("a FETCH 2 RFC822.HEADER\r\nb FETCH 1 RFC822.HEADER\r\nc FETCH 1 BODY[TEXT]\r\n");
    // Another message's header, then this one's header and text.
    d.FromServer(Fetch(2, "RFC822.HEADER", header) + "a OK\r\n" +
                 Fetch(1, "RFC822.HEADER", header) + "b OK\r\n" + Fetch(1, "BODY[TEXT]", text) +
                 "c OK\r\n");
    const std::string filtered = "Subject: m1\r\nX-Mavo: seen\r\n\r\n";
    EXPECT_EQ(d.ClientGot(), Fetch(2, "RFC822.HEADER", filtered) + "a OK\r\n" +
                                 Fetch(1, "RFC822.HEADER", filtered) + "b OK\r\n" +
                                 Fetch(1, "BODY[TEXT]", text) + "c OK\r\n");
    const CStatistics after = Counted();
    EXPECT_EQ(after.m_nMessagesIn, 1);
    // One header and one text are counted, and one header's filtering enters cut data. The two
    // fetched headers are not both counted.
    EXPECT_EQ(after.m_nBytesIn, static_cast<int64_t>(header.size() + text.size()));
    EXPECT_EQ(after.m_nCutData,
              static_cast<int64_t>(header.size()) - static_cast<int64_t>(filtered.size()));
}

// The literal holds command lines; the proxy would answer STARTTLS locally if it took them for
// commands.
TEST_F(ImapDialogueTest, ClientLiteralsAreCountedThroughNeverTakenForCommands) {
    const std::string literal = "b STARTTLS\r\nc LOGOUT\r\n";
    const std::string size = std::to_string(literal.size());
    // LITERAL+: the bytes follow at once, whatever the reads.
    const std::string plus = "a APPEND INBOX {" + size + "+}\r\n" + literal + "\r\nd NOOP\r\n";
    for (const std::vector<std::string>& pieces : EveryCut(plus)) {
        SCOPED_TRACE("first read " + std::to_string(pieces[0].size()) + " bytes");
        Dialogue d(PROTO_IMAP);
        ASSERT_TRUE(d.Ready());
        for (const std::string& piece : pieces)
            d.FromClient(piece);
        EXPECT_EQ(d.ServerGot(), plus);
        // Nothing in the literal drew a local answer at any cut.
        EXPECT_EQ(d.ClientGot(), "");
    }
    // A synchronizing literal waits for the server's "+".
    Dialogue d(PROTO_IMAP);
    ASSERT_TRUE(d.Ready());
    // A synchronizing literal and everything behind it are held until the server's continuation.
    d.FromClient("a APPEND INBOX {" + size + "}\r\n" + literal + "\r\nd STARTTLS\r\n");
    EXPECT_EQ(d.ServerGot(), "a APPEND INBOX {" + size + "}\r\n");
    d.FromServer("+ go ahead\r\n");
    EXPECT_EQ(d.ServerGot(), literal + "\r\n");
    // The local NO for "d STARTTLS" comes after the relayed "+" line.
    EXPECT_EQ(d.ClientGot(), "+ go ahead\r\nd NO Mavo: TLS is not available here\r\n");
    // Refused before its literal: what the client sends next is a command.
    d.FromClient("e APPEND INBOX {99999}\r\n");
    // The server refused instead of sending "+", so no literal follows the APPEND line.
    d.FromServer("e NO [TOOBIG] too big\r\n");
    d.FromClient("f COMPRESS DEFLATE\r\n");
    // Only the APPEND line reached the server; the compression request was answered locally.
    EXPECT_EQ(d.ServerGot(), "e APPEND INBOX {99999}\r\n");
    EXPECT_EQ(d.ClientGot(),
              "e NO [TOOBIG] too big\r\nf NO Mavo: compression is not available here\r\n");
}

// Continuation and untagged lines are relayed at once while idling, and DONE goes to the server.
TEST_F(ImapDialogueTest, IdleRelaysAtOnceAndOnlyItsDoneLineIsNoCommand) {
    Dialogue d(PROTO_IMAP);
    ASSERT_TRUE(d.Ready());
    d.FromClient("a IDLE\r\n");
    EXPECT_EQ(d.ServerGot(), "a IDLE\r\n");
    d.FromServer("+ idling\r\n");
    EXPECT_EQ(d.ClientGot(), "+ idling\r\n");
    d.FromServer("* 4 EXISTS\r\n");
    EXPECT_EQ(d.ClientGot(), "* 4 EXISTS\r\n");
    // The command behind DONE waits for the end of IDLE, then is one.
    d.FromClient("DONE\r\nb STARTTLS\r\nc NOOP\r\n");
    EXPECT_EQ(d.ServerGot(), "DONE\r\n");
    d.FromServer("a OK IDLE done\r\n");
    // "b STARTTLS" is not forwarded. It is answered locally only after the tagged end of IDLE,
    // while "c NOOP" goes on then.
    EXPECT_EQ(d.ServerGot(), "c NOOP\r\n");
    EXPECT_EQ(d.ClientGot(), "a OK IDLE done\r\nb NO Mavo: TLS is not available here\r\n");
}

// After the server's "+", the next client line is SASL data. "b STARTTLS" is therefore forwarded
// and not answered locally.
TEST_F(ImapDialogueTest, SaslDataOfAnAuthenticateIsNeverTakenForCommands) {
    Dialogue d(PROTO_IMAP);
    ASSERT_TRUE(d.Ready());
    d.FromClient("a AUTHENTICATE PLAIN\r\nb STARTTLS\r\n");
    EXPECT_EQ(d.ServerGot(), "a AUTHENTICATE PLAIN\r\n");
    d.FromServer("+ \r\n");
    EXPECT_EQ(d.ServerGot(), "b STARTTLS\r\n");
    d.FromServer("a OK done\r\n");
    EXPECT_EQ(d.ClientGot(), "+ \r\na OK done\r\n");
}

TEST_F(ImapDialogueTest, ServerTextIsTakenForWhatItIs) {
    struct Case {
        const char* name;
        std::string server;
        std::string client;
    };
    // Only STARTTLS is removed from a real CAPABILITY response; the cleaned line is the one
    // expected.
    const std::string capability = "* CAPABILITY IMAP4rev1 STARTTLS IDLE\r\n";
    const std::string cleaned = "* CAPABILITY IMAP4rev1 IDLE\r\n";
    // A {n} counts as a literal only at the end of a line outside quotes and status text, with a
    // plain count that fits in 64 bits. Otherwise the next line is a response and gets cleaned.
    // STARTTLS and COMPRESS=DEFLATE are also removed from bracketed codes. A BYE inside a message
    // literal is data.
    const Case cases[] = {
        {"a literal is no response",
         "* LIST () \"/\" {" + std::to_string(capability.size()) + "}\r\n" + capability + "\r\n" +
             capability,
         "* LIST () \"/\" {" + std::to_string(capability.size()) + "}\r\n" + capability + "\r\n" +
             cleaned},
        {"a marker in an open quoted string", "* LIST () \"/\" \"box {5}\r\n" + capability,
         "* LIST () \"/\" \"box {5}\r\n" + cleaned},
        {"a marker in status text", "* OK text {5}\r\n" + capability,
         "* OK text {5}\r\n" + cleaned},
        {"a negative count", "* 1 FETCH (BODY[] {-5}\r\n" + capability,
         "* 1 FETCH (BODY[] {-5}\r\n" + cleaned},
        {"a count that is no number", "* 1 FETCH (BODY[] {5x}\r\n" + capability,
         "* 1 FETCH (BODY[] {5x}\r\n" + cleaned},
        {"a count over 64 bits", "* 1 FETCH (BODY[] {99999999999999999999}\r\n" + capability,
         "* 1 FETCH (BODY[] {99999999999999999999}\r\n" + cleaned},
        {"codes",
         "* OK [CAPABILITY IMAP4rev1 COMPRESS=DEFLATE STARTTLS] hi\r\na OK [CAPABILITY "
         "STARTTLS LOGINDISABLED] done\r\n",
         "* OK [CAPABILITY IMAP4rev1] hi\r\na OK [CAPABILITY LOGINDISABLED] done\r\n"},
        {"BYE after a message",
         Fetch(1, "BODY[]", Message(1) + "* BYE inside\r\n") + "* BYE going\r\n",
         Fetch(1, "BODY[]", Filtered(1) + "* BYE inside\r\n") + "* BYE going\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::vector<std::string>& pieces : EveryCut(c.server)) {
            Dialogue d(PROTO_IMAP);
            ASSERT_TRUE(d.Ready());
            d.FromClient("a FETCH 1 BODY[]\r\n");
            for (const std::string& piece : pieces)
                d.FromServer(piece);
            // ASSERT stops at the first failing cut and reports its size.
            ASSERT_EQ(d.ClientGot(), c.client) << "first read " << pieces[0].size();
        }
    }
}

TEST_F(ImapDialogueTest, TheProxysAnswerWaitsForTheEndOfAServerResponse) {
    Dialogue d(PROTO_IMAP);
    ASSERT_TRUE(d.Ready());
    d.FromClient("a FETCH 1 BODY[]\r\n");
    // The head "* 1 FETCH (UID 101 BODY[] {37}\r\n" is 32 bytes, so the 40-byte first read ends 8
    // bytes into the literal.
    const std::string response = Fetch(1, "BODY[]", Message(1));
    d.FromServer(response.substr(0, 40));
    // The STARTTLS arrives mid-response, and its local NO is held until the FETCH response is
    // complete.
    d.FromClient("b STARTTLS\r\n");
    d.FromServer(response.substr(40));
    EXPECT_EQ(d.ClientGot(),
              Fetch(1, "BODY[]", Filtered(1)) + "b NO Mavo: TLS is not available here\r\n");
}

TEST_F(ImapDialogueTest, HugeCountsAndLinesStreamWithinBounds) {
    // A count of 2^63: the header block is filtered, the count rewritten, and
    // the rest streams.
    Dialogue d(PROTO_IMAP);
    ASSERT_TRUE(d.Ready());
    d.FromClient("a FETCH 1 BODY[]\r\n");
    const uint64_t huge = uint64_t{1} << 63;
    const std::string header = "Subject: m1\r\nX-Drop: spam\r\n\r\n";
    const std::string filtered = "Subject: m1\r\nX-Mavo: seen\r\n\r\n";
    // The count is 2^63 = 9223372036854775808. The filtered header is 2 bytes longer, so the
    // client sees 9223372036854775810 and the literal stays open after "body".
    d.FromServer("* 1 FETCH (BODY[] {" + std::to_string(huge) + "}\r\n" + header + "body");
    EXPECT_EQ(d.ClientGot(), "* 1 FETCH (BODY[] {" +
                                 std::to_string(huge - header.size() + filtered.size()) + "}\r\n" +
                                 filtered + "body");
    // Still inside the huge literal, so this is relayed as data and the session stays.
    d.FromServer("a OK\r\n");
    EXPECT_EQ(d.ClientGot(), "a OK\r\n");
    EXPECT_FALSE(d.Session().IsRemoved());

    // A 10 MB command line goes on as it came; the next command is still one.
    Dialogue e(PROTO_IMAP);
    ASSERT_TRUE(e.Ready());
    // A 10 MiB line is fed in 64 KiB reads, and each read is drained with AllGot before the next.
    const std::string line = "a1 SEARCH " + std::string(10 * 1024 * 1024, 'x') + "\r\n";
    std::string forwarded;
    for (size_t at = 0; at < line.size(); at += 65536) {
        e.FromClient(line.substr(at, 65536));
        forwarded += AllGot(e, false);
    }
    e.FromClient("b1 STARTTLS\r\n");
    forwarded += AllGot(e, false);
    // EXPECT_TRUE keeps a failure from printing the 10 MiB strings.
    EXPECT_TRUE(forwarded == line);
    // The long line did not break command framing; the next line is still taken for a command.
    EXPECT_EQ(e.ClientGot(), "b1 NO Mavo: TLS is not available here\r\n");
}

TEST_F(ImapDialogueTest, AHeaderBlockBeyondTheBoundGoesOnUnfilteredAndIsCounted) {
    Dialogue d(PROTO_IMAP);
    ASSERT_TRUE(d.Ready());
    // Called after Ready, so only this fetch is counted.
    ResetCounters();
    d.FromClient("a FETCH 1 BODY[]\r\n");
    const std::string field = "X-Long: " + std::string(1000, 'v') + "\r\n";
    std::string header;
    // Each field is 1010 bytes. The loop stops once the header exceeds the bound by more than
    // 200000 bytes.
    while (header.size() <= CMailSession::kMaxMessageText + 200000)
        header += field;
    const std::string message = header + "\r\nbody\r\n";
    const std::string head = "* 1 FETCH (BODY[] {" + std::to_string(message.size()) + "}\r\n";
    d.FromServer(head);
    std::string got;
    for (size_t at = 0; at < message.size(); at += 65536) {
        d.FromServer(message.substr(at, 65536));
        got += AllGot(d, true);
    }
    d.FromServer(")\r\na OK\r\n");
    got += AllGot(d, true);
    // The size is checked first so that a mismatch prints numbers; 9 is the length of ")\r\na
    // OK\r\n".
    EXPECT_EQ(got.size(), head.size() + message.size() + 9);
    EXPECT_TRUE(got == head + message + ")\r\na OK\r\n");
    const CStatistics after = Counted();
    // The oversized header block is still one message, counted as unfiltered as well.
    EXPECT_EQ(after.m_nUnfilteredMessages, 1);
    EXPECT_EQ(after.m_nMessagesIn, 1);
}

TEST_F(ImapDialogueTest, AnErrorReachesTheClientAsAnUntaggedBye) {
    TestSessionOwner owner;
    CServerEntry entry;
    entry.m_nProtocol = PROTO_IMAP;
    Dialogue d(entry, owner);
    ASSERT_TRUE(d.Ready());
    // The trailing "\n" is dropped and replaced by CRLF behind the untagged BYE and its prefix.
    d.Session().SendErrorReply("Connection refused\n");
    EXPECT_EQ(d.ClientGot(), "* BYE Mavo: Connection refused\r\n");
}

TEST_F(ImapDialogueTest, AServerClosingInsideALiteralCountsNothing) {
    // The server closes after one header line, then again after 30 bytes of the message, each time
    // with the literal still open.
    for (const std::string& sent : {std::string("Subject: m1\r\n"), Message(1).substr(0, 30)}) {
        TestSessionOwner owner;
        ResetCounters();
        {
            CServerEntry entry;
            entry.m_nProtocol = PROTO_IMAP;
            Dialogue d(entry, owner);
            ASSERT_TRUE(d.Ready());
            d.FromClient("a FETCH 1 BODY[]\r\n");
            d.FromServer("* 1 FETCH (BODY[] {" + std::to_string(Message(1).size()) + "}\r\n" +
                         sent);
            d.Session().OnSocketClose(d.Session().ServerSocket(), 0);
            // The owner is asked once to remove the session.
            EXPECT_EQ(owner.removed.size(), 1u);
        }
        EXPECT_EQ(Counted().m_nMessagesIn, 0);
    }
}

}  // namespace
