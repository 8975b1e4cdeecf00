// The HTTP side of `mavoctl ui`: loopback only, for the person at this desk.
// A request is served only when
// - its Host is 127.0.0.1, [::1] or localhost with our port (no DNS rebinding);
// - it carries the cookie that the secret of this run was exchanged for at
//   /login?key=SECRET (HttpOnly, SameSite=Strict);
// - it changes something only by POST, with our own Origin and a JSON body
//   (no form of another site can send one);
// everything else is answered 403 (or 405 for other methods). Every answer
// carries a strict Content-Security-Policy: the page runs only its own
// script and style.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ui/ui_api.h"
#include "ui/ui_state.h"

namespace httplib {
class Server;
class Request;
class Response;
}  // namespace httplib

class CUiHttp {
  public:
    CUiHttp(CUiState& state, CUiApi& api);
    ~CUiHttp();
    CUiHttp(const CUiHttp&) = delete;
    CUiHttp& operator=(const CUiHttp&) = delete;

    // Binds 127.0.0.1 and, where the machine has it, ::1, on `port` (0: one
    // the kernel chooses). False with the reason when 127.0.0.1 cannot be had.
    bool Bind(int port, std::string* error);
    int Port() const { return m_nPort; }
    // The address that signs a browser in.
    std::string LoginAddress() const;
    // Serves on threads of its own until Stop().
    void Start();
    void Stop();

    // How long a request waits for the window thread (which may be waiting
    // for the answer to the stop question).
    static constexpr int kWindowWaitMs = 30 * 1000;
    static constexpr int kControlWaitMs = 300 * 1000;
    // Larger messages are not a mail to try filters on in a browser.
    static constexpr size_t kMaxBody = 8 * 1024 * 1024;

  private:
    void Route(httplib::Server& server);
    bool Admit(const httplib::Request& request, httplib::Response& response);
    bool HostAllowed(const std::string& host) const;
    bool OriginAllowed(const std::string& origin) const;
    bool HasSession(const httplib::Request& request) const;
    // Runs `call` on the window thread and sends its reply.
    void OnWindowThread(httplib::Response& response, int waitMs, std::function<CApiReply()> call);

    CUiState& m_state;
    CUiApi& m_api;
    int m_nPort = 0;
    std::string m_strSecret;
    std::string m_strSession;
    std::vector<std::unique_ptr<httplib::Server>> m_servers;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_bStopping{false};
};
