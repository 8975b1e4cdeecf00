// A one-shot timer on the main event loop: the callback runs on the loop
// thread once, `ms` after Arm, unless the timer is cancelled or destroyed.
#pragma once

#include <functional>

namespace mavo::platform {

class OneShotTimer {
  public:
    OneShotTimer() = default;
    ~OneShotTimer() { Cancel(); }
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // Replaces any pending shot. False when no timer could be made.
    bool Arm(int ms, std::function<void()> callback);
    void Cancel();
    bool Armed() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};

}  // namespace mavo::platform
