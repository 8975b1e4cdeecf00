// The server's sign-in service against the scripted authorization server:
// answers come on the loop thread, one refresh serves every session that
// waits for it, a wrong local password never reaches the provider.
#include "auth/sign_in_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "auth/auth_server.h"
#include "auth/token_file.h"
#include "platform/event_loop.h"

using namespace mavo::auth;

namespace {

// The password the tokens are sealed under in SignIn; any other password passed to Ask cannot open
// them.
const char kPassword[] = "local-password";
const char kUser[] = "alice@example.org";

// Filled by the Grant callback; `given` tells whether that callback has run at all.
struct Answer {
    bool given = false;
    SignInGrant grant;
};

// Drives CStandardSignInService against a scripted server whose tokens live 3 s. ServerOptions is
// virtual so that RotatingSignInTest can add server options before SetUp starts the server.
class SignInServiceTest : public ::testing::Test {
  protected:
    virtual std::vector<std::string> ServerOptions() const {
        // "--token-lifetime" "3" gives the server's tokens a 3 s life, which
        // TokenThatExpiresMeanwhileIsRefreshedAgain waits out.
        return {"--refresh-token", "rt-start", "--user", kUser, "--token-lifetime", "3"};
    }

    void SetUp() override {
        // Built here rather than in a member initializer: during the base constructor a virtual
        // call would reach only this class's ServerOptions, but by SetUp the derived override is
        // in place.
        m_server = std::make_unique<AuthServer>(ServerOptions());
        ASSERT_TRUE(m_server->Running());
        m_entry.m_strName = "Mail";
        m_entry.m_strHost = "pop.example.org";
        m_entry.m_nProtocol = PROTO_POP3;
        m_entry.m_strUser = kUser;
        m_entry.m_nAuthMethod = kAuthOAuth2;
        m_entry.m_strOAuthProvider = "custom";
        m_entry.m_strOAuthClientId = "mavo-test";
        // SignIn copies this URL into the stored account, so the entry and the account agree
        // unless a test changes the entry.
        m_entry.m_strOAuthTokenUrl = m_server->Url("/token");
        SignInServiceOptions options;
        options.tokenFile = m_tokenFile;
        options.http.totalTimeoutMs = 3000;
        // With a zero margin, a token the tests store as still valid is used as it is.
        options.refreshMargin = 0;
        m_service = std::make_unique<CStandardSignInService>(options);
    }

    // The account signed in with the server's first refresh token and an
    // access token that expired `ago` seconds back (negative: still valid).
    void SignIn(int64_t ago, const std::string& access = "at-old") {
        // Load comes first so that accounts already in the file survive the Put and Save below;
        // when the file does not exist yet, Save creates it.
        CTokenFile file(m_tokenFile);
        file.Load();
        TokenAccount account;
        account.user = kUser;
        account.provider = "custom";
        account.clientId = "mavo-test";
        account.tokenUrl = m_entry.m_strOAuthTokenUrl;
        // Fresh parameters per sign-in; the key derived with them from kPassword seals the tokens.
        account.kdf = NewKdfParams();
        // For example, ago = 10 stores a token that expired ten seconds back, and ago = -3600 one
        // that is valid for another hour.
        account.accessExpires = std::time(nullptr) - ago;
        account.lastResult = "ok";
        CSecret key;
        ASSERT_TRUE(DeriveKey(kPassword, account.kdf, key));
        Tokens tokens;
        tokens.refresh.Assign("rt-start");
        tokens.access.Assign(access);
        // The entry name "Mail" is sealed in with the tokens; token_file_test shows that a
        // different name does not open them.
        ASSERT_TRUE(SealTokens(key, "Mail", tokens, account));
        file.Put("Mail", std::move(account));
        std::string problem;
        ASSERT_TRUE(file.Save(problem)) << problem;
    }

    // Asks for a grant; the answer lands in the returned slot.
    std::shared_ptr<Answer> Ask(std::string_view password, std::shared_ptr<void> alive = nullptr) {
        auto answer = std::make_shared<Answer>();
        // By default the answer slot itself stands for the session, so the session stays alive
        // while the test holds the returned pointer. GoneSessionsAreNotCalled passes its own
        // pointer so it can drop it.
        if (!alive)
            alive = answer;
        // The callback can run inside Grant, as for a stored password, or later on the loop, so
        // callers check `given` instead of assuming either.
        m_service->Grant(m_entry, password, alive, [answer](SignInGrant grant) {
            answer->given = true;
            answer->grant = std::move(grant);
        });
        return answer;
    }

    static bool AllGiven(const std::vector<std::shared_ptr<Answer>>& answers) {
        for (const auto& answer : answers) {
            if (!answer->given)
                return false;
        }
        return true;
    }

