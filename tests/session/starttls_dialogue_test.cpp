/*
 * Table-driven test of CStartTlsDialogue, the exchange that gets a mail server to switch to TLS
 * before the proxy goes on. Each case builds a fresh dialogue for one protocol code and feeds it
 * the server's text in the given pieces through OnServerData. After every piece it drains
 * TakeOutput into one string. It then checks the final state, everything written, the error text
 * and the stored greeting. Last, it checks that text arriving after the decision changes nothing.
 */
#include "session/starttls_dialogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using State = CStartTlsDialogue::State;

// One scenario. The expected fields describe the dialogue after its last piece of server text.
struct Case {
    // Label given to SCOPED_TRACE, so a failed expectation names its case.
    const char* what;
    // Protocol code passed to the dialogue's constructor; the cases use 0 with SMTP replies, 1
    // with POP3 and 4 with IMAP.
    int32_t protocol;
    // Server text, in the pieces it arrives in.
    std::vector<std::string> server;
    // Everything the proxy writes to the server, in order.
    std::string sent;
    // Expected both as the last return of OnServerData and from GetState.
    State state;
    // Empty when the dialogue reaches kStartTls; otherwise the exact message, which quotes the
    // server's line without its CRLF.
    std::string error;
    // Expected Greeting(). It is empty when the greeting itself is refused, and for IMAP the
    // bracketed CAPABILITY block is expected to be gone from it.
    std::string greeting;
};

