// The few HTTPS requests OAuth 2.0 needs, through libcurl: form POSTs to a
// provider's endpoints, with a time limit on every request, a bound on the
// answer, the system's CA store and the usual proxy variables. Redirects are
// never followed: a token request sent on to another host would carry the
// secrets with it.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "auth/secret.h"

namespace mavo::auth {

struct HttpLimits {
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 30000;
    size_t maxBody = 64 * 1024;
};

struct HttpReply {
    // A whole HTTP answer came (of any status); otherwise `problem` says why.
    bool answered = false;
    long status = 0;
    CSecret body;  // may hold tokens
    // For people, without secrets: why there is no answer, or where a
    // redirect pointed.
    std::string problem;
};

struct FormField {
    std::string name;
    std::string_view value;  // may be a secret: it is encoded into wiped memory
};

// https, or http to a loopback address (a server on this machine); no user
// name or password in the URL. False with a `problem` text otherwise.
bool CheckEndpointUrl(std::string_view url, std::string& problem);
// The host of a URL, for messages; the URL itself when it has none.
std::string HostOf(std::string_view url);

// application/x-www-form-urlencoded.
CSecret FormEncode(const std::vector<FormField>& fields);

// POSTs the fields as a form and asks for JSON. `cancel`, when set, ends the
// request early (the service is going away).
HttpReply PostForm(std::string_view url, const std::vector<FormField>& fields,
                   const HttpLimits& limits, const std::atomic<bool>* cancel = nullptr);

}  // namespace mavo::auth
