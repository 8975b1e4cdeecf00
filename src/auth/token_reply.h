// Reading what an OAuth 2.0 provider answers: the token endpoint (RFC 6749
// 5.1 and 5.2, and the device grant's pending states of RFC 8628 3.5) and the
// device authorization endpoint (RFC 8628 3.2). Anything else than the
// expected JSON is a failure with a text for people, never a crash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/secret.h"

namespace mavo::auth {

enum class TokenOutcome {
    kGranted,   // a new access token (and maybe a new refresh token)
    kPending,   // device flow: the user has not answered yet
    kSlowDown,  // device flow: poll less often
    kRefused,   // the grant is no good (revoked, expired, denied): sign in again
    kFailed,    // the provider or the answer is at fault; trying later may help
};

// Access tokens without a lifetime are taken to last this long.
inline constexpr int64_t kDefaultTokenLifetime = 3600;

struct TokenReply {
    TokenOutcome outcome = TokenOutcome::kFailed;
    CSecret accessToken;
    CSecret refreshToken;  // empty when the provider keeps the old one
    int64_t expiresIn = 0;
    std::string error;    // the OAuth error code, when not granted
    std::string problem;  // for people, when not granted; holds no secret
};

// `status` is the HTTP status of the answer and `body` its content.
TokenReply ParseTokenReply(long status, std::string_view body);

struct DeviceReply {
    bool ok = false;
    CSecret deviceCode;
    std::string userCode;
    std::string verificationUri;
    std::string verificationUriComplete;  // may be empty
    int64_t expiresIn = 0;
    int64_t interval = 5;
    std::string problem;
};

DeviceReply ParseDeviceReply(long status, std::string_view body);

}  // namespace mavo::auth
