// Signing in for the user over IMAP: the mail program's LOGIN or
// AUTHENTICATE is taken by the proxy in every form it may come, its password
// never reaches the server, and the server gets the stored password by LOGIN
// or the access token by AUTHENTICATE XOAUTH2.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/sign_in.h"
#include "session/dialogue_fixture.h"
#include "session/sasl.h"

namespace {

// Grants the stored secret or the next token, at once or when the test says.
class FakeSignIn : public CSignInService {
  public:
    // Records every local password it is given. A token is granted whenever tokens is non-empty;
    // otherwise the stored secret is granted. With later set, the answer is queued for the test to
    // run, and it does nothing once alive has expired.
    void Grant(const CServerEntry&, std::string_view localPassword, std::weak_ptr<void> alive,
               std::function<void(SignInGrant)> done) override {
        passwords.emplace_back(localPassword);
        // Captures this, so the fake must outlive any queued answer.
        auto answer = [this, alive, done] {
            if (alive.expired())
                return;
            SignInGrant grant;
            grant.ok = true;
            grant.user = "alice@example.org";
            grant.secret = tokens.empty() ? secret : tokens.front();
            grant.isToken = !tokens.empty();
            // The last token is never removed: {"old","new"} yields "old", then "new" on every
            // later grant.
            if (tokens.size() > 1)
                tokens.erase(tokens.begin());
            done(grant);
        };
        if (later)
            waiting.push_back(answer);
        else
            answer();
    }
    // Counts how often a granted token was refused.
    void TokenRefused(const CServerEntry&) override { ++refused; }

    std::vector<std::string> passwords;
    std::vector<std::string> tokens;
    std::string secret = "stored-pw";
    std::vector<std::function<void()>> waiting;
    bool later = false;
    int refused = 0;
};

class ImapSignInTest : public ::testing::Test {
  protected:
    // A new fake is installed for each test and removed in TearDown, and m_fake keeps a raw
    // pointer to it.
    void SetUp() override {
        auto fake = std::make_unique<FakeSignIn>();
        m_fake = fake.get();
        SetSignInService(std::move(fake));
    }
    void TearDown() override { SetSignInService(nullptr); }
    static void SetUpTestSuite() { LoadTestFilters(); }
    static void TearDownTestSuite() { DestroyFilterList(); }

    // A token entry has no stored password; any other entry stores the same value as the fake's
    // default secret.
    static CServerEntry Entry(bool tokens) {
        CServerEntry entry;
        entry.m_nProtocol = PROTO_IMAP;
        entry.m_strUser = "alice@example.org";
        if (tokens)
            entry.m_nAuthMethod = kAuthOAuth2;
        else
            entry.m_strPassword = "stored-pw";
        return entry;
    }