    // Counts the refresh-token requests the scripted server received at /token.
    int Refreshes() const { return m_server->Count("POST /token refresh_token"); }

    std::unique_ptr<AuthServer> m_server;
    TestFolder m_folder;
    // Initialised from m_folder, which is declared above it; members are initialised in
    // declaration order, so this order is required.
    std::string m_tokenFile = m_folder.File("oauth-tokens.json");
    CServerEntry m_entry;
    std::unique_ptr<CStandardSignInService> m_service;
};

}  // namespace

// With kAuthPassword the method follows the stored password: an empty password means passthrough,
// even when a user is set. With kAuthOAuth2 the method is OAuth2 whatever password is stored.
TEST(SignInMethod, FromTheStoredFields) {
    struct Case {
        std::string user;
        std::string password;
        int32_t auth;
        SignInMethod method;
    };
    const std::vector<Case> cases = {
        {"", "", kAuthPassword, SignInMethod::kPassthrough},
        {"u", "", kAuthPassword, SignInMethod::kPassthrough},
        {"u", "p", kAuthPassword, SignInMethod::kPassword},
        {"u", "", kAuthOAuth2, SignInMethod::kOAuth2},
        {"u", "p", kAuthOAuth2, SignInMethod::kOAuth2},
    };
    for (const Case& c : cases) {
        CServerEntry entry;
        entry.m_strUser = c.user;
        entry.m_strPassword = c.password;
        entry.m_nAuthMethod = c.auth;
        EXPECT_EQ(MethodOf(entry), c.method) << c.user << "/" << c.password << "/" << c.auth;
    }
}

// A stored password is granted inside Grant itself; the password the client sent is ignored, and
// the grant is not a token.
TEST_F(SignInServiceTest, StoredPasswordIsGrantedAtOnce) {
    m_entry.m_nAuthMethod = kAuthPassword;
    m_entry.m_strPassword = "stored secret";
    auto answer = Ask("whatever the client sent");
    ASSERT_TRUE(answer->given);  // no loop round needed
    EXPECT_TRUE(answer->grant.ok);
    EXPECT_EQ(answer->grant.user, kUser);
    EXPECT_EQ(answer->grant.secret, "stored secret");
    EXPECT_FALSE(answer->grant.isToken);
}

// Ten sessions ask while the stored token is expired. None is answered inside Grant, and all
// receive the same new access token from a single refresh, counted by both the server and the
// service. The token is then served from memory and, through the token file, by a new service,
// with no further refresh.
TEST_F(SignInServiceTest, TenSessionsDuringAnExpiredTokenCauseOneRefresh) {
    SignIn(10);
    std::vector<std::shared_ptr<Answer>> answers;
    for (int i = 0; i < 10; ++i)
        answers.push_back(Ask(kPassword));
    EXPECT_FALSE(answers.front()->given);  // answered later, on the loop
    ASSERT_TRUE(RunLoopUntil([&] { return AllGiven(answers); }, std::chrono::seconds(20)));
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer->grant.ok) << answer->grant.error;
        EXPECT_TRUE(answer->grant.isToken);
        EXPECT_EQ(answer->grant.user, kUser);
        EXPECT_EQ(answer->grant.secret, answers.front()->grant.secret);
    }
    // The refreshed token replaced the expired one that SignIn stored.
    EXPECT_NE(answers.front()->grant.secret, "at-old");
    EXPECT_EQ(Refreshes(), 1);
    EXPECT_EQ(m_service->RefreshCount(), 1);
    // The provider takes the new token.
    EXPECT_NE(m_server->Get("/introspect?token=" + answers.front()->grant.secret).find("true"),
              std::string::npos);

    // The next session is answered at once from memory.
    auto next = Ask(kPassword);
    ASSERT_TRUE(next->given);
    EXPECT_EQ(next->grant.secret, answers.front()->grant.secret);

    // The new token was kept: a new service (a restarted server) uses it
    // without a refresh while it lives.
    CTokenFile file(m_tokenFile);
    ASSERT_EQ(file.Load(), TokenFileState::kOk);
    // The refresh was written back to the file with its result and a refresh time.
    EXPECT_EQ(file.Find("Mail")->lastResult, "ok");
    EXPECT_GT(file.Find("Mail")->lastRefresh, 0);
    // A new service with default HTTP limits and a zero margin stands in for a restarted server;
    // it can only know the new token from the file.
    m_service = std::make_unique<CStandardSignInService>(
        SignInServiceOptions{m_tokenFile, HttpLimits{}, 0});
    auto restarted = Ask(kPassword);
    ASSERT_TRUE(RunLoopUntil([&] { return restarted->given; }, std::chrono::seconds(10)));
    EXPECT_EQ(restarted->grant.secret, answers.front()->grant.secret);
    EXPECT_EQ(Refreshes(), 1);
}

