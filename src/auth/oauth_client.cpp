/*
 * Builds OAuth requests on top of PostForm. Each grant collects its form fields as string_views
 * into the caller's strings and secrets, so those must outlive the call. It then adds the client's
 * id and secret and posts to the token or device endpoint. An answered reply of any status goes to
 * ParseTokenReply or ParseDeviceReply; a transport failure becomes a reply that carries only the
 * problem text. In the browser flow, MakePkce and RandomState come before AuthorizationUrl, and
 * RedirectParameters reads the returned address. ExchangeCode then needs the same verifier and
 * redirect URI.
 */
#include "auth/oauth_client.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "auth/sealed_box.h"

namespace mavo::auth {
namespace {

constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// The client's own fields: its id, and the secret where it has one (sent in
// the form, which every provider here accepts).
void AddClient(std::vector<FormField>& fields, const OAuthEndpoints& endpoints,
               const CSecret& clientSecret) {
    // The field views point into endpoints and clientSecret, which stay alive for the whole
    // request.
    fields.push_back({"client_id", endpoints.clientId});
    if (!clientSecret.Empty())
        fields.push_back({"client_secret", clientSecret.View()});
}

// Error statuses are parsed too, so the provider's own error codes reach the caller; only a
// transport failure yields a bare problem.
TokenReply RequestTokens(const std::string& url, const std::vector<FormField>& fields,
                         const HttpLimits& limits, const std::atomic<bool>* cancel) {
    HttpReply http = PostForm(url, fields, limits, cancel);
    if (!http.answered) {
        TokenReply reply;
        reply.problem = http.problem;
        return reply;
    }
    return ParseTokenReply(http.status, http.body.View());
}

std::string Unescape(std::string_view text) {
    // A form's + is a space; curl leaves it alone.
    std::string spaced(text);
    // A literal plus arrives as %2B and so survives as '+': "a+b%2Bc" decodes to "a b+c".
    for (char& c : spaced) {
        if (c == '+')
            c = ' ';
    }
    int size = 0;
    char* decoded =
        curl_easy_unescape(nullptr, spaced.data(), static_cast<int>(spaced.size()), &size);
    // A failed decode yields an empty string.
    if (decoded == nullptr)
        return std::string();
    std::string result(decoded, static_cast<size_t>(size));
    curl_free(decoded);
    return result;
}

}  // namespace

Pkce MakePkce() {
    Pkce pkce;
    // 32 random bytes become 43 base64url characters. The challenge hashes the verifier's text,
    // not the raw bytes, and its 32-byte digest is also 43 characters.
    pkce.verifier.Assign(Base64UrlEncode(RandomBytes(32)));
    pkce.challenge = Base64UrlEncode(Sha256(pkce.verifier.View()));
    return pkce;
}

std::string RandomState() {
    // 16 random bytes become 22 base64url characters.
    return Base64UrlEncode(RandomBytes(16));
}

std::string AuthorizationUrl(const OAuthEndpoints& endpoints, std::string_view redirectUri,
                             std::string_view state, std::string_view challenge,
                             std::string_view loginHint) {
    std::vector<FormField> fields = {
        {"response_type", "code"},
        {"client_id", endpoints.clientId},
        {"redirect_uri", redirectUri},
        {"scope", endpoints.scope},
        {"state", state},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
    };
    if (!loginHint.empty())
        fields.push_back({"login_hint", loginHint});
    // Extra parameters of the endpoint come after the standard ones and the hint.
    for (const auto& [name, value] : endpoints.extraAuthParams)
        fields.push_back({name, value});
    const char joiner = endpoints.authUrl.find('?') == std::string::npos ? '?' : '&';
    return endpoints.authUrl + joiner + std::string(FormEncode(fields).View());
}

bool RedirectParameters(std::string_view url, std::map<std::string, std::string>& parameters) {
    parameters.clear();
    std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
    const std::string text(url);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return false;
    char* query = nullptr;
    // A URL without a query still succeeds, with an empty map.
    if (curl_url_get(parsed.get(), CURLUPART_QUERY, &query, 0) != CURLUE_OK || query == nullptr)
        return true;
    std::string_view rest(query);
    while (!rest.empty()) {
        // When there is no further '&', find gives npos and min turns it into the rest's size.
        // Removing end + 1 is clamped, so "code=ab&state=x" splits into "code=ab" and then
        // "state=x", and the loop ends.
        const size_t end = std::min(rest.find('&'), rest.size());
        const std::string_view pair = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const size_t equals = pair.find('=');
        // Pairs with no '=' or with an empty name, such as "=x", are skipped. "a=" is kept with an
        // empty value.
        if (equals == std::string_view::npos || equals == 0)
            continue;
        // emplace keeps the first of duplicate names: "state=1&state=2" leaves state as "1".
        parameters.emplace(Unescape(pair.substr(0, equals)), Unescape(pair.substr(equals + 1)));
    }
    curl_free(query);
    return true;
}

TokenReply ExchangeCode(const OAuthEndpoints& endpoints, const CSecret& clientSecret,
                        std::string_view code, std::string_view redirectUri,
                        const CSecret& verifier, const HttpLimits& limits) {
    std::vector<FormField> fields = {
        {"grant_type", "authorization_code"},
        {"code", code},
        {"redirect_uri", redirectUri},
        {"code_verifier", verifier.View()},
    };
    AddClient(fields, endpoints, clientSecret);
    // The code exchange has no cancel flag, unlike a refresh.
    return RequestTokens(endpoints.tokenUrl, fields, limits, nullptr);
}

TokenReply RefreshTokens(const OAuthEndpoints& endpoints, const CSecret& clientSecret,
                         const CSecret& refreshToken, const HttpLimits& limits,
                         const std::atomic<bool>* cancel) {
    std::vector<FormField> fields = {
        {"grant_type", "refresh_token"},
        {"refresh_token", refreshToken.View()},
    };
    // Microsoft asks for the scope again on every refresh.
    if (!endpoints.scope.empty())
        fields.push_back({"scope", endpoints.scope});
    AddClient(fields, endpoints, clientSecret);
    return RequestTokens(endpoints.tokenUrl, fields, limits, cancel);
}

DeviceReply StartDeviceGrant(const OAuthEndpoints& endpoints, const CSecret& clientSecret,
                             const HttpLimits& limits) {
    DeviceReply reply;
    // Without a device URL no request is made at all.
    if (endpoints.deviceUrl.empty()) {
        reply.problem = "the server entry has no device authorization URL (--device-url)";
        return reply;
    }
    std::vector<FormField> fields = {{"scope", endpoints.scope}};
    AddClient(fields, endpoints, clientSecret);
    HttpReply http = PostForm(endpoints.deviceUrl, fields, limits);
    if (!http.answered) {
        reply.problem = http.problem;
        return reply;
    }
    return ParseDeviceReply(http.status, http.body.View());
}

TokenReply PollDeviceGrant(const OAuthEndpoints& endpoints, const CSecret& clientSecret,
                           const CSecret& deviceCode, const HttpLimits& limits) {
    std::vector<FormField> fields = {
        {"grant_type", kDeviceGrant},
        {"device_code", deviceCode.View()},
    };
    AddClient(fields, endpoints, clientSecret);
    // Makes only one request; the caller waits and repeats while the reply asks for it.
    return RequestTokens(endpoints.tokenUrl, fields, limits, nullptr);
}

}  // namespace mavo::auth
