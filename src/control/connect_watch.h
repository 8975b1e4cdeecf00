// Deadlines of pending upstream connects. A worker thread looks at them once a
// second and hands each expiry to the window thread as command 11; it never
// touches a connection itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "control/worker_thread.h"

class CProxyConnection;

// Milliseconds of a steady clock, wrapping at 2^32.
uint32_t GetTickCount32();

class CWatchEntry {
  public:
    CWatchEntry(uint32_t deadline, CProxyConnection* connection)
        : m_nDeadline(deadline), m_pConnection(connection) {}
    virtual ~CWatchEntry() = default;

    uint32_t m_nDeadline;
    CProxyConnection* m_pConnection;  // not owned
};

class CConnectWatch : public CWorkerThread {
  public:
    // Hands one expiry on; false when it could not be posted.
    using ExpiryPoster = std::function<bool(CProxyConnection*)>;
    using TickSource = std::function<uint32_t()>;

    static constexpr int kPassIntervalMs = 1000;

    // Posts command 11 to the current control channel's own window.
    CConnectWatch();
    // For tests: another poster, tick source or pass interval.
    CConnectWatch(ExpiryPoster poster, TickSource ticks, int intervalMs = kPassIntervalMs);
    // Ends and joins the worker before anything else goes; pending entries
    // are dropped without touching their connections.
    ~CConnectWatch() override;

    // Takes ownership; appended at the end.
    void Watch(std::unique_ptr<CWatchEntry> entry);
    // Removes the first entry of that connection, if any.
    void Unwatch(const CProxyConnection* connection);
    size_t Count() const;
    bool Contains(const CProxyConnection* connection) const;

    int Run() override;

  private:
    // One pass over the list: posts and removes every entry that is due.
    void Pass();

    mutable std::recursive_mutex m_lock;
    std::list<std::unique_ptr<CWatchEntry>> m_entries;
    std::mutex m_stopLock;
    std::condition_variable m_stopSignal;
    bool m_bStop = false;
    ExpiryPoster m_poster;
    TickSource m_ticks;
    int m_nIntervalMs;
};

// The process-wide watcher, made (and its worker started) on first use.
CConnectWatch& GetConnectWatch();
// The watcher if it exists.
CConnectWatch* FindConnectWatch();
void DestroyConnectWatch();
