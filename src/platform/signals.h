// Delivers SIGINT, SIGTERM and SIGHUP to the event loop: the handlers only
// write the signal number to a pipe the loop watches.
#pragma once

#include <functional>

namespace mavo::platform {

class EventLoop;

class SignalWatch {
  public:
    using Handler = std::function<void(int signal)>;

    SignalWatch() = default;
    // Restores the previous dispositions and stops watching.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // One watch per process. The handler runs on the loop thread.
    bool Start(EventLoop& loop, Handler handler);
    void Stop();

  private:
    EventLoop* m_pLoop = nullptr;
    Handler m_handler;
    bool m_bActive = false;
};

// A write to a closed socket must fail with EPIPE, not end the process.
void IgnoreBrokenPipe();

}  // namespace mavo::platform
