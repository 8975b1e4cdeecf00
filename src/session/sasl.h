// The SASL texts the proxy reads from mail programs and writes to real
// servers when it signs in for the user (RFC 4616 PLAIN, the LOGIN prompts,
// RFC 7628 OAUTHBEARER and Google's and Microsoft's XOAUTH2), and the base64
// they travel in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sasl {

std::string EncodeBase64(std::string_view data);
// Nothing when `text` is not base64 (blanks and the line end are ignored).
std::optional<std::string> DecodeBase64(std::string_view text);

struct Credentials {
    std::string user;
    std::string password;
};
// A PLAIN response ("authzid NUL authcid NUL password", decoded); nothing
// when it is malformed. The authorization identity is not used.
std::optional<Credentials> ParsePlain(std::string_view decoded);
// The PLAIN initial response for these credentials, base64.
std::string PlainResponse(std::string_view user, std::string_view password);

// The initial responses that present an access token, base64.
std::string XOAuth2Response(std::string_view user, std::string_view token);
std::string OAuthBearerResponse(std::string_view user, std::string_view token);

// The LOGIN mechanism's prompts, base64 ("Username:", "Password:").
inline constexpr std::string_view kLoginUserPrompt = "VXNlcm5hbWU6";
inline constexpr std::string_view kLoginPasswordPrompt = "UGFzc3dvcmQ6";

// Overwrites a secret before its memory is given back.
void Wipe(std::string& secret);

}  // namespace sasl
