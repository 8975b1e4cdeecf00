// The requests of OAuth 2.0 sign-in: the authorization URL with PKCE (RFC
// 7636) for a browser, the exchange of its code, the device grant (RFC 8628)
// and the refresh of an access token (RFC 6749 6).
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>

#include "auth/http_client.h"
#include "auth/providers.h"
#include "auth/secret.h"
#include "auth/token_reply.h"

namespace mavo::auth {

struct Pkce {
    CSecret verifier;       // 43 characters of base64url
    std::string challenge;  // S256 of the verifier
};
Pkce MakePkce();
// A random value for the `state` parameter that ties the answer to the request.
std::string RandomState();

// The address the browser is sent to; `loginHint` (the account's address)
// saves the user typing it.
std::string AuthorizationUrl(const OAuthEndpoints& endpoints, std::string_view redirectUri,
                             std::string_view state, std::string_view challenge,
                             std::string_view loginHint);

// The query parameters of the address a browser was sent back to
// (`code`, `state`, or `error` and `error_description`), decoded. False
// when the text is not a URL.
bool RedirectParameters(std::string_view url, std::map<std::string, std::string>& parameters);

TokenReply ExchangeCode(const OAuthEndpoints& endpoints, const CSecret& clientSecret,
                        std::string_view code, std::string_view redirectUri,
                        const CSecret& verifier, const HttpLimits& limits);

TokenReply RefreshTokens(const OAuthEndpoints& endpoints, const CSecret& clientSecret,
                         const CSecret& refreshToken, const HttpLimits& limits,
                         const std::atomic<bool>* cancel = nullptr);

DeviceReply StartDeviceGrant(const OAuthEndpoints& endpoints, const CSecret& clientSecret,
                             const HttpLimits& limits);
// One poll of the token endpoint; kPending and kSlowDown ask for another.
TokenReply PollDeviceGrant(const OAuthEndpoints& endpoints, const CSecret& clientSecret,
                           const CSecret& deviceCode, const HttpLimits& limits);

}  // namespace mavo::auth