// A wrong password asked alongside the right one is refused without echoing the guess, and only
// the right password's refresh reaches the server. Asked alone, the wrong password causes no
// request at all.
TEST_F(SignInServiceTest, WrongLocalPasswordIsRefusedWithoutAsking) {
    SignIn(10);
    auto right = Ask(kPassword);
    auto wrong = Ask("guess");
    ASSERT_TRUE(
        RunLoopUntil([&] { return right->given && wrong->given; }, std::chrono::seconds(20)));
    EXPECT_TRUE(right->grant.ok);
    EXPECT_FALSE(wrong->grant.ok);
    EXPECT_TRUE(wrong->grant.secret.empty());
    // The error names the cause but, as the next check shows, never the password that was tried.
    EXPECT_NE(wrong->grant.error.find("wrong password"), std::string::npos) << wrong->grant.error;
    EXPECT_EQ(wrong->grant.error.find("guess"), std::string::npos);
    EXPECT_EQ(Refreshes(), 1);

    // Alone, a wrong password sends nothing to the provider.
    auto again = Ask("guess");
    ASSERT_TRUE(RunLoopUntil([&] { return again->given; }, std::chrono::seconds(10)));
    EXPECT_FALSE(again->grant.ok);
    EXPECT_EQ(Refreshes(), 1);
}

// After the server revokes the refresh token, the refresh is refused. The error tells the user
// which login command to run, and the file records "refused" as the last result. A second Ask is
// answered at once with the same error and sends no new request.
TEST_F(SignInServiceTest, RevokedSignInTellsTheUserWhatToRun) {
    SignIn(10);
    m_server->Get("/admin/revoke");
    auto answer = Ask(kPassword);
    ASSERT_TRUE(RunLoopUntil([&] { return answer->given; }, std::chrono::seconds(10)));
    EXPECT_FALSE(answer->grant.ok);
    EXPECT_EQ(answer->grant.error, "sign-in expired, run \"mavoctl oauth login Mail\"");
    CTokenFile file(m_tokenFile);
    ASSERT_EQ(file.Load(), TokenFileState::kOk);
    EXPECT_NE(file.Find("Mail")->lastResult.find("refused"), std::string::npos);
    // Asked again, the same answer without another request, until a new
    // sign-in changes the file.
    auto second = Ask(kPassword);
    ASSERT_TRUE(second->given);
    EXPECT_EQ(second->grant.error, answer->grant.error);
    EXPECT_EQ(Refreshes(), 1);
}

// A token stored as valid for another hour is handed out as it is, with no refresh. TokenRefused
// marks it as bad, so the next Ask refreshes it.
TEST_F(SignInServiceTest, ValidTokenIsUsedUntilTheServerRefusesIt) {
    SignIn(-3600, "at-current");
    auto first = Ask(kPassword);
    ASSERT_TRUE(RunLoopUntil([&] { return first->given; }, std::chrono::seconds(10)));
    EXPECT_EQ(first->grant.secret, "at-current");
    EXPECT_EQ(Refreshes(), 0);

    m_service->TokenRefused(m_entry);
    auto second = Ask(kPassword);
    ASSERT_TRUE(RunLoopUntil([&] { return second->given; }, std::chrono::seconds(10)));
    ASSERT_TRUE(second->grant.ok) << second->grant.error;
    EXPECT_NE(second->grant.secret, "at-current");
    EXPECT_EQ(Refreshes(), 1);
}

// The first Ask refreshes the expired token. After sleeping 3100 ms, longer than the 3 s the
// server's tokens live, the next Ask must refresh again and get a different token.
TEST_F(SignInServiceTest, TokenThatExpiresMeanwhileIsRefreshedAgain) {
    SignIn(10);
    auto first = Ask(kPassword);
    ASSERT_TRUE(RunLoopUntil([&] { return first->given; }, std::chrono::seconds(10)));
    ASSERT_TRUE(first->grant.ok);
    // The scripted tokens live 3 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    auto later = Ask(kPassword);
    ASSERT_TRUE(RunLoopUntil([&] { return later->given; }, std::chrono::seconds(10)));
    ASSERT_TRUE(later->grant.ok);
    EXPECT_NE(later->grant.secret, first->grant.secret);
    EXPECT_EQ(Refreshes(), 2);
}

