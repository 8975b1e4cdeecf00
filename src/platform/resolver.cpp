#include "platform/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/event_loop.h"

namespace mavo::platform {

namespace {
int32_t LookUp(const std::string& host, Ipv4* address) {
    if (ParseDottedAddress(host, address))
        return kSockOk;
    if (host.empty())
        return kSockHostNotFound;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return kSockHostNotFound;
    }
    const auto* sa = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    std::memcpy(address->data(), &sa->sin_addr, 4);
    ::freeaddrinfo(result);
    return kSockOk;
}
}  // namespace

Resolver::Resolver(EventLoop& loop) : m_loop(loop) {}

Resolver::~Resolver() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void Resolver::Resolve(std::string host, Callback done) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_queue.push_back(Request{std::move(host), std::move(done)});
        // One worker is enough: lookups are rare (one per session start) and
        // the loop thread never waits for them.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Work(); });
    }
    m_wake.notify_one();
}

void Resolver::Work() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_wake.wait(guard, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        Request request = std::move(m_queue.front());
        m_queue.pop_front();
        guard.unlock();
        Ipv4 address{};
        int32_t error = LookUp(request.host, &address);
        m_loop.Post([done = std::move(request.done), error, address] { done(error, address); });
        guard.lock();
    }
}

Resolver& MainResolver() {
    // Made after the main loop it posts to, so it goes before that loop.
    static EventLoop& loop = MainLoop();
    static Resolver resolver(loop);
    return resolver;
}

}  // namespace mavo::platform
