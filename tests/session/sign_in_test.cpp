// Signing in for the user: the mail program's login is taken by the proxy in
// every form it may come (USER/PASS, AUTH PLAIN, AUTH LOGIN), its password
// never reaches the server, and the server gets the stored password or the
// access token in its own protocol's form.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/sign_in.h"
#include "session/dialogue_fixture.h"
#include "session/sasl.h"

namespace {

// Grants what the test says, at once or when the test lets it.
class FakeSignIn : public CSignInService {
  public:
    // Records each local password, then builds the answer: ok only for "local-pw", with the first
    // queued token as the secret, or else the stored password. The front token is dropped only
    // while more remain, so the last one repeats. With `later` set, the answer waits in `waiting`,
    // and the weak pointer makes it do nothing once the session is gone.
    void Grant(const CServerEntry&, std::string_view localPassword, std::weak_ptr<void> alive,
               std::function<void(SignInGrant)> done) override {
        passwords.emplace_back(localPassword);
        auto answer = [this, alive, done] {
            if (alive.expired())
                return;
            SignInGrant grant;
            grant.ok = passwords.back() == "local-pw";
            grant.user = "alice@example.org";
            grant.secret = tokens.empty() ? "stored-pw" : tokens.front();
            grant.isToken = !tokens.empty();
            if (!tokens.empty() && tokens.size() > 1)
                tokens.erase(tokens.begin());
            if (!grant.ok)
                grant.error = "wrong local password";
            done(grant);
        };
        if (later)
            waiting.push_back(answer);
        else
            answer();
    }
    void TokenRefused(const CServerEntry&) override { ++refused; }

    std::vector<std::string> passwords;
    std::vector<std::string> tokens;
    std::vector<std::function<void()>> waiting;
    bool later = false;
    int refused = 0;
};

class SignInTest : public ::testing::Test {
  protected:
    // The service takes ownership of the fake. The raw pointer stays valid until TearDown replaces
    // the service with nullptr.
    void SetUp() override {
        auto fake = std::make_unique<FakeSignIn>();
        m_fake = fake.get();
        SetSignInService(std::move(fake));
    }
    void TearDown() override { SetSignInService(nullptr); }
    static void SetUpTestSuite() { LoadTestFilters(); }
    static void TearDownTestSuite() { DestroyFilterList(); }

