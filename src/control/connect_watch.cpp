/*
 * Tracks deadlines of pending upstream connects on a worker thread that wakes every interval,
 * posts each connection whose deadline has passed through the injected poster and drops its entry.
 * Entries live in a list guarded by a recursive mutex; the stop flag has its own mutex and
 * condition variable so that the destructor can wake the worker at once. A single process-wide
 * instance is made lazily behind a second lock and destroyed outside it.
 */
#include "control/connect_watch.h"

#include <chrono>

#include "control/control_channel.h"

uint32_t GetTickCount32() {
    // Milliseconds of the steady clock cut to 32 bits, so the count wraps about every 49.7 days.
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

namespace {

bool PostExpiry(CProxyConnection* connection) {
    // The connection pointer travels as the wParam of CC_TIMEOUT; the receiving side reads it back
    // from the pair it is handed.
    return PostToCurrentChannel(CC_TIMEOUT, reinterpret_cast<uintptr_t>(connection), 0);
}

constexpr int kBelowNormal = -1;

}  // namespace

// Defaults: expiries go to the current control channel, ticks come from GetTickCount32.
CConnectWatch::CConnectWatch() : CConnectWatch(PostExpiry, GetTickCount32) {}

CConnectWatch::CConnectWatch(ExpiryPoster poster, TickSource ticks, int intervalMs)
    : m_poster(std::move(poster)), m_ticks(std::move(ticks)), m_nIntervalMs(intervalMs) {
    // Without a worker the watcher only collects entries; nothing expires.
    Start(kBelowNormal);
}

CConnectWatch::~CConnectWatch() {
    {
        std::lock_guard<std::mutex> guard(m_stopLock);
        m_bStop = true;
    }
    m_stopSignal.notify_all();
    Join();
    // The worker is joined first, so no Pass can run while the entries are cleared.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_entries.clear();
}

void CConnectWatch::Watch(std::unique_ptr<CWatchEntry> entry) {
    if (!entry)
        return;
    // Recursive, because Pass holds this lock while it calls Unwatch, which takes it again.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_entries.push_back(std::move(entry));
}

void CConnectWatch::Unwatch(const CProxyConnection* connection) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if ((*it)->m_pConnection == connection) {
            m_entries.erase(it);
            return;
        }
    }
}

size_t CConnectWatch::Count() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_entries.size();
}

bool CConnectWatch::Contains(const CProxyConnection* connection) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (const auto& entry : m_entries) {
        if (entry->m_pConnection == connection)
            return true;
    }
    return false;
}

void CConnectWatch::Pass() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // Step past the entry first: Unwatch below removes it.
        auto current = it++;
        CWatchEntry& entry = **current;
        // Compared across the wrap of the 32-bit count, so a deadline set just
        // before the wrap does not fire at once.
        if (static_cast<int32_t>(m_ticks() - entry.m_nDeadline) >= 0) {
            CProxyConnection* connection = entry.m_pConnection;
            // The poster runs with the list lock held, so Watch and Unwatch from other threads
            // wait until the pass ends.
            m_poster(connection);
            Unwatch(connection);
        }
    }
}

int CConnectWatch::Run() {
    std::unique_lock<std::mutex> stopGuard(m_stopLock);
    while (!m_bStop) {
        // The stop lock is released for the pass, so the destructor can set the stop flag
        // meanwhile instead of waiting on it.
        stopGuard.unlock();
        Pass();
        stopGuard.lock();
        // The predicate makes a stop signalled during the pass end the wait at once instead of
        // after a whole interval.
        m_stopSignal.wait_for(stopGuard, std::chrono::milliseconds(m_nIntervalMs),
                              [this] { return m_bStop; });
    }
    return 0;
}

namespace {
std::mutex g_watchLock;
std::unique_ptr<CConnectWatch> g_pWatch;
}  // namespace

CConnectWatch& GetConnectWatch() {
    std::lock_guard<std::mutex> guard(g_watchLock);
    if (!g_pWatch)
        g_pWatch = std::make_unique<CConnectWatch>();
    return *g_pWatch;
}

CConnectWatch* FindConnectWatch() {
    std::lock_guard<std::mutex> guard(g_watchLock);
    return g_pWatch.get();
}

void DestroyConnectWatch() {
    std::unique_ptr<CConnectWatch> watch;
    {
        std::lock_guard<std::mutex> guard(g_watchLock);
        // The watcher is destroyed when `watch` leaves scope, after the lock is released, so
        // GetConnectWatch and FindConnectWatch do not block while its worker is joined.
        watch = std::move(g_pWatch);
    }
}
