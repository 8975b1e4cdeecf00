/*
 * Turns SIGINT, SIGTERM and SIGHUP into calls on the loop thread through a self-pipe. The signal
 * handler writes the signal number as one byte, and a loop watch on the read end drains the pipe
 * and passes each byte to the handler. The pipe and the saved dispositions are process-wide
 * globals, so Start refuses a second watch while the pipe is open.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/event_loop.h"

namespace mavo::platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
int g_pipe[2] = {-1, -1};
// Indexed like kSignals, so Stop puts back each signal's own previous action.
struct sigaction g_previous[3];

void OnSignal(int signal) {
    // errno is restored on return so that code interrupted by the signal does not see the errno
    // left by write.
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(signal);
    // write() is async-signal-safe; a full pipe already holds a pending wake.
    ssize_t n = write(g_pipe[1], &number, 1);
    (void)n;
    errno = saved;
}

}  // namespace

void IgnoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

SignalWatch::~SignalWatch() {
    Stop();
}

bool SignalWatch::Start(EventLoop& loop, Handler handler) {
    if (m_bActive || g_pipe[0] >= 0)
        return false;
    if (pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    m_pLoop = &loop;
    m_handler = std::move(handler);
    bool watched = loop.Watch(g_pipe[0], EPOLLIN, [this](uint32_t) {
        unsigned char numbers[16];
        ssize_t n;
        while ((n = read(g_pipe[0], numbers, sizeof numbers)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (m_handler)
                    m_handler(numbers[i]);
            }
        }
    });
    if (!watched) {
        close(g_pipe[0]);
        close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
    m_bActive = true;
    return true;
}

void SignalWatch::Stop() {
    if (!m_bActive)
        return;
    // Dispositions are restored before the pipe is closed, so no handler writes to a closed
    // descriptor.
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
    m_pLoop->Unwatch(g_pipe[0]);
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    m_bActive = false;
}

}  // namespace mavo::platform
