/*
 * Drains sessions for a bounded time before quitting. QuitAfterSessions stops the listeners, sets
 * a deadline and starts a 100 ms timerfd on the main loop. On each tick Check counts the remaining
 * connections and asks to quit once none is left or the deadline has passed. g_bDraining makes a
 * second call quit at once, and ResetQuitDrain clears it and the timer.
 */
#include "host/quit_drain.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/server_core.h"
#include "host/event_report.h"
#include "host/listen_report.h"
#include "platform/event_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

// 100 ms, given in nanoseconds for both the timer's first expiry and its interval.
constexpr long kCheckIntervalNs = 100'000'000;

bool g_bDraining = false;
int g_nTimerFd = -1;
Clock::time_point g_deadline;

std::string Sessions(size_t n) {
    return std::to_string(n) + (n == 1 ? " session" : " sessions");
}

void StopTimer() {
    if (g_nTimerFd < 0)
        return;
    mavo::platform::MainLoop().Unwatch(g_nTimerFd);
    close(g_nTimerFd);
    g_nTimerFd = -1;
}

void Check() {
    uint64_t expirations = 0;
    // Reading empties the timerfd's counter, so the descriptor no longer reads as ready until the
    // next tick; the count itself is unused.
    ssize_t n = read(g_nTimerFd, &expirations, sizeof expirations);
    (void)n;
    CServerCore* core = FindServerCore();
    if (!core) {
        StopTimer();
        return;
    }
    const size_t left = core->Connections().Count();
    // Example: with 2 sessions left 3 s after the first signal, the tick returns and waits. At the
    // 5 s deadline it quits with them still open and says so.
    if (left != 0 && Clock::now() < g_deadline)
        return;
    StopTimer();
    if (left != 0)
        ReportEvent(EventLevel::kInfo,
                    "quitting now: " + Sessions(left) + " did not finish in time");
    core->RequestQuit();
}

// A periodic look at the sessions; false when the loop cannot have it.
bool StartTimer() {
    g_nTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec every{};
    every.it_value.tv_nsec = kCheckIntervalNs;
    every.it_interval.tv_nsec = kCheckIntervalNs;
    if (g_nTimerFd >= 0 && timerfd_settime(g_nTimerFd, 0, &every, nullptr) == 0 &&
        mavo::platform::MainLoop().Watch(g_nTimerFd, EPOLLIN, [](uint32_t) { Check(); }))
        return true;
    if (g_nTimerFd >= 0)
        close(g_nTimerFd);
    g_nTimerFd = -1;
    return false;
}

}  // namespace

void QuitAfterSessions() {
    CServerCore* core = FindServerCore();
    if (!core)
        return;
    const size_t running = core->Connections().Count();
    if (g_bDraining || running == 0) {
        core->RequestQuit();
        return;
    }
    g_bDraining = true;
    g_deadline = Clock::now() + std::chrono::seconds(kDrainSeconds);
    // No new clients while the others finish.
    core->m_listeners.Stop();
    ReportListeners(core->m_listeners);
    if (!StartTimer()) {
        core->RequestQuit();
        return;
    }
    ReportEvent(
        EventLevel::kInfo,
        (running == 1 ? std::string("quitting once the running session ends")
                      : "quitting once the " + std::to_string(running) + " running sessions end") +
            " (at most " + std::to_string(kDrainSeconds) + " s); a second signal quits at once");
}

void ResetQuitDrain() {
    StopTimer();
    g_bDraining = false;
}
