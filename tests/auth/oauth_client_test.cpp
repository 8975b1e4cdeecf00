// The requests against the scripted authorization server: the code and
// device grants as a browser would answer them, refreshes, and what a broken
// or hostile server sends.
#include "auth/oauth_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "auth/auth_server.h"

using namespace mavo::auth;

namespace {

// Google Test builds a new fixture for every test, so each test gets its own scripted server,
// started with the refresh token "rt-start" and the user that introspection reports.
class OAuthClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal assertion in SetUp skips the test body, so no test runs against URLs of a server
        // that did not start.
        ASSERT_TRUE(m_server.Running());
        m_endpoints.provider = "custom";
        m_endpoints.authUrl = m_server.Url("/authorize");
        m_endpoints.tokenUrl = m_server.Url("/token");
        m_endpoints.deviceUrl = m_server.Url("/device");
        m_endpoints.scope = "mail";
        m_endpoints.clientId = "mavo-test";
        // Bounds every request a test makes; BadAnswersGiveAClearProblemInTime lowers it to 2000
        // ms.
        m_limits.totalTimeoutMs = 5000;
    }

    AuthServer m_server{{"--refresh-token", "rt-start", "--user", "alice@example.org"}};
    OAuthEndpoints m_endpoints;
    HttpLimits m_limits;
    // Default-constructed and passed wherever the calls take a client secret.
    CSecret m_noSecret;
};

}  // namespace

// Runs the authorization-code grant end to end: build the URL, let the server redirect at once,
// take the code from the Location header, then exchange it. Exchanging with a verifier from
// another PKCE pair must be refused; exchanging with the matching one must grant tokens.
TEST_F(OAuthClientTest, CodeGrantWithPkceAndALoopbackRedirect) {
    const Pkce pkce = MakePkce();
    // 43 characters is the shortest verifier the PKCE standard allows.
    EXPECT_EQ(pkce.verifier.Size(), 43u);
    const std::string state = RandomState();
    // Nothing connects to this address; the test only parses the Location header the server sends
    // back.
    const std::string redirect = "http://127.0.0.1:9/";
    const std::string url =
        AuthorizationUrl(m_endpoints, redirect, state, pkce.challenge, "alice@example.org");
    // The browser step: the server sends the browser back at once.
    PlainReply browser = PlainGet(url);
    ASSERT_EQ(browser.status, 302) << browser.body;
    std::map<std::string, std::string> answer;
    // RedirectParameters fills `answer` from the query of the redirect, so `state` must round-trip
    // unchanged and `code` must be present.
    ASSERT_TRUE(RedirectParameters(browser.location, answer));
    EXPECT_EQ(answer["state"], state);
    ASSERT_FALSE(answer["code"].empty());

    // The code is worth nothing without the verifier it was asked with.
    const Pkce other = MakePkce();
    TokenReply stolen =
        ExchangeCode(m_endpoints, m_noSecret, answer["code"], redirect, other.verifier, m_limits);
    // The challenge in `url` was made from `pkce`, so the verifier of `other` cannot match it.
    EXPECT_EQ(stolen.outcome, TokenOutcome::kRefused);

    // A new code is fetched instead of reusing the one from the refused exchange.
    browser = PlainGet(url);
    ASSERT_TRUE(RedirectParameters(browser.location, answer));
    TokenReply reply =
        ExchangeCode(m_endpoints, m_noSecret, answer["code"], redirect, pkce.verifier, m_limits);
    ASSERT_EQ(reply.outcome, TokenOutcome::kGranted) << reply.problem;
    EXPECT_FALSE(reply.refreshToken.Empty());
    // The scripted server's introspection shows that the granted access token belongs to the
    // configured user.
    const std::string introspected =
        m_server.Get("/introspect?token=" + std::string(reply.accessToken.View()));
    EXPECT_NE(introspected.find("\"username\": \"alice@example.org\""), std::string::npos)
        << introspected;
}

// The first poll, made before the user has acted, must come back pending. A GET on
// verificationUriComplete then stands in for the user approving in a browser, and the next poll is
// granted. A second device grant is denied through the server's verify page, and its poll is
// refused.
TEST_F(OAuthClientTest, DeviceGrantWaitsForTheUser) {
    DeviceReply device = StartDeviceGrant(m_endpoints, m_noSecret, m_limits);
    ASSERT_TRUE(device.ok) << device.problem;
    EXPECT_EQ(PollDeviceGrant(m_endpoints, m_noSecret, device.deviceCode, m_limits).outcome,
              TokenOutcome::kPending);
    ASSERT_EQ(PlainGet(device.verificationUriComplete).status, 200);
    TokenReply reply = PollDeviceGrant(m_endpoints, m_noSecret, device.deviceCode, m_limits);
    ASSERT_EQ(reply.outcome, TokenOutcome::kGranted) << reply.problem;

    DeviceReply denied = StartDeviceGrant(m_endpoints, m_noSecret, m_limits);
    ASSERT_TRUE(denied.ok);
    // deny=1 with the user code makes the scripted server record a denial for that grant.
    PlainGet(m_server.Url("/device/verify?deny=1&user_code=" + denied.userCode));
    EXPECT_EQ(PollDeviceGrant(m_endpoints, m_noSecret, denied.deviceCode, m_limits).outcome,
              TokenOutcome::kRefused);
}

