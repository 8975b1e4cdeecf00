/*
 * Serves the page and its JSON API on loopback only, with one httplib server per address, each
 * listening on its own thread. Every request first passes Admit, which checks for an exact Host
 * with the chosen port and allows only GET, HEAD and POST. A POST must also carry a same-origin
 * JSON body, and every request needs the session cookie, which /login hands out in exchange for
 * the random key in the printed address. API calls that touch settings or the server are posted to
 * the main loop and awaited with a deadline. The state view and the stop question's answer are
 * served directly from the shared state.
 */
#include "ui/ui_http.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <future>

#include <httplib.h>

#include "platform/event_loop.h"
#include "ui/page_files.h"

using nlohmann::json;

namespace {

// Name of the session cookie that /login sets and HasSession looks for.
constexpr std::string_view kCookieName = "mavo_ui";

// The page's own script and style, nothing else: no inline code, no other
// origin, no framing by another page.
const httplib::Headers& SecurityHeaders() {
    // Route installs these as default headers, so they go with every response, refusals included.
    static const httplib::Headers headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    };
    return headers;
}

// Fills the buffer from getrandom, looping on short reads and retrying on EINTR. It then writes
// two lowercase hex digits per byte: 32 bytes give 64 characters, and byte 0xa7 becomes "a7".
std::string RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (errno != EINTR)
            throw std::runtime_error("no random numbers for the secret");
    }
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Compares without telling by its time how much matched.
bool SameSecret(std::string_view a, std::string_view b) {
    // An empty value never matches, so a missing key or cookie is always refused. Differences from
    // every byte are OR-ed together rather than stopping at the first.
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void Send(httplib::Response& response, int status, const json& body) {
    response.status = status;
    // Compact output; invalid UTF-8 in any text is replaced instead of making dump throw.
    response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                         "application/json");
}

void Deny(httplib::Response& response, int status, const std::string& why) {
    response.status = status;
    response.set_content(why + "\n", "text/plain; charset=utf-8");
}

std::string ContentType(std::string_view name) {
    if (name.ends_with(".html"))
        return "text/html; charset=utf-8";
    if (name.ends_with(".js"))
        return "text/javascript; charset=utf-8";
    if (name.ends_with(".css"))
        return "text/css; charset=utf-8";
    if (name.ends_with(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

std::optional<json> Body(const httplib::Request& request, httplib::Response& response) {
    json body = json::parse(request.body, nullptr, false);
    // Malformed JSON, or JSON that is not an object such as an array, gets a 400 here, and no API
    // call is made.
    if (body.is_discarded() || !body.is_object()) {
        Send(response, 400, {{"ok", false}, {"error", "the request is not a JSON object"}});
        return std::nullopt;
    }
    return body;
}

}  // namespace

// Two separate secrets: the key goes only into the printed address, and the session value only
// into the cookie.
CUiHttp::CUiHttp(CUiState& state, CUiApi& api)
    : m_state(state), m_api(api), m_strSecret(RandomHex(32)), m_strSession(RandomHex(32)) {}

CUiHttp::~CUiHttp() {
    Stop();
}

bool CUiHttp::Bind(int port, std::string* error) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto server = std::make_unique<httplib::Server>();
        Route(*server);
        const bool first = m_servers.empty();
        bool bound = false;
        if (first && port == 0) {
            int chosen = server->bind_to_any_port(host);
            bound = chosen > 0;
            if (bound)
                m_nPort = chosen;
        } else {
            bound = server->bind_to_port(host, first ? port : m_nPort);
            if (bound && first)
                m_nPort = port;
        }
        if (!bound) {
            // A machine without IPv6 is served on 127.0.0.1 alone.
            if (first) {
                *error = "cannot listen on 127.0.0.1 port " + std::to_string(port) +
                         " (taken by another program?)";
                return false;
            }
            continue;
        }
        m_servers.push_back(std::move(server));
    }
    return true;
}

std::string CUiHttp::LoginAddress() const {
    return "http://127.0.0.1:" + std::to_string(m_nPort) + "/login?key=" + m_strSecret;
}

// Call after a successful Bind; each bound server blocks in its own thread until Stop.
void CUiHttp::Start() {
    for (auto& server : m_servers)
        m_threads.emplace_back([&server] { server->listen_after_bind(); });
}

