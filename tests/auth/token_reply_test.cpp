/*
 * Feeds ParseTokenReply and ParseDeviceReply an HTTP status and a body, and checks the outcome,
 * the taken fields and the problem text. Grants need status 200, a JSON object, a string access
 * token of bearer type and a sane lifetime. Errors sent with 400 map to refused, pending or
 * slow-down, and everything else fails with a problem naming the provider's error or the HTTP
 * status. Device replies must carry all four required fields, and they accept an alternative name
 * for the address and a default interval.
 */
#include "auth/token_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using mavo::auth::DeviceReply;
using mavo::auth::ParseDeviceReply;
using mavo::auth::ParseTokenReply;
using mavo::auth::TokenOutcome;
using mavo::auth::TokenReply;

TEST(TokenReply, AnswersOfTheTokenEndpoint) {
    struct Case {
        const char* what;
        long status;
        std::string body;
        TokenOutcome outcome;
        std::string access;
        std::string refresh;
        int64_t expiresIn;
        // Checked only for outcomes other than kGranted.
        std::string problemPart;  // for failures
    };
    const std::vector<Case> cases = {
        {"granted", 200,
         R"({"access_token":"AT1","token_type":"Bearer","expires_in":3599,"refresh_token":"RT1"})",
         TokenOutcome::kGranted, "AT1", "RT1", 3599, ""},
        {"lifetime as text, no new refresh token", 200,
         R"({"access_token":"AT1","token_type":"bearer","expires_in":"60"})",
         TokenOutcome::kGranted, "AT1", "", 60, ""},
        {"no lifetime: the default", 200, R"({"access_token":"AT1","token_type":"Bearer"})",
         TokenOutcome::kGranted, "AT1", "", mavo::auth::kDefaultTokenLifetime, ""},
        {"no access token", 200, R"({"token_type":"Bearer","expires_in":60})",
         TokenOutcome::kFailed, "", "", 0, "no access token"},
        {"access token not a string", 200, R"({"access_token":5,"token_type":"Bearer"})",
         TokenOutcome::kFailed, "", "", 0, "no access token"},
        {"line break in the token", 200,
         "{\"access_token\":\"A\\r\\nB\",\"token_type\":\"Bearer\"}", TokenOutcome::kFailed, "", "",
         0, "bytes a token cannot have"},
        {"SASL separator in the refresh token", 200,
         "{\"access_token\":\"A\",\"token_type\":\"Bearer\",\"refresh_token\":\"x\\u0001y\"}",
         TokenOutcome::kFailed, "", "", 0, "bytes a token cannot have"},
        {"not a bearer token", 200, R"({"access_token":"A","token_type":"mac"})",
         TokenOutcome::kFailed, "", "", 0, "not a bearer token"},
        {"negative lifetime", 200, R"({"access_token":"A","token_type":"Bearer","expires_in":-5})",
         TokenOutcome::kFailed, "", "", 0, "lifetime"},
        {"absurd lifetime", 200, R"({"access_token":"A","token_type":"Bearer","expires_in":1e300})",
         TokenOutcome::kFailed, "", "", 0, "lifetime"},
        {"HTML page", 200, "<html>Down for maintenance</html>", TokenOutcome::kFailed, "", "", 0,
         "not a JSON object"},
        {"JSON array", 200, "[1,2]", TokenOutcome::kFailed, "", "", 0, "not a JSON object"},
        {"empty", 200, "", TokenOutcome::kFailed, "", "", 0, "not a JSON object"},
        {"cut short", 200, R"({"access_token":"A","token_ty)", TokenOutcome::kFailed, "", "", 0,
         "not a JSON object"},
        {"revoked", 400, R"({"error":"invalid_grant","error_description":"Token revoked"})",
         TokenOutcome::kRefused, "", "", 0, "invalid_grant: Token revoked"},
        {"device: denied", 400, R"({"error":"access_denied"})", TokenOutcome::kRefused, "", "", 0,
         "access_denied"},
        {"device: pending", 400, R"({"error":"authorization_pending"})", TokenOutcome::kPending, "",
         "", 0, ""},
        {"device: slow down", 400, R"({"error":"slow_down"})", TokenOutcome::kSlowDown, "", "", 0,
         ""},
        {"unknown client", 401, R"({"error":"invalid_client"})", TokenOutcome::kFailed, "", "", 0,
         "invalid_client"},
        {"400 without JSON", 400, "Bad Request", TokenOutcome::kFailed, "", "", 0, "HTTP 400"},
        {"500", 500, "oops", TokenOutcome::kFailed, "", "", 0, "HTTP 500"},
        {"503 with JSON but no error", 503, R"({"message":"busy"})", TokenOutcome::kFailed, "", "",
         0, "HTTP 503"},
        // A token in a refusal is not taken.
        {"token with a 400", 400, R"({"access_token":"A","token_type":"Bearer"})",
         TokenOutcome::kFailed, "", "", 0, "HTTP 400"},
    };
    for (const Case& c : cases) {
        TokenReply reply = ParseTokenReply(c.status, c.body);
        EXPECT_EQ(reply.outcome, c.outcome) << c.what;
        // Every failed case expects both tokens empty: a reply that is not granted carries no
        // token.
        EXPECT_EQ(reply.accessToken.View(), c.access) << c.what;
        EXPECT_EQ(reply.refreshToken.View(), c.refresh) << c.what;
        // The lifetime and an empty problem are checked only on grants; a lifetime sent as text,
        // as in "60", is read as a number, and a missing one gives kDefaultTokenLifetime.
        if (c.outcome == TokenOutcome::kGranted) {
            EXPECT_EQ(reply.expiresIn, c.expiresIn) << c.what;
            EXPECT_TRUE(reply.problem.empty()) << c.what;
        } else {
            EXPECT_NE(reply.problem.find(c.problemPart), std::string::npos)
                << c.what << ": " << reply.problem;
        }
    }
}

