// The one dispatcher of the server's main thread: readiness of file descriptors
// (sockets, the control endpoint), timers, and tasks posted from any thread,
// all run on the thread that calls Run().
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/timer.h"

namespace mavo::platform {

class EventLoop {
  public:
    using Task = std::function<void()>;
    // Called with the epoll event bits that were reported (EPOLLIN, EPOLLOUT,
    // EPOLLERR, EPOLLHUP, EPOLLRDHUP ...).
    using Handler = std::function<void(uint32_t events)>;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Any thread. Queues a task for the loop thread; false when the loop could
    // not be woken (it is then not queued). Posted from a handler of this
    // loop, it runs at the end of the current round, without a wake-up.
    bool Post(Task task);

    // Loop thread (or before Run). The handler is called for the events asked
    // for; EPOLLERR and EPOLLHUP are always reported.
    bool Watch(int fd, uint32_t events, Handler handler);
    bool Change(int fd, uint32_t events);
    // After Unwatch returns, the handler of `fd` is never called again, even
    // for events already collected in the current round. Safe from inside any
    // handler, including the fd's own.
    void Unwatch(int fd);
    // Unwatch for a descriptor the caller closes right after: the close takes
    // it out of epoll (no process here duplicates, forks or passes on its
    // descriptors), so EPOLL_CTL_DEL would be a syscall for nothing. Events
    // already collected for it are dropped as after Unwatch.
    void ForgetBeforeClose(int fd);
    bool IsWatched(int fd) const { return m_handlers.count(fd) != 0; }

    // Loop thread (or before Run). Runs `task` once, `ms` from now (0 or less:
    // in the next round), after the round's descriptor handlers, unless it is
    // cancelled first. Parts of the program that own a timer use OneShotTimer.
    TimerId RunAfter(int ms, Task task);
    // A timer that already ran or was cancelled is ignored. Safe inside any
    // handler or timer task, the timer's own included.
    void CancelTimer(TimerId id);
    size_t PendingTimers() const { return m_timers.Size(); }

    // Dispatches until Stop(). Tasks not yet run when Stop() takes effect stay
    // queued, in order, for the next Run().
    void Run();
    // Any thread: makes Run() return after the current task or handler.
    void Stop();
    // One round: waits up to `timeoutMs` (-1: no limit), and never past the
    // nearest timer, for readiness; runs what is ready and the timers that are
    // due; returns the number of handlers, timers and task batches run.
    int RunOnce(int timeoutMs = 0);

    bool InLoopThread() const;

  private:
    struct Entry {
        Handler handler;
        uint32_t generation;
    };
    void Wake();
    void DrainTasks();

    int m_epoll = -1;
    int m_wakeFd = -1;
    uint32_t m_nextGeneration = 1;
    std::unordered_map<int, std::shared_ptr<Entry>> m_handlers;
    TimerQueue m_timers;
    std::mutex m_taskLock;
    std::vector<Task> m_tasks;
    // Loop thread only: the emptied vector of the last batch run.
    std::vector<Task> m_spareBatch;
    // Loop thread only: handlers of a round are running, and tasks they
    // posted wait for the end of it.
    bool m_bDispatching = false;
    bool m_bPostedInRound = false;
    bool m_stop = false;
    std::thread::id m_owner;
};

// The process-wide loop of the server's main thread, made on first use.
EventLoop& MainLoop();

}  // namespace mavo::platform