void CUiHttp::Stop() {
    // Set first so that any handler waiting in OnWindowThread gives up within a slice instead of
    // holding up the joins.
    m_bStopping = true;
    for (auto& server : m_servers)
        server->stop();
    for (std::thread& thread : m_threads)
        thread.join();
    // Cleared so that a second Stop, such as the destructor's, joins nothing.
    m_threads.clear();
}

bool CUiHttp::HostAllowed(const std::string& host) const {
    const std::string port = ":" + std::to_string(m_nPort);
    // Only these three names with this run's port pass; bound to 8080, "localhost:8080" passes
    // while "localhost" or "localhost:80" does not.
    return host == "127.0.0.1" + port || host == "[::1]" + port || host == "localhost" + port;
}

bool CUiHttp::OriginAllowed(const std::string& origin) const {
    return origin.rfind("http://", 0) == 0 && HostAllowed(origin.substr(7));
}

bool CUiHttp::HasSession(const httplib::Request& request) const {
    // Cookie: a=b; mavo_ui=SESSION; c=d
    const std::string cookies = request.get_header_value("Cookie");
    size_t at = 0;
    // Walks the semicolon-separated pairs, trimming leading spaces, and accepts a pair named
    // mavo_ui whose value matches. A name that merely ends in mavo_ui fails, because the
    // comparison starts at the pair's beginning.
    while (at < cookies.size()) {
        size_t end = cookies.find(';', at);
        std::string_view pair = std::string_view(cookies).substr(
            at, end == std::string::npos ? std::string::npos : end - at);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        if (pair.substr(0, kCookieName.size() + 1) == std::string(kCookieName) + "=" &&
            SameSecret(pair.substr(kCookieName.size() + 1), m_strSession))
            return true;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return false;
}

// Checks run in this order: Host, method, the origin and content type of a POST, then the session,
// which only GET /login may skip. A request that passes is recorded through Touch.
bool CUiHttp::Admit(const httplib::Request& request, httplib::Response& response) {
    if (!HostAllowed(request.get_header_value("Host"))) {
        Deny(response, 403, "This page answers only at 127.0.0.1, [::1] and localhost.");
        return false;
    }
    if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
        Deny(response, 405, "Not a method of this page.");
        return false;
    }
    if (request.method == "POST") {
        // Only the page itself sends these: its own origin, a JSON body.
        if (!OriginAllowed(request.get_header_value("Origin"))) {
            Deny(response, 403, "Changes are taken from this page only.");
            return false;
        }
        if (request.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            Deny(response, 403, "Changes come as JSON.");
            return false;
        }
    }
    if (request.path == "/login" && request.method == "GET")
        return true;
    if (!HasSession(request)) {
        Deny(response, 403,
             "Open the address that 'mavoctl ui' printed: it holds the secret of this run.");
        return false;
    }
    m_state.Touch();
    return true;
}

void CUiHttp::OnWindowThread(httplib::Response& response, int waitMs,
                             std::function<CApiReply()> call) {
    // The promise is shared with the posted task, so it stays valid if this handler gives up
    // first; the task's late result is then dropped. An exception from the call becomes a 500
    // reply.
    auto promise = std::make_shared<std::promise<CApiReply>>();
    std::future<CApiReply> future = promise->get_future();
    bool posted = mavo::platform::MainLoop().Post([promise, call = std::move(call)] {
        try {
            promise->set_value(call());
        } catch (const std::exception& error) {
            promise->set_value({500, {{"ok", false}, {"error", error.what()}}});
        }
    });
    // In slices, so that the end of `mavoctl ui` is not held up by a waiting page.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // Waits in 100 ms slices until the reply comes, the deadline passes or Stop begins.
    while (posted && !m_bStopping &&
           future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
    }
    // A failed post, a timeout or a stop all answer 503. The text names the stop question because
    // OnRecord blocks the window thread while Ask waits.
    if (!posted || future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        Send(response, 503,
             {{"ok", false},
              {"error", "mavoctl ui is busy (is the stop question waiting for an answer?)"}});
        return;
    }
    CApiReply reply = future.get();
    Send(response, reply.status, reply.body);
}

