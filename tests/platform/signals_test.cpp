#include "platform/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

#include "platform/event_loop.h"

TEST(SignalWatch, SignalsReachTheLoopThread) {
    mavo::platform::EventLoop loop;
    mavo::platform::SignalWatch watch;
    std::vector<int> seen;
    std::thread::id handlerThread;
    ASSERT_TRUE(watch.Start(loop, [&](int signal) {
        seen.push_back(signal);
        handlerThread = std::this_thread::get_id();
    }));
    // A second watch in the same process is refused.
    mavo::platform::SignalWatch second;
    EXPECT_FALSE(second.Start(loop, [](int) {}));

    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        raise(signal);
    for (int i = 0; i < 50 && seen.size() < 3; ++i)
        loop.RunOnce(100);
    EXPECT_EQ(seen, (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
    EXPECT_EQ(handlerThread, std::this_thread::get_id());

    watch.Stop();
    // The default disposition is back; the loop no longer watches the pipe.
    struct sigaction action {};
    sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}
