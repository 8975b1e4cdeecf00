#include "platform/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <stdexcept>

namespace mavo::platform {

namespace {
// The wake descriptor is told apart from watched ones by this key.
constexpr uint64_t kWakeKey = ~uint64_t{0};

uint64_t KeyOf(int fd, uint32_t generation) {
    return (uint64_t{generation} << 32) | static_cast<uint32_t>(fd);
}
}  // namespace

EventLoop::EventLoop() : m_owner(std::this_thread::get_id()) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wakeFd < 0)
        throw std::runtime_error("event loop: epoll or eventfd failed");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &ev);
}

EventLoop::~EventLoop() {
    if (m_wakeFd >= 0)
        close(m_wakeFd);
    if (m_epoll >= 0)
        close(m_epoll);
}

bool EventLoop::Post(Task task) {
    // A session ending in its own handler posts its destruction: waking the
    // loop for it would cost a write and a read of the wake descriptor.
    const bool inRound = InLoopThread() && m_bDispatching;
    {
        std::lock_guard<std::mutex> guard(m_taskLock);
        m_tasks.push_back(std::move(task));
    }
    if (inRound) {
        m_bPostedInRound = true;
    } else {
        Wake();
    }
    return true;
}

void EventLoop::Wake() {
    uint64_t one = 1;
    // A full counter (EAGAIN) still leaves the descriptor readable.
    ssize_t n = write(m_wakeFd, &one, sizeof one);
    (void)n;
}

bool EventLoop::Watch(int fd, uint32_t events, Handler handler) {
    if (fd < 0 || m_handlers.count(fd))
        return false;
    auto entry = std::make_shared<Entry>(Entry{std::move(handler), m_nextGeneration++});
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = KeyOf(fd, entry->generation);
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
        return false;
    m_handlers.emplace(fd, std::move(entry));
    return true;
}

bool EventLoop::Change(int fd, uint32_t events) {
    auto it = m_handlers.find(fd);
    if (it == m_handlers.end())
        return false;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = KeyOf(fd, it->second->generation);
    return epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::Unwatch(int fd) {
    auto it = m_handlers.find(fd);
    if (it == m_handlers.end())
        return;
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_handlers.erase(it);
}

void EventLoop::ForgetBeforeClose(int fd) {
    // The generation in each collected event's key keeps them from a later
    // owner of the same number.
    m_handlers.erase(fd);
}

void EventLoop::DrainTasks() {
    // The room of the last batch serves this one: no allocation per round.
    std::vector<Task> batch = std::move(m_spareBatch);
    batch.clear();
    {
        std::lock_guard<std::mutex> guard(m_taskLock);
        batch.swap(m_tasks);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        Task task = std::move(batch[i]);
        task();
        if (m_stop) {
            // Keep what was not run, in order, ahead of anything posted since.
            std::lock_guard<std::mutex> guard(m_taskLock);
            m_tasks.insert(m_tasks.begin(), std::make_move_iterator(batch.begin() + i + 1),
                           std::make_move_iterator(batch.end()));
            return;
        }
    }
    batch.clear();
    m_spareBatch = std::move(batch);
}

TimerId EventLoop::RunAfter(int ms, Task task) {
    const auto due = TimerQueue::Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    return m_timers.Add(due, std::move(task));
}

void EventLoop::CancelTimer(TimerId id) {
    m_timers.Cancel(id);
}

int EventLoop::RunOnce(int timeoutMs) {
    constexpr int kMaxEvents = 64;
    epoll_event events[kMaxEvents];
    if (!m_timers.Empty()) {
        const int next = m_timers.MillisecondsToNext(TimerQueue::Clock::now());
        if (timeoutMs < 0 || next < timeoutMs)
            timeoutMs = next;
    }
    int n = epoll_wait(m_epoll, events, kMaxEvents, timeoutMs);
    if (n < 0)
        return 0;  // EINTR: a signal arrived; the caller loops
    int ran = 0;
    m_bDispatching = true;
    for (int i = 0; i < n && !m_stop; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == kWakeKey) {
            uint64_t count;
            ssize_t r = read(m_wakeFd, &count, sizeof count);
            (void)r;
            DrainTasks();
            ++ran;
            continue;
        }
        int fd = static_cast<int>(static_cast<uint32_t>(key));
        uint32_t generation = static_cast<uint32_t>(key >> 32);
        auto it = m_handlers.find(fd);
        // Unwatched (or closed and reused) since the round began: drop it.
        if (it == m_handlers.end() || it->second->generation != generation)
            continue;
        std::shared_ptr<Entry> entry = it->second;  // alive while its handler runs
        entry->handler(events[i].events);
        ++ran;
    }
    // Timers after the handlers: a timer that would end a socket's life finds
    // what the socket did this round already done.
    if (!m_stop && !m_timers.Empty())
        ran += m_timers.RunDue(TimerQueue::Clock::now(), [this] { return m_stop; });
    m_bDispatching = false;
    // What the handlers posted; a stop leaves it queued for the next Run().
    if (m_bPostedInRound && !m_stop) {
        m_bPostedInRound = false;
        DrainTasks();
        ++ran;
    }
    return ran;
}

void EventLoop::Run() {
    m_owner = std::this_thread::get_id();
    m_stop = false;
    // Tasks posted before Run() are waiting behind the wake descriptor, but those
    // put back by an earlier Stop() were already counted off it: wake again.
    bool pending;
    {
        std::lock_guard<std::mutex> guard(m_taskLock);
        pending = !m_tasks.empty();
    }
    if (pending)
        Wake();
    while (!m_stop)
        RunOnce(-1);
}

void EventLoop::Stop() {
    if (InLoopThread()) {
        m_stop = true;
    } else {
        Post([this] { m_stop = true; });
    }
}

bool EventLoop::InLoopThread() const {
    return std::this_thread::get_id() == m_owner;
}

EventLoop& MainLoop() {
    static EventLoop loop;
    return loop;
}

}  // namespace mavo::platform