    // With tokens the entry uses OAuth2 and has no stored password. Without them, "stored-pw"
    // matches what the fake grants when no token is queued.
    static CServerEntry Entry(int32_t protocol, bool tokens) {
        CServerEntry entry;
        entry.m_nProtocol = protocol;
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

TEST_F(SignInTest, Pop3LoginsInEveryFormGiveTheServerTheToken) {
    m_fake->tokens = {"tok-1"};
    const std::string xoauth2 =
        "AUTH XOAUTH2 " + sasl::XOAuth2Response("alice@example.org", "tok-1") + "\r\n";
    const std::string plain = B64(std::string("\0me\0local-pw", 12));
    struct Case {
        const char* name;
        std::vector<std::string> client;  // each sent after the proxy's answer
    };
    const Case cases[] = {
        {"USER and PASS", {"USER me\r\n", "PASS local-pw\r\n"}},
        {"AUTH PLAIN with its answer", {"AUTH PLAIN " + plain + "\r\n"}},
        {"AUTH PLAIN asked for", {"AUTH PLAIN\r\n", plain + "\r\n"}},
        {"AUTH LOGIN", {"auth login\r\n", B64("me") + "\r\n", B64("local-pw") + "\r\n"}},
    };
    // Each form ends with the same upstream XOAUTH2 line. The client's replies are drained after
    // each line, so only the server side is checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogue d(Entry(PROTO_POP3, true), SharedTestOwner());
        ASSERT_TRUE(d.Ready());
        for (const std::string& line : c.client) {
            d.FromClient(line);
            d.ClientGot();
        }
        EXPECT_EQ(m_fake->passwords.back(), "local-pw");
        // Only the proxy's own sign-in reaches the server.
        EXPECT_EQ(d.ServerGot(), xoauth2);
        d.FromServer("+OK welcome\r\n");
        EXPECT_EQ(d.ClientGot(), "+OK welcome\r\n");
        d.FromClient("STAT\r\n");
        EXPECT_EQ(d.ServerGot(), "STAT\r\n");
    }
}

TEST_F(SignInTest, WrongLocalPasswordIsRefusedWithoutTheServerHearingOfIt) {
    Dialogue d(Entry(PROTO_POP3, true), SharedTestOwner());
    ASSERT_TRUE(d.Ready());
    // All three commands come in one read. The proxy answers USER itself, refuses PASS with the
    // service's error and refuses STAT for want of a sign-in.
    d.FromClient("USER me\r\nPASS guess\r\nSTAT\r\n");
    EXPECT_EQ(d.ClientGot(),
              "+OK\r\n-ERR Mavo: wrong local password \r\n-ERR Mavo: sign in first \r\n");
    EXPECT_EQ(d.ServerGot(), "");
}

TEST_F(SignInTest, CommandsWaitForTheSignInAndARefusedTokenIsRefreshedOnce) {
    m_fake->tokens = {"old", "new"};
    // Grants are held until the test runs them, so what the session does while it waits can be
    // seen.
    m_fake->later = true;
    Dialogue d(Entry(PROTO_POP3, true), SharedTestOwner());
    ASSERT_TRUE(d.Ready());
    d.FromClient("USER me\r\nPASS local-pw\r\nRETR 1\r\n");
    EXPECT_EQ(d.ServerGot(), "");
    ASSERT_EQ(m_fake->waiting.size(), 1u);
    // The first grant takes "old" and drops it, leaving "new" for the next one.
    m_fake->waiting.back()();
    EXPECT_EQ(d.ServerGot(),
              "AUTH XOAUTH2 " + sasl::XOAuth2Response("alice@example.org", "old") + "\r\n");
    // The server refuses the token with a challenge, then an error.
    d.FromServer("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
    // The challenge is answered with an empty line, so the server goes on to its final error.
    EXPECT_EQ(d.ServerGot(), "\r\n");
    d.FromServer("-ERR invalid token\r\n");
    // The refusal is reported once, and a fresh grant is asked for and held like the first.
    EXPECT_EQ(m_fake->refused, 1);
    ASSERT_EQ(m_fake->waiting.size(), 2u);
    m_fake->waiting.back()();
    EXPECT_EQ(d.ServerGot(),
              "AUTH XOAUTH2 " + sasl::XOAuth2Response("alice@example.org", "new") + "\r\n");
    d.FromServer("+OK\r\n");
    // Signed in: the held command goes on now.
    EXPECT_EQ(d.ServerGot(), "RETR 1\r\n");
    // The first +OK answered USER, as in the wrong-password test. The second answers PASS now that
    // the server has accepted.
    EXPECT_EQ(d.ClientGot(), "+OK\r\n+OK\r\n");
}

TEST_F(SignInTest, SmtpAuthIsTakenAndOffered) {
    struct Case {
        bool tokens;
        std::string ehlo;      // the server's reply
        std::string shown;     // what the client is shown
        std::string upstream;  // the proxy's sign-in
    };
    // The proxy always shows AUTH PLAIN LOGIN. It replaces the server's mechanisms, or, when the
    // server lists none, adds the line last, so "250 mx" becomes two lines. Upstream it takes
    // XOAUTH2 over PLAIN, OAUTHBEARER when that is the only one offered, and PLAIN with the stored
    // password when no token is used.
    const Case cases[] = {
        {true, "250-mx\r\n250-AUTH XOAUTH2 PLAIN\r\n250 8BITMIME\r\n",
         "250-mx\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n",
         "AUTH XOAUTH2 " + sasl::XOAuth2Response("alice@example.org", "tok") + "\r\n"},
        {true, "250-mx\r\n250 AUTH OAUTHBEARER\r\n", "250-mx\r\n250 AUTH PLAIN LOGIN\r\n",
         "AUTH OAUTHBEARER " + sasl::OAuthBearerResponse("alice@example.org", "tok") + "\r\n"},
        {false, "250 mx\r\n", "250-mx\r\n250 AUTH PLAIN LOGIN\r\n",
         "AUTH PLAIN " + sasl::PlainResponse("alice@example.org", "stored-pw") + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ehlo);
        m_fake->tokens.clear();
        if (c.tokens)
            m_fake->tokens = {"tok"};
        Dialogue d(Entry(PROTO_SMTP, c.tokens), SharedTestOwner());
        ASSERT_TRUE(d.Ready());
        d.FromClient("EHLO c\r\n");
        d.ServerGot();
        d.FromServer(c.ehlo);
        EXPECT_EQ(d.ClientGot(), c.shown);
        // The user name comes with AUTH LOGIN, so the proxy asks only for the password.
        d.FromClient("AUTH LOGIN " + B64("me") + "\r\n");
        EXPECT_EQ(d.ClientGot(), "334 " + std::string(sasl::kLoginPasswordPrompt) + "\r\n");
        // MAIL arrives in the same read as the password and is held until the server accepts the
        // sign-in.
        d.FromClient(B64("local-pw") + "\r\nMAIL FROM:<a@b>\r\n");
        EXPECT_EQ(d.ServerGot(), c.upstream);
        d.FromServer("235 2.7.0 ok\r\n");
        EXPECT_EQ(d.ClientGot(), "235 2.7.0 Authentication successful\r\n");
        EXPECT_EQ(d.ServerGot(), "MAIL FROM:<a@b>\r\n");
    }
}

TEST_F(SignInTest, SmtpWithTokensRefusesATransactionBeforeTheSignIn) {
    Dialogue d(Entry(PROTO_SMTP, true), SharedTestOwner());
    ASSERT_TRUE(d.Ready());
    d.FromClient("MAIL FROM:<a@b>\r\n");
    // With tokens and no sign-in yet, the proxy refuses the transaction itself.
    EXPECT_EQ(d.ClientGot(), "530 5.7.0 Mavo: sign in first (AUTH)\r\n");
    EXPECT_EQ(d.ServerGot(), "");
}

TEST_F(SignInTest, Pop3AuthWithAStoredPasswordSignsInWithIt) {
    // The client's own SASL login must not reach the server past the stored one.
    Dialogue d(Entry(PROTO_POP3, false), SharedTestOwner());
    ASSERT_TRUE(d.Ready());
    // 1 + 8 + 1 + 8 = 18 bytes. The user "intruder" is ignored, and the entry's user is sent.
    d.FromClient("AUTH PLAIN " + B64(std::string("\0intruder\0local-pw", 18)) + "\r\n");
    EXPECT_EQ(d.ServerGot(), "USER alice@example.org\r\nPASS stored-pw\r\n");
    // Both replies come in one read. The first, to USER, is kept from the client, which sees only
    // the answer to PASS.
    d.FromServer("+OK\r\n+OK signed in\r\n");
    EXPECT_EQ(d.ClientGot(), "+OK signed in\r\n");
}

}  // namespace
