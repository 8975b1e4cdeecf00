// Host name lookups off the main thread: getaddrinfo can block for seconds,
// and every session of the process shares the loop thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace mavo::platform {

class EventLoop;

class Resolver {
  public:
    // error is kSockOk with every address of the name, IPv6 and IPv4 in the
    // system's order of preference, or kSockHostNotFound.
    using Callback = std::function<void(int32_t error, const std::vector<Endpoint>& endpoints)>;

    explicit Resolver(EventLoop& loop);
    // Waits for the lookup under way; callbacks not yet delivered are dropped.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Loop thread. `done` runs later on the loop thread, never from inside
    // this call. A dotted address needs no lookup but is answered the same way.
    void Resolve(std::string host, int32_t port, Callback done);

  private:
    struct Request {
        std::string host;
        int32_t port;
        Callback done;
    };
    void Work();

    EventLoop& m_loop;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Request> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

// The resolver of the main loop, made on first use.
Resolver& MainResolver();

}  // namespace mavo::platform
