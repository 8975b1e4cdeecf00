/*
 * Runs a loopback HTTP listener on a port the kernel picks, in a background thread, and hands the
 * query parameters of the first request that carries code or error to whoever blocks in Wait. The
 * request handler and Wait share m_parameters and m_bDone under m_lock, with m_arrived as the
 * signal between them. Start must succeed before RedirectUri gives a usable port.
 */
#include "tools/oauth_redirect.h"

#include <httplib.h>

namespace {

constexpr const char* kDonePage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Mavo</title></head>"
    "<body><p>Mavo has the answer of the sign-in. You may close this window.</p></body></html>";

}  // namespace

CRedirectReceiver::CRedirectReceiver() : m_server(std::make_unique<httplib::Server>()) {}

CRedirectReceiver::~CRedirectReceiver() {
    // Stopping first lets listen_after_bind return in the listening thread, so the join below can
    // finish.
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

bool CRedirectReceiver::Start() {
    m_server->Get("/", [this](const httplib::Request& request, httplib::Response& response) {
        if (!request.has_param("code") && !request.has_param("error")) {
            response.status = 404;
            return;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Only the first matching request is kept; later ones still get the page but change
            // nothing.
            if (!m_bDone) {
                for (const auto& [name, value] : request.params)
                    m_parameters.emplace(name, value);
                m_bDone = true;
            }
        }
        m_arrived.notify_all();
        response.set_content(kDonePage, "text/html; charset=utf-8");
    });
    m_nPort = m_server->bind_to_any_port("127.0.0.1");
    if (m_nPort <= 0)
        return false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    return true;
}

std::string CRedirectReceiver::RedirectUri() const {
    return "http://127.0.0.1:" + std::to_string(m_nPort) + "/";
}

bool CRedirectReceiver::Wait(std::chrono::seconds limit,
                             std::map<std::string, std::string>& parameters) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_arrived.wait_for(guard, limit, [this] { return m_bDone; }))
        return false;
    parameters = m_parameters;
    return true;
}
