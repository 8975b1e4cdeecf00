#include "platform/timer.h"

#include <climits>
#include <vector>

#include "platform/event_loop.h"

namespace mavo::platform {

TimerId TimerQueue::Add(Clock::time_point due, Task task) {
    const TimerId id = m_nextId++;
    m_byDue.emplace(Key{due, id}, std::move(task));
    m_dueOf.emplace(id, due);
    return id;
}

void TimerQueue::Cancel(TimerId id) {
    auto it = m_dueOf.find(id);
    if (it == m_dueOf.end())
        return;
    m_byDue.erase(Key{it->second, id});
    m_dueOf.erase(it);
}

int TimerQueue::MillisecondsToNext(Clock::time_point now) const {
    if (m_byDue.empty())
        return -1;
    const Clock::time_point due = m_byDue.begin()->first.first;
    if (due <= now)
        return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

int TimerQueue::RunDue(Clock::time_point now, const std::function<bool()>& stop) {
    // The ids due now, taken first: a task may cancel a later one of them,
    // or add one that is due at once and must wait for the next round.
    std::vector<TimerId> due;
    for (const auto& [key, task] : m_byDue) {
        if (key.first > now)
            break;
        due.push_back(key.second);
    }
    int ran = 0;
    for (TimerId id : due) {
        auto at = m_dueOf.find(id);
        if (at == m_dueOf.end())
            continue;  // cancelled by a task that ran before it
        auto node = m_byDue.find(Key{at->second, id});
        Task task = std::move(node->second);
        m_byDue.erase(node);
        m_dueOf.erase(at);
        task();
        ++ran;
        if (stop())
            break;
    }
    return ran;
}

OneShotTimer::OneShotTimer() : m_loop(MainLoop()) {}

OneShotTimer::OneShotTimer(EventLoop& loop) : m_loop(loop) {}

void OneShotTimer::Arm(int ms, std::function<void()> callback) {
    Cancel();
    m_nId = m_loop.RunAfter(ms, [this, callback = std::move(callback)] {
        // Disarmed before the call: the callback may arm the timer again.
        m_nId = 0;
        callback();
    });
}

void OneShotTimer::Cancel() {
    if (m_nId == 0)
        return;
    m_loop.CancelTimer(m_nId);
    m_nId = 0;
}

}  // namespace mavo::platform
