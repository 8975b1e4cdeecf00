// The loopback address a browser is sent back to at the end of an OAuth 2.0
// sign-in (RFC 8252 7.3): a small HTTP server on 127.0.0.1 and a port the
// kernel chose, alive only while `oauth login` waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

class CRedirectReceiver {
  public:
    CRedirectReceiver();
    ~CRedirectReceiver();
    CRedirectReceiver(const CRedirectReceiver&) = delete;
    CRedirectReceiver& operator=(const CRedirectReceiver&) = delete;

    // False when no port could be had.
    bool Start();
    // "http://127.0.0.1:PORT/".
    std::string RedirectUri() const;
    // The query parameters of the first request that carries `code` or
    // `error`; false when none came within `limit`.
    bool Wait(std::chrono::seconds limit, std::map<std::string, std::string>& parameters);

  private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_nPort = 0;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    bool m_bDone = false;
    std::map<std::string, std::string> m_parameters;
};
