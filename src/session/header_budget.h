// One bound on the header text that all sessions of a thread hold while they
// collect header blocks, so that many clients each sending a huge header
// block cannot make the proxy hold unbounded memory. A session beyond the
// bound waits (its source is not read) until others give text back; the
// session that has held text the longest may always go on, so the bound never
// stops every session at once.
#pragma once

#include <cstddef>
#include <functional>
#include <list>

class CHeaderBudget {
  public:
    static constexpr size_t kDefaultLimit = 64 * 1024 * 1024;
    // The room one woken session is expected to take.
    static constexpr size_t kReadShare = 64 * 1024;

    // The budget of the calling thread's sessions.
    static CHeaderBudget& ForThread();

    // How many more bytes `holder` may take now (0: it must wait).
    size_t Allowance(const void* holder) const;
    // `holder` now holds `bytes` in all (0 gives everything back).
    void SetHeld(const void* holder, size_t bytes);
    // Called once when `holder` may take more again; replaces an earlier one.
    void WaitFor(const void* holder, std::function<void()> resume);
    void Forget(const void* holder);

    size_t Held() const { return m_nHeld; }
    size_t Limit() const { return m_nLimit; }
    void SetLimit(size_t limit) { m_nLimit = limit; }

  private:
    struct Entry {
        const void* holder;
        size_t bytes;
    };
    struct Waiter {
        const void* holder;
        std::function<void()> resume;
    };
    void WakeWaiters();

    // In the order the holders began to hold.
    std::list<Entry> m_holders;
    std::list<Waiter> m_waiters;
    size_t m_nHeld = 0;
    size_t m_nLimit = kDefaultLimit;
};