// While /token hangs, a session for another entry with a stored password is still answered at
// once, inside Grant. The waiting session later fails with the 3 s HTTP limit quoted in its error,
// together with advice to try again.
TEST_F(SignInServiceTest, SlowProviderDoesNotHoldTheLoop) {
    SignIn(10);
    m_server->Fault("/token", "hang");
    auto waiting = Ask(kPassword);
    // Meanwhile the loop serves a session of another server at once.
    CServerEntry other;
    other.m_strUser = "bob";
    other.m_strPassword = "pw";
    bool answered = false;
    auto alive = std::make_shared<int>(0);
    m_service->Grant(other, "", alive, [&](SignInGrant grant) { answered = grant.ok; });
    EXPECT_TRUE(answered);
    // One round of the loop is not enough to finish the hanging request; the waiting session is
    // still unanswered.
    mavo::platform::MainLoop().RunOnce(100);
    EXPECT_FALSE(waiting->given);
    ASSERT_TRUE(RunLoopUntil([&] { return waiting->given; }, std::chrono::seconds(10)));
    EXPECT_FALSE(waiting->grant.ok);
    EXPECT_NE(waiting->grant.error.find("did not answer within 3 s"), std::string::npos)
        << waiting->grant.error;
    EXPECT_NE(waiting->grant.error.find("try again later"), std::string::npos);
}

// The session's alive pointer is released before any answer arrives. Its callback must never run,
// even after a further round of the loop, while the other session is answered.
TEST_F(SignInServiceTest, GoneSessionsAreNotCalled) {
    SignIn(10);
    auto session = std::make_shared<int>(0);
    auto gone = Ask(kPassword, session);
    auto stays = Ask(kPassword);
    session.reset();
    ASSERT_TRUE(RunLoopUntil([&] { return stays->given; }, std::chrono::seconds(10)));
    // Gives any callback still queued one more chance to run, so the next check is not passed just
    // by timing.
    mavo::platform::MainLoop().RunOnce(50);
    EXPECT_FALSE(gone->given);
}

// With no account in the file, the error says the user is not signed in. With an account whose
// user no longer matches the entry, Ask fails with the login advice and sends no refresh.
TEST_F(SignInServiceTest, NotSignedInOrChangedEntry) {
    auto none = Ask(kPassword);
    ASSERT_TRUE(RunLoopUntil([&] { return none->given; }, std::chrono::seconds(10)));
    EXPECT_EQ(none->grant.error, "not signed in, run \"mavoctl oauth login Mail\"");

    SignIn(10);
    m_entry.m_strUser = "other@example.org";
    auto changed = Ask(kPassword);
    ASSERT_TRUE(RunLoopUntil([&] { return changed->given; }, std::chrono::seconds(10)));
    EXPECT_FALSE(changed->grant.ok);
    EXPECT_NE(changed->grant.error.find("oauth login Mail"), std::string::npos);
    EXPECT_EQ(Refreshes(), 0);
}

// A token file cut off partway through its JSON produces an error telling the user to sign in
// again. Load still reports it as damaged afterwards, showing that the service neither rewrote nor
// removed it.
TEST_F(SignInServiceTest, DamagedTokenFileIsReportedAndKept) {
    std::FILE* f = std::fopen(m_tokenFile.c_str(), "w");
    std::fputs("{\"format\":\"mavo-oauth-tokens\",\"version\":1,\"acc", f);
    std::fclose(f);
    auto answer = Ask(kPassword);
    ASSERT_TRUE(RunLoopUntil([&] { return answer->given; }, std::chrono::seconds(10)));
    EXPECT_EQ(answer->grant.error,
              "the token file cannot be used, run \"mavoctl oauth login Mail\"");
    CTokenFile file(m_tokenFile);
    EXPECT_EQ(file.Load(), TokenFileState::kDamaged);
}

// A provider that hands out a new refresh token with every refresh and
// forgets the old one, as Microsoft does.
class RotatingSignInTest : public SignInServiceTest {
  protected:
    // Adds rotation to the base options; SetUp calls this override when it starts the server.
    std::vector<std::string> ServerOptions() const override {
        auto options = SignInServiceTest::ServerOptions();
        options.push_back("--rotate-refresh");
        return options;
    }
};

// TokenRefused forces a refresh in each of the two rounds. With rotation, the second refresh
// succeeds only if the refresh token returned by the first one was stored.
TEST_F(RotatingSignInTest, RotatedRefreshTokenIsKept) {
    SignIn(10);
    for (int round = 0; round < 2; ++round) {
        m_service->TokenRefused(m_entry);
        auto answer = Ask(kPassword);
        ASSERT_TRUE(RunLoopUntil([&] { return answer->given; }, std::chrono::seconds(10)));
        // The second refresh works only with the refresh token of the first.
        ASSERT_TRUE(answer->grant.ok) << round << ": " << answer->grant.error;
    }
    EXPECT_EQ(Refreshes(), 2);
}