void CUiHttp::Route(httplib::Server& server) {
    server.set_default_headers(SecurityHeaders());
    // Bodies larger than kMaxBody are refused before they reach a handler.
    server.set_payload_max_length(kMaxBody);
    server.set_keep_alive_timeout(5);
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            // Unhandled lets routing go on to the handlers below; Handled sends Admit's refusal as
            // it stands.
            return Admit(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                            : httplib::Server::HandlerResponse::Handled;
        });

    server.Get("/login", [this](const httplib::Request& request, httplib::Response& response) {
        // This route is reached without a session, so the key itself is the only check.
        if (!SameSecret(request.get_param_value("key"), m_strSecret)) {
            Deny(response, 403, "That is not the secret of this run of 'mavoctl ui'.");
            return;
        }
        response.set_header("Set-Cookie", std::string(kCookieName) + "=" + m_strSession +
                                              "; HttpOnly; SameSite=Strict; Path=/");
        // A page of our own moves on, so that the next request starts from
        // this site and carries the cookie (a redirect would carry over the
        // origin of whatever opened the address).
        response.set_content(
            "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta http-equiv=\"refresh\" content=\"0; url=/\"><title>Mavo</title>"
            "<link rel=\"icon\" href=\"/icon.svg\" type=\"image/svg+xml\"></head>"
            "<body><p><a href=\"/\">Open Mavo</a></p></body></html>",
            "text/html; charset=utf-8");
    });
    auto page = [](const httplib::Request& request, httplib::Response& response) {
        // "/" serves index.html. Any other name comes from the route pattern below and is looked
        // up among the embedded files, never on disk.
        std::string name = request.path == "/" ? "index.html" : request.path.substr(1);
        for (const CPageFile& file : PageFiles()) {
            if (file.name == name) {
                response.set_content(std::string(file.bytes), ContentType(name).c_str());
                return;
            }
        }
        Deny(response, 404, "No such page.");
    };
    server.Get("/", page);
    // Only a lowercase name of letters, digits, underscores and dashes with one of four extensions
    // matches, so no slash or extra dot reaches the page handler.
    server.Get(R"(/[a-z0-9_-]+\.(js|css|svg|html))", page);

    // Read straight from the shared state without the window thread, so it answers even while the
    // stop question waits.
    server.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
        json view = m_state.View();
        view["now"] = static_cast<int64_t>(std::time(nullptr));
        Send(response, 200, view);
    });
    server.Get("/api/settings", [this](const httplib::Request&, httplib::Response& response) {
        OnWindowThread(response, kWindowWaitMs, [this] { return m_api.Settings(); });
    });
    server.Get("/api/history", [this](const httplib::Request&, httplib::Response& response) {
        OnWindowThread(response, kWindowWaitMs, [this] { return m_api.History(); });
    });
    server.Post("/api/change", [this](const httplib::Request& request,
                                      httplib::Response& response) {
        // The parsed body is copied into the posted task, so it outlives this handler if the wait
        // ends first.
        if (auto body = Body(request, response))
            OnWindowThread(response, kWindowWaitMs, [this, body] { return m_api.Change(*body); });
    });
    server.Post("/api/control", [this](const httplib::Request& request,
                                       httplib::Response& response) {
        // Control waits for kControlWaitMs instead of kWindowWaitMs.
        if (auto body = Body(request, response))
            OnWindowThread(response, kControlWaitMs, [this, body] { return m_api.Control(*body); });
    });
    server.Post("/api/filter-test",
                [this](const httplib::Request& request, httplib::Response& response) {
                    if (auto body = Body(request, response))
                        OnWindowThread(response, kWindowWaitMs,
                                       [this, body] { return m_api.FilterTest(*body); });
                });
    server.Post("/api/answer", [this](const httplib::Request& request,
                                      httplib::Response& response) {
        // Not through the window thread: it is the one waiting for this.
        auto body = Body(request, response);
        if (!body)
            return;
        // A missing id reads as 0 and a missing "yes" as false; ok tells whether the state took
        // the answer.
        const bool taken = m_state.Answer(body->value("id", int64_t(0)), body->value("yes", false));
        Send(response, 200, {{"ok", taken}});
    });
}
