/*
 * Turns an OAuth provider's HTTP status and body into a TokenReply or a DeviceReply without
 * throwing. The body is parsed with exceptions off, a non-200 answer is read for its error code,
 * and a 200 answer is checked field by field. Each provider text copied into a reply goes through
 * Shown. Each path that parsed an object wipes the token strings in the parsed JSON before
 * returning, and the secrets it keeps live only in CSecret.
 */
#include "auth/token_reply.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace mavo::auth {
namespace {

using Json = nlohmann::json;

// Caps: 16384 bytes per token, 200 characters of provider text shown, and lifetimes up to ten
// years (315,360,000 seconds).
constexpr size_t kMaxToken = 16 * 1024;
constexpr size_t kMaxShownText = 200;
constexpr int64_t kMaxLifetime = 10ll * 365 * 24 * 3600;

// Tokens go into SASL strings and files: visible ASCII only (RFC 6749 A.12
// allows no more), so no control byte can break a line or a field.
bool IsTokenText(std::string_view text) {
    // Allowed bytes are 0x21 to 0x7E, so spaces and the empty string are refused too.
    return !text.empty() && text.size() <= kMaxToken &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// A provider's own words, shortened and stripped of anything a terminal
// would act on.
std::string Shown(std::string_view text) {
    // The text is cut before it is cleaned: 250 bytes give 200 characters plus "...", and exactly
    // 200 get no dots. Bytes outside 0x20..0x7E, including each byte of a multibyte UTF-8
    // character, become '?'.
    std::string shown;
    for (char c : text.substr(0, kMaxShownText))
        shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (text.size() > kMaxShownText)
        shown += "...";
    return shown;
}

Json ParseObject(std::string_view body) {
    // With exceptions off, bad JSON gives a discarded value. That and any non-object, such as an
    // array, become null, which callers test with is_null.
    Json json = Json::parse(body.begin(), body.end(), nullptr, false);
    return json.is_object() ? json : Json();
}

// The result is null for an absent or non-string member and otherwise points into `json`, so it is
// valid only while `json` lives.
const std::string* Text(const Json& json, const char* key) {
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A number of seconds; some providers send it as a string.
bool Seconds(const Json& json, const char* key, int64_t& seconds) {
    auto it = json.find(key);
    if (it == json.end())
        return false;
    // nlohmann stores non-negative integers as unsigned, so values above the cap are refused
    // before get<int64_t> could turn them into a wrong value.
    if (it->is_number_integer() || it->is_number_unsigned()) {
        if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(kMaxLifetime))
            return false;
        seconds = it->get<int64_t>();
    } else if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        // Twelve digits at most keep stoll far from overflow; signs, spaces and decimals are
        // refused.
        if (text.empty() || text.size() > 12 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        seconds = std::stoll(text);
    } else {
        return false;
    }
    // Zero and negatives fail as well. `seconds` may already be written when false comes back.
    return seconds > 0 && seconds <= kMaxLifetime;
}

void TakeSecret(Json& json, const char* key, CSecret& into) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string())
        return;
    std::string& text = it->get_ref<std::string&>();
    // The JSON copy is wiped as soon as the secret holds it.
    into.Assign(text);
    Wipe(text);
}

// The parsed copy of the answer holds the tokens too.
void WipeTokens(Json& json) {
    // Only string members are wiped; members already taken by TakeSecret are wiped again, which
    // does no harm.
    for (const char* key : {"access_token", "refresh_token", "id_token", "device_code"}) {
        auto it = json.find(key);
        if (it != json.end() && it->is_string())
            Wipe(it->get_ref<std::string&>());
    }
}

// Example: error "invalid_grant" with description "Bad token" gives: the provider said
// invalid_grant: Bad token.
std::string ErrorText(const Json& json, const std::string& error) {
    const std::string* description = Text(json, "error_description");
    return "the provider said " + Shown(error) +
           (description != nullptr ? ": " + Shown(*description) : std::string());
}

TokenReply Failed(std::string problem) {
    TokenReply reply;
    reply.problem = std::move(problem);
    return reply;
}

}  // namespace

