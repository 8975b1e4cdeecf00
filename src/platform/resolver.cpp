/*
 * Runs host name lookups on one worker thread, started by the first Resolve, and hands each result
 * back by posting a closure to the event loop. Resolve queues a request under m_lock and wakes the
 * worker. Work takes requests one at a time and drops the lock during each lookup. The destructor
 * sets m_stop, discards queued requests and joins the worker.
 */
#include "platform/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/event_loop.h"

namespace mavo::platform {

namespace {
// More would only stretch the time a dead host takes to fail.
constexpr size_t kMaxAddresses = 16;

// A numeric address skips getaddrinfo and yields one endpoint. A name keeps at most 16 IPv4 or
// IPv6 addresses, in the order getaddrinfo returns them.
int32_t LookUp(const std::string& host, int32_t port, std::vector<Endpoint>* endpoints) {
    Endpoint numeric;
    if (ParseNumericEndpoint(host, port, &numeric)) {
        endpoints->push_back(numeric);
        return kSockOk;
    }
    if (host.empty())
        return kSockHostNotFound;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0 || result == nullptr) {
        return kSockHostNotFound;
    }
    for (addrinfo* ai = result; ai != nullptr && endpoints->size() < kMaxAddresses;
         ai = ai->ai_next) {
        // Addresses of other families, and any larger than the endpoint's storage, are skipped
        // rather than copied.
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
            ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Endpoint endpoint;
        std::memcpy(&endpoint.address, ai->ai_addr, ai->ai_addrlen);
        endpoint.length = ai->ai_addrlen;
        endpoints->push_back(endpoint);
    }
    ::freeaddrinfo(result);
    return endpoints->empty() ? kSockHostNotFound : kSockOk;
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

void Resolver::Resolve(std::string host, int32_t port, Callback done) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_queue.push_back(Request{std::move(host), port, std::move(done)});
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
        // The predicate guards against spurious wakeups and also sees work that was queued before
        // the wait began.
        m_wake.wait(guard, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        Request request = std::move(m_queue.front());
        m_queue.pop_front();
        // The lock is released during the lookup so that Resolve and the destructor are not held
        // up by a slow getaddrinfo. The destructor's join therefore waits for at most this one
        // lookup.
        guard.unlock();
        std::vector<Endpoint> endpoints;
        int32_t error = LookUp(request.host, request.port, &endpoints);
        m_loop.Post([done = std::move(request.done), error, endpoints = std::move(endpoints)] {
            done(error, endpoints);
        });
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