// An error code with an escape sequence appended no longer matches invalid_grant, so the reply is
// kFailed rather than kRefused. The escape byte is removed from the problem, and the
// 1000-character description is shortened to keep the problem under 500 characters.
TEST(TokenReply, ProviderTextIsShortenedAndMadePrintable) {
    const std::string description(1000, 'x');
    TokenReply reply =
        ParseTokenReply(400, "{\"error\":\"invalid_grant\\u001b[31m\",\"error_description\":\"" +
                                 description + "\"}");
    EXPECT_EQ(reply.outcome, TokenOutcome::kFailed);  // not the exact code
    EXPECT_EQ(reply.problem.find('\x1b'), std::string::npos);
    EXPECT_LT(reply.problem.size(), 500u);
}

// A full device reply fills every field. A reply that names the address verification_url and has
// no interval is accepted, with the interval set to 5 and expires_in read from text. A missing
// device_code, user_code, address or expires_in is reported as "lacks"; other failures name the
// provider's error or the HTTP status.
TEST(DeviceReply, AnswersOfTheDeviceEndpoint) {
    DeviceReply full = ParseDeviceReply(
        200, R"({"device_code":"DC","user_code":"ABCD-EFGH","verification_uri":"https://x/dev",
                 "verification_uri_complete":"https://x/dev?c=1","expires_in":900,"interval":7})");
    ASSERT_TRUE(full.ok) << full.problem;
    EXPECT_EQ(full.deviceCode.View(), "DC");
    EXPECT_EQ(full.userCode, "ABCD-EFGH");
    EXPECT_EQ(full.verificationUri, "https://x/dev");
    EXPECT_EQ(full.verificationUriComplete, "https://x/dev?c=1");
    EXPECT_EQ(full.expiresIn, 900);
    EXPECT_EQ(full.interval, 7);

    // Google's name for the address, and no interval: 5 s.
    DeviceReply google = ParseDeviceReply(
        200, R"({"device_code":"DC","user_code":"U","verification_url":"https://g/device",
                 "expires_in":"1800"})");
    ASSERT_TRUE(google.ok) << google.problem;
    EXPECT_EQ(google.verificationUri, "https://g/device");
    EXPECT_EQ(google.interval, 5);

    struct Case {
        long status;
        std::string body;
        std::string problemPart;
    };
    const std::vector<Case> failures = {
        {200, R"({"user_code":"U","verification_uri":"v","expires_in":5})", "lacks"},
        {200, R"({"device_code":"D","verification_uri":"v","expires_in":5})", "lacks"},
        {200, R"({"device_code":"D","user_code":"U","expires_in":5})", "lacks"},
        {200, R"({"device_code":"D","user_code":"U","verification_uri":"v"})", "lacks"},
        {200, "not json", "not a JSON object"},
        {400, R"({"error":"invalid_scope"})", "invalid_scope"},
        {500, "", "HTTP 500"},
    };
    for (const Case& c : failures) {
        DeviceReply reply = ParseDeviceReply(c.status, c.body);
        EXPECT_FALSE(reply.ok) << c.body;
        EXPECT_NE(reply.problem.find(c.problemPart), std::string::npos)
            << c.body << ": " << reply.problem;
    }
}