TokenReply ParseTokenReply(long status, std::string_view body) {
    Json json = ParseObject(body);
    // An unparsable body reports the HTTP status when it was not 200, and otherwise says the
    // answer is not JSON.
    if (json.is_null()) {
        if (status != 200)
            return Failed("the token service answered HTTP " + std::to_string(status));
        return Failed("the token service's answer is not a JSON object");
    }
    TokenReply reply;
    // authorization_pending and slow_down are device-flow polling states. invalid_grant,
    // access_denied and expired_token mean the grant is refused, and any other code stays kFailed.
    if (status != 200) {
        const std::string* error = Text(json, "error");
        if (error == nullptr) {
            WipeTokens(json);
            return Failed("the token service answered HTTP " + std::to_string(status));
        }
        reply.error = Shown(*error);
        reply.problem = ErrorText(json, *error);
        if (*error == "authorization_pending")
            reply.outcome = TokenOutcome::kPending;
        else if (*error == "slow_down")
            reply.outcome = TokenOutcome::kSlowDown;
        else if (*error == "invalid_grant" || *error == "access_denied" ||
                 *error == "expired_token")
            reply.outcome = TokenOutcome::kRefused;
        WipeTokens(json);
        return reply;
    }
    const std::string* access = Text(json, "access_token");
    const std::string* type = Text(json, "token_type");
    const std::string* refresh = Text(json, "refresh_token");
    std::string problem;
    // The checks run in this order and only the first problem is reported. A refresh token is
    // optional but must be token text when present, and only three spellings of Bearer pass.
    if (access == nullptr)
        problem = "the token service's answer has no access token";
    else if (!IsTokenText(*access))
        problem = "the access token holds bytes a token cannot have";
    else if (refresh != nullptr && !IsTokenText(*refresh))
        problem = "the refresh token holds bytes a token cannot have";
    else if (type == nullptr || !(*type == "Bearer" || *type == "bearer" || *type == "BEARER"))
        problem = "the token service's answer is not a bearer token";
    if (!problem.empty()) {
        WipeTokens(json);
        return Failed(problem);
    }
    // An expires_in that is present but zero, negative, too large or not a number fails the whole
    // answer.
    if (json.contains("expires_in") && !Seconds(json, "expires_in", reply.expiresIn)) {
        WipeTokens(json);
        return Failed("the token service's answer has no valid lifetime");
    }
    // expiresIn is 0 here only when expires_in was absent, so only then does the 3600-second
    // default apply.
    if (reply.expiresIn == 0)
        reply.expiresIn = kDefaultTokenLifetime;
    TakeSecret(json, "access_token", reply.accessToken);
    // A missing refresh_token leaves refreshToken empty, which tells the caller to keep the old
    // one.
    TakeSecret(json, "refresh_token", reply.refreshToken);
    WipeTokens(json);
    reply.outcome = TokenOutcome::kGranted;
    return reply;
}

DeviceReply ParseDeviceReply(long status, std::string_view body) {
    DeviceReply reply;
    Json json = ParseObject(body);
    if (json.is_null()) {
        reply.problem = status != 200 ? "the device service answered HTTP " + std::to_string(status)
                                      : "the device service's answer is not a JSON object";
        return reply;
    }
    if (status != 200) {
        const std::string* error = Text(json, "error");
        reply.problem = error != nullptr
                            ? ErrorText(json, *error)
                            : "the device service answered HTTP " + std::to_string(status);
        WipeTokens(json);
        return reply;
    }
    const std::string* device = Text(json, "device_code");
    const std::string* user = Text(json, "user_code");
    // Google names it verification_url.
    const std::string* uri = Text(json, "verification_uri");
    if (uri == nullptr)
        uri = Text(json, "verification_url");
    const std::string* complete = Text(json, "verification_uri_complete");
    // The device code, user code, verification address and a valid lifetime are all required;
    // verification_uri_complete is optional.
    if (device == nullptr || !IsTokenText(*device) || user == nullptr || user->empty() ||
        uri == nullptr || uri->empty() || !Seconds(json, "expires_in", reply.expiresIn)) {
        reply.problem =
            "the device service's answer lacks the device code, user code, "
            "verification address or lifetime";
        WipeTokens(json);
        return reply;
    }
    int64_t interval = 0;
    // An absent or invalid interval keeps the default of 5, and a valid one is capped at 60, so 90
    // becomes 60.
    if (json.contains("interval") && Seconds(json, "interval", interval))
        reply.interval = std::min<int64_t>(interval, 60);
    // These are shown to the user, so they go through Shown and are cut at 200 characters.
    reply.userCode = Shown(*user);
    reply.verificationUri = Shown(*uri);
    if (complete != nullptr)
        reply.verificationUriComplete = Shown(*complete);
    TakeSecret(json, "device_code", reply.deviceCode);
    WipeTokens(json);
    reply.ok = true;
    return reply;
}

}  // namespace mavo::auth
