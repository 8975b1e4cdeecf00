#include "session/header_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

CHeaderBudget& CHeaderBudget::ForThread() {
    thread_local CHeaderBudget budget;
    return budget;
}

size_t CHeaderBudget::Allowance(const void* holder) const {
    // The oldest holder (or the only would-be one) always goes on, up to the
    // per-message bound its session enforces itself.
    if (m_holders.empty() || m_holders.front().holder == holder)
        return static_cast<size_t>(-1);
    return m_nHeld >= m_nLimit ? 0 : m_nLimit - m_nHeld;
}

void CHeaderBudget::SetHeld(const void* holder, size_t bytes) {
    auto it = std::find_if(m_holders.begin(), m_holders.end(),
                           [holder](const Entry& e) { return e.holder == holder; });
    if (it == m_holders.end()) {
        if (bytes == 0)
            return;
        m_holders.push_back({holder, 0});
        it = std::prev(m_holders.end());
    }
    m_nHeld = m_nHeld - it->bytes + bytes;
    it->bytes = bytes;
    if (bytes == 0) {
        m_holders.erase(it);
        WakeWaiters();
    }
}

void CHeaderBudget::WaitFor(const void* holder, std::function<void()> resume) {
    for (Waiter& waiter : m_waiters) {
        if (waiter.holder == holder) {
            waiter.resume = std::move(resume);
            return;
        }
    }
    m_waiters.push_back({holder, std::move(resume)});
}

void CHeaderBudget::Forget(const void* holder) {
    m_waiters.remove_if([holder](const Waiter& w) { return w.holder == holder; });
    SetHeld(holder, 0);
}

void CHeaderBudget::WakeWaiters() {
    std::vector<std::function<void()>> woken;
    // The oldest holder first, wherever it waits: it always may go on.
    if (!m_holders.empty()) {
        const void* oldest = m_holders.front().holder;
        auto it = std::find_if(m_waiters.begin(), m_waiters.end(),
                               [oldest](const Waiter& w) { return w.holder == oldest; });
        if (it != m_waiters.end()) {
            woken.push_back(std::move(it->resume));
            m_waiters.erase(it);
        }
    }
    // Then, in the order they began to wait, as many as the room may serve a
    // read each (one at least), so that a little room does not wake
    // thousands only to stop them again.
    size_t wakes = m_nHeld >= m_nLimit ? 0 : std::max<size_t>((m_nLimit - m_nHeld) / kReadShare, 1);
    while (!m_waiters.empty() && wakes > 0) {
        woken.push_back(std::move(m_waiters.front().resume));
        m_waiters.pop_front();
        --wakes;
    }
    for (std::function<void()>& resume : woken) {
        if (resume)
            resume();
    }
}
