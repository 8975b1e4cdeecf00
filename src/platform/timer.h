// Timers of the event loop: a task runs once on the loop thread when its time
// has come, unless it is cancelled first. The loop keeps them in deadline
// order and sleeps no longer than the nearest one, so a timer holds no
// descriptor and arming one cannot fail, not even when descriptors run out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

namespace mavo::platform {

class EventLoop;

// Names one pending timer; 0 names none. Never reused within a loop.
using TimerId = uint64_t;

// The pending timers of one loop, earliest first. Loop thread only.
class TimerQueue {
  public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;

    TimerId Add(Clock::time_point due, Task task);
    // A timer that already ran or was cancelled is ignored.
    void Cancel(TimerId id);
    bool Empty() const { return m_byDue.empty(); }
    size_t Size() const { return m_byDue.size(); }
    // Whole milliseconds until the earliest deadline, rounded up so that a
    // wait of that long finds it due; 0 when it has passed, -1 when nothing
    // is pending.
    int MillisecondsToNext(Clock::time_point now) const;
    // Runs the timers due by `now`, earliest first, each taken out before it
    // runs (so it may arm or cancel timers, its own included). Timers added
    // meanwhile wait for the next call; so do the rest once `stop` says so.
    // Returns how many ran.
    int RunDue(Clock::time_point now, const std::function<bool()>& stop);

  private:
    using Key = std::pair<Clock::time_point, TimerId>;
    std::map<Key, Task> m_byDue;
    std::unordered_map<TimerId, Clock::time_point> m_dueOf;
    TimerId m_nextId = 1;
};

// One timer that a part of the program owns: armed again it replaces its
// pending shot, and it is cancelled when destroyed, so its callback never
// outlives the owner.
class OneShotTimer {
  public:
    // On the main loop.
    OneShotTimer();
    explicit OneShotTimer(EventLoop& loop);
    ~OneShotTimer() { Cancel(); }
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // Loop thread (or before the loop runs). `callback` runs once on the
    // loop thread `ms` from now; it may arm this timer again or destroy it.
    void Arm(int ms, std::function<void()> callback);
    void Cancel();
    bool Armed() const { return m_nId != 0; }

  private:
    EventLoop& m_loop;
    TimerId m_nId = 0;
};

}  // namespace mavo::platform