// The refresh token the server was started with works until /admin/revoke; afterwards the same
// token is refused, and the problem carries the provider's error code.
TEST_F(OAuthClientTest, RefreshAndRevocation) {
    CSecret refresh("rt-start");
    TokenReply reply = RefreshTokens(m_endpoints, m_noSecret, refresh, m_limits);
    ASSERT_EQ(reply.outcome, TokenOutcome::kGranted) << reply.problem;
    m_server.Get("/admin/revoke");
    reply = RefreshTokens(m_endpoints, m_noSecret, refresh, m_limits);
    EXPECT_EQ(reply.outcome, TokenOutcome::kRefused);
    EXPECT_NE(reply.problem.find("invalid_grant"), std::string::npos);
}

// For each fault mode set on /token, a refresh must end as kFailed with no access token and a
// problem naming the cause. It must also return in under 4 s against a 2 s limit and never echo
// the refresh token.
TEST_F(OAuthClientTest, BadAnswersGiveAClearProblemInTime) {
    struct Case {
        const char* mode;
        std::string problemPart;
    };
    const std::vector<Case> cases = {
        {"nonjson", "not a JSON object"},      {"missing", "no access token"},
        {"status400", "invalid_request"},      {"status500", "HTTP 500"},
        {"redirect", "redirect to 127.0.0.2"}, {"huge", "larger than"},
        {"hang", "did not answer within 2 s"},
    };
    // The "hang" case expects the problem to quote this limit as "2 s"; the 4 s check below leaves
    // room around it.
    m_limits.totalTimeoutMs = 2000;
    CSecret refresh("rt-start");
    for (const Case& c : cases) {
        // The mode is set anew before each refresh, so each case sees only its own fault.
        m_server.Fault("/token", c.mode);
        const auto start = std::chrono::steady_clock::now();
        TokenReply reply = RefreshTokens(m_endpoints, m_noSecret, refresh, m_limits);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << c.mode;
        EXPECT_EQ(reply.outcome, TokenOutcome::kFailed) << c.mode;
        EXPECT_TRUE(reply.accessToken.Empty()) << c.mode;
        EXPECT_NE(reply.problem.find(c.problemPart), std::string::npos)
            << c.mode << ": " << reply.problem;
        // The refresh token text must not leak into the problem, whatever the server sent back.
        EXPECT_EQ(reply.problem.find("rt-start"), std::string::npos) << c.mode;
    }
    // Nothing listening.
    m_endpoints.tokenUrl = "http://127.0.0.1:1/token";
    TokenReply refused = RefreshTokens(m_endpoints, m_noSecret, refresh, m_limits);
    EXPECT_NE(refused.problem.find("cannot connect to 127.0.0.1:1"), std::string::npos)
        << refused.problem;
}

TEST_F(OAuthClientTest, SecretsTravelOnlyToHttpsOrThisMachine) {
    struct Case {
        std::string url;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"https://login.example.com/token", true},
        {"http://127.0.0.1:8080/token", true},
        {"http://localhost/token", true},
        {"http://[::1]:99/token", true},
        {"http://login.example.com/token", false},
        {"http://127.0.0.1.evil.example/token", false},
        {"https://user:pw@login.example.com/token", false},
        {"ftp://login.example.com/token", false},
        {"not a url", false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_EQ(CheckEndpointUrl(c.url, problem), c.ok) << c.url << ": " << problem;
    }
    // A plain-http token URL to another machine makes RefreshTokens itself fail, with a problem
    // that mentions https.
    m_endpoints.tokenUrl = "http://login.example.com/token";
    CSecret refresh("rt-start");
    TokenReply reply = RefreshTokens(m_endpoints, m_noSecret, refresh, m_limits);
    EXPECT_EQ(reply.outcome, TokenOutcome::kFailed);
    EXPECT_NE(reply.problem.find("https"), std::string::npos) << reply.problem;
}

// The query is percent-decoded, and '+' turns into a space. A URL without a query succeeds with an
// empty map, and a string that is not a URL fails.
TEST(RedirectParameters, DecodesTheQuery) {
    std::map<std::string, std::string> p;
    ASSERT_TRUE(RedirectParameters(
        "http://127.0.0.1:5000/?code=a%2Fb+c&state=xyz&error_description=Access%20denied", p));
    EXPECT_EQ(p["code"], "a/b c");
    EXPECT_EQ(p["state"], "xyz");
    EXPECT_EQ(p["error_description"], "Access denied");
    EXPECT_TRUE(RedirectParameters("http://127.0.0.1/", p));
    // `p` still held the three values from the first call, so this shows that RedirectParameters
    // replaces its output instead of adding to it.
    EXPECT_TRUE(p.empty());
    EXPECT_FALSE(RedirectParameters("::::", p));
}