    FakeSignIn* m_fake = nullptr;
};

std::string B64(std::string_view text) {
    return sasl::EncodeBase64(text);
}

TEST_F(ImapSignInTest, LoginsInEveryFormSignInWithTheStoredPassword) {
    // The length 12 keeps the embedded zero bytes: an empty first field, "me" and "local-pw".
    const std::string plain = B64(std::string("\0me\0local-pw", 12));
    struct Case {
        const char* name;
        std::vector<std::string> client;   // each sent after the proxy's answer
        std::vector<std::string> answers;  // what the proxy answers to each
    };
    // Synchronizing literals are answered with "+ Ready" by the proxy itself, and nothing reaches
    // the server before the password is complete.
    const Case cases[] = {
        {"LOGIN with atoms", {"a1 LOGIN me local-pw\r\n"}, {""}},
        {"LOGIN with quoted strings", {"a1 login \"me\" \"local-pw\"\r\n"}, {""}},
        {"LOGIN with literals",
         {"a1 LOGIN {2}\r\n", "me {8}\r\n", "local-pw\r\n"},
         {"+ Ready\r\n", "+ Ready\r\n", ""}},
        {"LOGIN with LITERAL+", {"a1 LOGIN {2+}\r\nme {8+}\r\nlocal-pw\r\n"}, {""}},
        {"AUTHENTICATE PLAIN with its answer", {"a1 AUTHENTICATE PLAIN " + plain + "\r\n"}, {""}},
        {"AUTHENTICATE PLAIN asked for",
         {"a1 AUTHENTICATE PLAIN\r\n", plain + "\r\n"},
         {"+ \r\n", ""}},
        {"AUTHENTICATE LOGIN",
         {"a1 authenticate login\r\n", B64("me") + "\r\n", B64("local-pw") + "\r\n"},
         {"+ " + std::string(sasl::kLoginUserPrompt) + "\r\n",
          "+ " + std::string(sasl::kLoginPasswordPrompt) + "\r\n", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogue d(Entry(false), SharedTestOwner());
        ASSERT_TRUE(d.Ready());
        for (size_t i = 0; i < c.client.size(); ++i) {
            d.FromClient(c.client[i]);
            EXPECT_EQ(d.ClientGot(), c.answers[i]);
        }
        // The last grant got the client's password, whatever form it came in.
        EXPECT_EQ(m_fake->passwords.back(), "local-pw");
        // Only the proxy's own sign-in reaches the server.
        EXPECT_EQ(d.ServerGot(), "mavo.1 LOGIN \"alice@example.org\" \"stored-pw\"\r\n");
        d.FromServer("mavo.1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n");
        // The server's OK comes back under the client's tag, without its capability code.
        EXPECT_EQ(d.ClientGot(), "a1 OK Logged in\r\n");
        d.FromClient("a2 SELECT INBOX\r\n");
        EXPECT_EQ(d.ServerGot(), "a2 SELECT INBOX\r\n");
    }
}

TEST_F(ImapSignInTest, APasswordNoQuotedStringCarriesGoesAsALiteral) {
    // A quote and a backslash are escaped inside a quoted string.
    m_fake->secret = "pw\"with\\quote";
    {
        Dialogue d(Entry(false), SharedTestOwner());
        ASSERT_TRUE(d.Ready());
        d.FromClient("a1 LOGIN me local-pw\r\n");
        EXPECT_EQ(d.ServerGot(), "mavo.1 LOGIN \"alice@example.org\" \"pw\\\"with\\\\quote\"\r\n");
    }
    // A CR or LF cannot go in a quoted string, so the 11-byte secret goes as a literal. The
    // literal is {11+} when the server offered LITERAL+, otherwise {11} waiting for "+".
    m_fake->secret = "line\r\nbreak";
    for (bool literalPlus : {false, true}) {
        Dialogue d(Entry(false), SharedTestOwner());
        ASSERT_TRUE(d.Ready());
        d.FromClient("a0 CAPABILITY\r\n");
        d.FromServer(std::string("* CAPABILITY IMAP4rev1") + (literalPlus ? " LITERAL+" : "") +
                     "\r\na0 OK\r\n");
        // The proxy appends its own AUTH=PLAIN and AUTH=LOGIN to the server's list.
        EXPECT_EQ(d.ClientGot(), std::string("* CAPABILITY IMAP4rev1") +
                                     (literalPlus ? " LITERAL+" : "") +
                                     " AUTH=PLAIN AUTH=LOGIN\r\na0 OK\r\n");
        EXPECT_EQ(d.ServerGot(), "a0 CAPABILITY\r\n");
        d.FromClient("a1 LOGIN me local-pw\r\n");
        if (literalPlus) {
            EXPECT_EQ(d.ServerGot(),
                      "mavo.1 LOGIN \"alice@example.org\" {11+}\r\nline\r\nbreak\r\n");
        } else {
            EXPECT_EQ(d.ServerGot(), "mavo.1 LOGIN \"alice@example.org\" {11}\r\n");
            d.FromServer("+ OK\r\n");
            EXPECT_EQ(d.ServerGot(), "line\r\nbreak\r\n");
        }
        d.FromServer("mavo.1 OK done\r\n");
        EXPECT_EQ(d.ClientGot(), "a1 OK Logged in\r\n");
    }
}

TEST_F(ImapSignInTest, TokensGoByXoauth2AndARefusedOneIsRefreshedOnce) {
    m_fake->tokens = {"old", "new"};
    // Grants are held back, so the client's commands wait while the token is fetched.
    m_fake->later = true;
    Dialogue d(Entry(true), SharedTestOwner());
    ASSERT_TRUE(d.Ready());
    // "a2 SELECT INBOX" is held until the sign-in succeeds.
    d.FromClient("a1 LOGIN me local-pw\r\na2 SELECT INBOX\r\n");
    EXPECT_EQ(d.ServerGot(), "");
    ASSERT_EQ(m_fake->waiting.size(), 1u);
    m_fake->waiting.back()();
    // Without SASL-IR the response waits for the server's "+".
    EXPECT_EQ(d.ServerGot(), "mavo.1 AUTHENTICATE XOAUTH2\r\n");
    d.FromServer("+ \r\n");
    EXPECT_EQ(d.ServerGot(), sasl::XOAuth2Response("alice@example.org", "old") + "\r\n");
    // Refused with a challenge holding the reason, then an error.
    d.FromServer("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
    // The error challenge is answered with an empty line, and the tagged NO follows.
    EXPECT_EQ(d.ServerGot(), "\r\n");
    d.FromServer("mavo.1 NO [AUTHENTICATIONFAILED] invalid\r\n");
    // The refusal is reported once and a second grant is asked for under a new tag.
    EXPECT_EQ(m_fake->refused, 1);
    ASSERT_EQ(m_fake->waiting.size(), 2u);
    m_fake->waiting.back()();
    EXPECT_EQ(d.ServerGot(), "mavo.2 AUTHENTICATE XOAUTH2\r\n");
    d.FromServer("+ \r\n");
    // Drains the token response so the next check sees only later bytes.
    d.ServerGot();
    d.FromServer("mavo.2 OK\r\n");
    // Signed in: the held command goes on now.
    EXPECT_EQ(d.ServerGot(), "a2 SELECT INBOX\r\n");
    EXPECT_EQ(d.ClientGot(), "a1 OK Logged in\r\n");
    // No client command is left waiting for an answer.
    EXPECT_EQ(d.Session().PendingReplies(), 0u);
}

TEST_F(ImapSignInTest, CapabilitiesOfferTheProxysLoginAndSaslIrSendsTheTokenAtOnce) {
    m_fake->tokens = {"tok"};
    Dialogue d(Entry(true), SharedTestOwner());
    ASSERT_TRUE(d.Ready());
    d.FromClient("a0 CAPABILITY\r\n");
    d.FromServer(
        "* CAPABILITY IMAP4rev1 SASL-IR STARTTLS LOGINDISABLED AUTH=XOAUTH2 AUTH=OAUTHBEARER "
        "COMPRESS=DEFLATE IDLE\r\na0 OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] done\r\n");
    // STARTTLS, LOGINDISABLED, the server's AUTH= mechanisms and COMPRESS=DEFLATE are removed.
    // AUTH=PLAIN and AUTH=LOGIN are appended in the untagged line and in the bracketed code alike.
    EXPECT_EQ(d.ClientGot(),
              "* CAPABILITY IMAP4rev1 SASL-IR IDLE AUTH=PLAIN AUTH=LOGIN\r\n"
              "a0 OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=LOGIN] done\r\n");
    EXPECT_EQ(d.ServerGot(), "a0 CAPABILITY\r\n");
    d.FromClient("a1 AUTHENTICATE PLAIN " + B64(std::string("\0me\0local-pw", 12)) + "\r\n");
    // With SASL-IR offered, the token goes in the AUTHENTICATE line itself.
    EXPECT_EQ(d.ServerGot(), "mavo.1 AUTHENTICATE XOAUTH2 " +
                                 sasl::XOAuth2Response("alice@example.org", "tok") + "\r\n");
    d.FromServer("mavo.1 OK\r\n");
    EXPECT_EQ(d.ClientGot(), "a1 OK Logged in\r\n");
}

TEST_F(ImapSignInTest, OtherMechanismsAndMalformedLoginsAreRefusedLocally) {
    Dialogue d(Entry(false), SharedTestOwner());
    ASSERT_TRUE(d.Ready());
    // A mechanism other than PLAIN or LOGIN and a one-argument LOGIN are refused. The "*" line
    // cancels the PLAIN exchange after its "+". None of it reaches the server.
    d.FromClient("a1 AUTHENTICATE GSSAPI\r\na2 LOGIN onlyone\r\na3 AUTHENTICATE PLAIN\r\n*\r\n");
    EXPECT_EQ(d.ClientGot(),
              "a1 NO [AUTHENTICATIONFAILED] Mavo: use AUTHENTICATE PLAIN or LOGIN\r\n"
              "a2 NO [AUTHENTICATIONFAILED] Mavo: LOGIN takes a user name and a password\r\n"
              "+ \r\na3 NO [AUTHENTICATIONFAILED] Mavo: sign-in cancelled\r\n");
    EXPECT_EQ(d.ServerGot(), "");
}

}  // namespace
