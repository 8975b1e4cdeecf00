#include "platform/timer.h"

#include <unistd.h>

#include <cstdint>

#include "platform/event_loop.h"
#include "platform/socket.h"

namespace mavo::platform {

bool OneShotTimer::Arm(int ms, std::function<void()> callback) {
    Cancel();
    int fd = OpenOneShotTimer(ms);
    if (fd < 0)
        return false;
    bool watched =
        MainLoop().Watch(fd, EPOLLIN, [this, fd, callback = std::move(callback)](uint32_t) {
            // Disarm before the call: the callback may arm the timer again.
            auto run = callback;
            if (m_fd == fd)
                Cancel();
            run();
        });
    if (!watched) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void OneShotTimer::Cancel() {
    if (m_fd < 0)
        return;
    MainLoop().Unwatch(m_fd);
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace mavo::platform