TEST(StartTlsDialogue, NegotiatesOrSaysWhyNot) {
    // EHLO reply with STARTTLS in a middle line. One case splits it at byte 25, which falls inside
    // a line: "250-mx.example.org\r\n" is 20 bytes, so the first piece ends with "250-P".
    const std::string ehlo =
        "250-mx.example.org\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 8BITMIME\r\n";
    // Besides the plain runs, the cases cover replies cut anywhere and a multi-line greeting. They
    // cover a refusal at each step and bytes following the go-ahead in the same piece, which fail
    // even though the go-ahead was positive. STARTTLSX does not count as STARTTLS, and lower case
    // does. A control byte is shown as '?', and a reply of kMaxReply + 1 bytes with no line end
    // fails.
    const std::vector<Case> cases = {
        {"POP3",
         1,
         {"+OK Dovecot ready.\r\n", "+OK Begin TLS negotiation now.\r\n"},
         "STLS\r\n",
         State::kStartTls,
         "",
         "+OK Dovecot ready.\r\n"},
        {"POP3 byte by byte",
         1,
         {"+", "O", "K", " ", "h", "i", "\r", "\n", "+OK", "\r\n"},
         "STLS\r\n",
         State::kStartTls,
         "",
         "+OK hi\r\n"},
        {"POP3 server refuses",
         1,
         {"+OK hi\r\n", "-ERR not now\r\n"},
         "STLS\r\n",
         State::kFailed,
         "TLS: the server refused STLS: -ERR not now",
         "+OK hi\r\n"},
        {"POP3 error greeting",
         1,
         {"-ERR busy\r\n"},
         "",
         State::kFailed,
         "TLS: the server's greeting: -ERR busy",
         ""},
        {"POP3 data injected after +OK",
         1,
         {"+OK hi\r\n", "+OK go\r\nCAPA\r\n"},
         "STLS\r\n",
         State::kFailed,
         "TLS: the server sent data before the handshake",
         "+OK hi\r\n"},
        {"SMTP",
         0,
         {"220 mx ESMTP\r\n", ehlo, "220 2.0.0 Ready to start TLS\r\n"},
         "EHLO localhost\r\nSTARTTLS\r\n",
         State::kStartTls,
         "",
         "220 mx ESMTP\r\n"},
        {"SMTP multi-line greeting and split EHLO reply",
         0,
         {"220-mx\r\n220 ESMTP\r\n", ehlo.substr(0, 25), ehlo.substr(25), "220 go\r\n"},
         "EHLO localhost\r\nSTARTTLS\r\n",
         State::kStartTls,
         "",
         "220-mx\r\n220 ESMTP\r\n"},
        {"SMTP STARTTLS as the last, lower-case line",
         0,
         {"220 mx\r\n", "250-mx\r\n250 starttls\r\n", "220 go\r\n"},
         "EHLO localhost\r\nSTARTTLS\r\n",
         State::kStartTls,
         "",
         "220 mx\r\n"},
        {"SMTP without STARTTLS",
         0,
         {"220 mx\r\n", "250-mx\r\n250 STARTTLSX\r\n"},
         "EHLO localhost\r\n",
         State::kFailed,
         "TLS: the server does not offer STARTTLS",
         "220 mx\r\n"},
        {"SMTP greeting refuses",
         0,
         {"554 5.3.2 no service\r\n"},
         "",
         State::kFailed,
         "TLS: the server's greeting: 554 5.3.2 no service",
         ""},
        {"SMTP EHLO refused",
         0,
         {"220 mx\r\n", "502 no\r\n"},
         "EHLO localhost\r\n",
         State::kFailed,
         "TLS: the server refused EHLO: 502 no",
         "220 mx\r\n"},
        {"SMTP STARTTLS refused",
         0,
         {"220 mx\r\n", ehlo, "454 4.7.0 TLS not available\r\n"},
         "EHLO localhost\r\nSTARTTLS\r\n",
         State::kFailed,
         "TLS: the server refused STARTTLS: 454 4.7.0 TLS not available",
         "220 mx\r\n"},
        {"SMTP reply with control bytes shown safely",
         0,
         {"220 mx\r\n",
          "421 a\x01"
          "b\r\n"},
         "EHLO localhost\r\n",
         State::kFailed,
         "TLS: the server refused EHLO: 421 a?b",
         "220 mx\r\n"},
        // The IMAP greeting's capabilities change with TLS: the client asks
        // again once it is up.
        {"IMAP",
         4,
         {"* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] Dovecot ready.\r\n",
          "* CAPABILITY IMAP4rev1 STARTTLS\r\n", "mavo.0 OK Begin TLS negotiation now.\r\n"},
         "mavo.0 STARTTLS\r\n",
         State::kStartTls,
         "",
         "* OK Dovecot ready.\r\n"},
        {"IMAP server refuses",
         4,
         {"* OK hi\r\n", "mavo.0 BAD no TLS\r\n"},
         "mavo.0 STARTTLS\r\n",
         State::kFailed,
         "TLS: the server refused STARTTLS: mavo.0 BAD no TLS",
         "* OK hi\r\n"},
        {"IMAP signed in already",
         4,
         {"* PREAUTH ready\r\n"},
         "",
         State::kFailed,
         "TLS: the server's greeting: * PREAUTH ready",
         ""},
        {"IMAP data injected after OK",
         4,
         {"* OK hi\r\n", "mavo.0 OK go\r\n* 1 EXISTS\r\n"},
         "mavo.0 STARTTLS\r\n",
         State::kFailed,
         "TLS: the server sent data before the handshake",
         "* OK hi\r\n"},
        {"SMTP greeting never ends",
         0,
         {std::string(CStartTlsDialogue::kMaxReply + 1, 'x')},
         "",
         State::kFailed,
         "TLS: the server's reply is too long",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CStartTlsDialogue dialogue(c.protocol);
        std::string sent;
        // Overwritten by each piece, so only the result of the last one is compared.
        State state = State::kWaiting;
        for (const std::string& piece : c.server) {
            state = dialogue.OnServerData(piece);
            // Output is drained after every piece, so the order of writes is checked too. In the
            // SMTP case "EHLO localhost\r\n" appears after the greeting and "STARTTLS\r\n" only
            // after the EHLO reply.
            sent += dialogue.TakeOutput();
        }
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(dialogue.GetState(), c.state);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(dialogue.Error(), c.error);
        EXPECT_EQ(dialogue.Greeting(), c.greeting);
        // Once decided, later text changes nothing.
        EXPECT_EQ(dialogue.OnServerData("+OK\r\n250 x\r\n"), c.state);
        EXPECT_EQ(dialogue.TakeOutput(), "");
    }
}

}  // namespace
