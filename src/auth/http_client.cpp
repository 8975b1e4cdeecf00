/*
 * Wraps libcurl for the form POSTs of sign-in. A URL is first checked (https, or http only to a
 * loopback host, with no user name), the fields are encoded into a CSecret, and one blocking
 * request runs with both time limits and redirects off. The answer is collected into a buffer that
 * is capped at a size limit and grown by hand. libcurl's failure codes become sentences that name
 * the host. Every entry point first calls GlobalInit, so libcurl is set up once before any handle
 * exists. The request reaches the caller's reply and cancel flag through a Transfer that both
 * callbacks share.
 */
#include "auth/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <memory>
#include <mutex>

namespace mavo::auth {
namespace {

// One deleter type with an overload per libcurl handle kind, so every unique_ptr here can use the
// same CurlFree.
struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void GlobalInit() {
    // curl_global_init is not thread-safe, so call_once makes sure it runs exactly once, on
    // whichever thread first needs libcurl.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by Collect and Progress through libcurl's user pointer; it lives on PostForm's stack only
// while curl_easy_perform runs.
struct Transfer {
    CSecret* body;
    size_t limit;
    bool tooLarge = false;
    const std::atomic<bool>* cancel;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    std::string& body = transfer->body->Buffer();
    // The check covers the whole body so far plus this chunk. With the default 65536-byte limit,
    // 60000 bytes held and 8000 arriving gives 68000, so tooLarge is set. Returning 0 makes
    // libcurl fail with CURLE_WRITE_ERROR, which PostForm reads back through tooLarge.
    if (body.size() + bytes > transfer->limit) {
        transfer->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    if (body.capacity() < body.size() + bytes) {
        // Grow by hand so no copy of earlier bytes is left unwiped.
        std::string bigger;
        // Doubles the needed size but never past the limit: 1000 held plus 500 arriving reserves
        // 3000, or only 2000 if the limit is 2000. The limit check above has passed, so the
        // reservation always holds this append.
        bigger.reserve(std::min(transfer->limit, 2 * (body.size() + bytes)));
        bigger.assign(body);
        Wipe(body);
        body.swap(bigger);
    }
    body.append(data, bytes);
    return bytes;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl calls this only
// from time to time, so a cancel takes effect at the next call rather than at once.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<Transfer*>(user);
    return transfer->cancel != nullptr && transfer->cancel->load() ? 1 : 0;
}

// An address literal of this machine (127.0.0.0/8, ::1) or "localhost"; a
// name that merely starts with "127." is somebody else's host.
bool IsLoopback(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    // libcurl hands back an IPv6 host in brackets, so "[::1]" is accepted as well as the bare
    // form.
    return host == "localhost" || host == "[::1]" || host == "::1";
}

std::string Part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    // A part that is absent and a part that is empty both come back as an empty string.
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr)
        return std::string();
    std::string text(value);
    curl_free(value);
    return text;
}

std::string Seconds(long ms) {
    // Rounds up to whole seconds: 30000 gives "30 s", 1500 gives "2 s" and 1 gives "1 s".
    return std::to_string((ms + 999) / 1000) + " s";
}

}  // namespace

bool CheckEndpointUrl(std::string_view url, std::string& problem) {
    GlobalInit();
    std::unique_ptr<CURLU, CurlFree> parsed(curl_url());
    if (url.empty() || !parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
        problem = "'" + std::string(url) + "' is not a URL";
        return false;
    }
    const std::string scheme = Part(parsed.get(), CURLUPART_SCHEME);
    const std::string host = Part(parsed.get(), CURLUPART_HOST);
    // Any user part rejects the URL, so credentials never end up in messages or requests.
    if (!Part(parsed.get(), CURLUPART_USER).empty()) {
        problem = "a URL must not hold a user name or password";
        return false;
    }
    if (scheme == "https")
        return true;
    if (scheme == "http" && IsLoopback(host))
        return true;
    problem = "'" + std::string(url) + "' must be an https URL (http only to this machine)";
    return false;
}

std::string HostOf(std::string_view url) {
    GlobalInit();
    std::unique_ptr<CURLU, CurlFree> parsed(curl_url());
    // When the URL cannot be parsed or has no host, the whole input is returned, so a message
    // always has something to name.
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return std::string(url);
    std::string host = Part(parsed.get(), CURLUPART_HOST);
    const std::string port = Part(parsed.get(), CURLUPART_PORT);
    if (!port.empty())
        host += ":" + port;
    return host.empty() ? std::string(url) : host;
}

CSecret FormEncode(const std::vector<FormField>& fields) {
    GlobalInit();
    CSecret form;
    std::string& text = form.Buffer();
    size_t room = 0;
    // Reserves for the worst case: every value byte escaped to three characters, plus '=' and '&'
    // for each field. For name "code" with a 10-byte value that is 4 + 30 + 2 = 36. The appends
    // then do not reallocate and leave copies of earlier bytes unwiped.
    for (const FormField& field : fields)
        room += field.name.size() + 3 * field.value.size() + 2;
    text.reserve(room);
    for (const FormField& field : fields) {
        if (!text.empty())
            text += '&';
        text += field.name;
        text += '=';
        char* escaped =
            curl_easy_escape(nullptr, field.value.data(), static_cast<int>(field.value.size()));
        // If escaping fails, the field stays in the form as "name=" with an empty value.
        if (escaped == nullptr)
            continue;
        const size_t size = std::char_traits<char>::length(escaped);
        text.append(escaped, size);
        // The escaped copy of a possibly secret value is cleansed before libcurl frees it.
        OPENSSL_cleanse(escaped, size);
        curl_free(escaped);
    }
    return form;
}

HttpReply PostForm(std::string_view url, const std::vector<FormField>& fields,
                   const HttpLimits& limits, const std::atomic<bool>* cancel) {
    HttpReply reply;
    const std::string target(url);
    const std::string host = HostOf(url);
    if (!CheckEndpointUrl(url, reply.problem))
        return reply;
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) {
        reply.problem = "cannot start an HTTP request";
        return reply;
    }
    CSecret form = FormEncode(fields);
    std::unique_ptr<curl_slist, CurlFree> headers(
        curl_slist_append(nullptr, "Accept: application/json"));
    Transfer transfer{&reply.body, limits.maxBody, false, cancel};
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    // Only http and https may be used. With following off, a redirect is reported further down
    // instead of being taken.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which a program with several threads
    // needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits.totalTimeoutMs);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.Data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.Size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "mavo");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // The transfer-info callback is only called while progress is switched on, so the cancel flag
    // depends on this line.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        // On any failure the partial body is dropped, so no fragment of a token is returned.
        reply.body.Clear();
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT:
                reply.problem = host + " did not answer within " + Seconds(limits.totalTimeoutMs);
                break;
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
                reply.problem = "cannot find the address of " + host;
                break;
            case CURLE_COULDNT_CONNECT:
                reply.problem = "cannot connect to " + host;
                break;
            case CURLE_WRITE_ERROR:
                // CURLE_WRITE_ERROR also comes from Collect's refusal, and tooLarge tells that
                // case apart from other cut answers.
                reply.problem = transfer.tooLarge ? host + " sent an answer larger than " +
                                                        std::to_string(limits.maxBody) + " bytes"
                                                  : "the answer of " + host + " was cut";
                break;
            case CURLE_ABORTED_BY_CALLBACK:
                reply.problem = "the request to " + host + " was cancelled";
                break;
            default:
                reply.problem = "the request to " + host + " failed: " +
                                (error[0] != '\0' ? std::string(error) : curl_easy_strerror(code));
                break;
        }
        return reply;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    // A 3xx leaves answered false and clears the body. Only the host of the Location is named in
    // the problem.
    if (reply.status >= 300 && reply.status < 400) {
        char* location = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        reply.body.Clear();
        reply.problem = host + " answered with a redirect" +
                        (location != nullptr ? " to " + HostOf(location) : std::string()) +
                        "; redirects are not followed (check the URL)";
        return reply;
    }
    // Any other status, 4xx and 5xx included, counts as answered; callers judge it by status.
    reply.answered = true;
    return reply;
}

}  // namespace mavo::auth
