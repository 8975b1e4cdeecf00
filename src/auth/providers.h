// Where an account's OAuth 2.0 provider takes its requests: the presets for
// Microsoft and Google, or the URLs of a server entry (custom providers and
// overrides of a preset).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/secret.h"

class CServerEntry;

namespace mavo::auth {

struct OAuthEndpoints {
    std::string provider;
    std::string authUrl;    // authorization endpoint (the browser goes there)
    std::string tokenUrl;   // token endpoint
    std::string deviceUrl;  // device authorization endpoint (RFC 8628)
    std::string scope;
    std::string clientId;
    std::string secretFile;  // empty: a public client without a secret
    // Parameters the provider wants on the authorization URL besides the
    // standard ones (Google hands out a refresh token only when asked).
    std::vector<std::pair<std::string, std::string>> extraAuthParams;
};

// microsoft, google, custom.
bool IsKnownProvider(std::string_view name);

// The preset of the entry's provider with the entry's own URLs and scope in
// place of the preset's. False with a `problem` text when the provider is
// unknown or the client id or the token URL is missing.
bool ResolveEndpoints(const CServerEntry& entry, OAuthEndpoints& endpoints, std::string& problem);

// The client secret: the first line of the secret file, or empty without one.
// False with a `problem` text when the file cannot be read.
bool ReadClientSecret(const OAuthEndpoints& endpoints, CSecret& secret, std::string& problem);

}  // namespace mavo::auth
