// Timers of the event loop: order, waking, cancelling from inside a round,
// and the owner's handle that re-arms or goes away from its own callback.
#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"

namespace {

using mavo::platform::EventLoop;
using mavo::platform::OneShotTimer;
using mavo::platform::TimerId;
using Clock = std::chrono::steady_clock;

// Runs `loop` on this thread until it stops; a guard stops it after `limit`
// so that a timer that never fires fails the test instead of hanging it.
std::chrono::milliseconds RunGuarded(EventLoop& loop, std::chrono::milliseconds limit) {
    std::atomic<bool> done{false};
    std::thread guard([&] {
        const auto deadline = Clock::now() + limit;
        while (!done && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done)
            loop.Stop();
    });
    const auto started = Clock::now();
    loop.Run();
    done = true;
    guard.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

TEST(LoopTimer, TimersRunInDeadlineOrderAndTheLoopSleepsOnlyUntilTheNext) {
    EventLoop loop;
    std::vector<std::string> seen;
    // Armed out of order; nothing else would ever wake the loop.
    loop.RunAfter(60, [&] {
        seen.push_back("60");
        loop.Stop();
    });
    loop.RunAfter(20, [&] { seen.push_back("20"); });
    loop.RunAfter(40, [&] { seen.push_back("40"); });
    const auto took = RunGuarded(loop, std::chrono::seconds(3));
    EXPECT_EQ(seen, (std::vector<std::string>{"20", "40", "60"}));
    EXPECT_GE(took, std::chrono::milliseconds(55));
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(loop.PendingTimers(), 0u);
}

TEST(LoopTimer, RunOnceWaitsNoLongerThanTheNearestTimerAndCountsIt) {
    EventLoop loop;
    int ran = 0;
    loop.RunAfter(30, [&] { ++ran; });
    const auto started = Clock::now();
    int count = 0;
    while (count == 0 && Clock::now() - started < std::chrono::seconds(2))
        count = loop.RunOnce(5000);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ran, 1);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

// Two timers due in the same round: whichever runs first cancels the other,
// as a socket's end cancels its own linger timer. The second must not run.
TEST(LoopTimer, ATimerCancelledInsideTheRoundDoesNotRun) {
    EventLoop loop;
    int calls = 0;
    TimerId second = 0;
    loop.RunAfter(0, [&] {
        ++calls;
        loop.CancelTimer(second);
    });
    second = loop.RunAfter(0, [&] { ++calls; });
    EXPECT_EQ(loop.RunOnce(0), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loop.PendingTimers(), 0u);
    loop.CancelTimer(second);  // already gone: ignored
}

// A task that keeps arming a timer due at once cannot hold the loop in one
// round: each arms for the next, and other work gets its turn between.
TEST(LoopTimer, ATimerArmedByATimerTaskWaitsForTheNextRound) {
    EventLoop loop;
    int rounds = 0;
    std::function<void()> again = [&] {
        ++rounds;
        loop.RunAfter(0, again);
    };
    loop.RunAfter(0, again);
    loop.RunOnce(0);
    EXPECT_EQ(rounds, 1);
    loop.RunOnce(0);
    EXPECT_EQ(rounds, 2);
}

TEST(LoopTimer, AStopInsideATimerLeavesTheOtherDueTimersForTheNextRun) {
    EventLoop loop;
    std::vector<int> seen;
    loop.RunAfter(0, [&] {
        seen.push_back(1);
        loop.Stop();
    });
    loop.RunAfter(0, [&] {
        seen.push_back(2);
        loop.Stop();
    });
    RunGuarded(loop, std::chrono::seconds(3));
    EXPECT_EQ(seen, std::vector<int>{1});
    RunGuarded(loop, std::chrono::seconds(3));
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(OneShotTimer, ArmingAgainReplacesTheShotAndDestroyingCancelsIt) {
    EventLoop loop;
    std::vector<std::string> seen;
    OneShotTimer replaced(loop);
    replaced.Arm(10, [&] { seen.push_back("first shot"); });
    replaced.Arm(30, [&] { seen.push_back("second shot"); });
    auto dropped = std::make_unique<OneShotTimer>(loop);
    dropped->Arm(10, [&] { seen.push_back("dropped"); });
    dropped.reset();
    OneShotTimer end(loop);
    end.Arm(60, [&] { loop.Stop(); });
    RunGuarded(loop, std::chrono::seconds(3));
    EXPECT_EQ(seen, std::vector<std::string>{"second shot"});
    EXPECT_FALSE(replaced.Armed());
    EXPECT_EQ(loop.PendingTimers(), 0u);
}

// The callback may arm its own timer again (a repeating deadline) or destroy
// it (an owner that ends on its deadline).
TEST(OneShotTimer, TheCallbackMayArmItsTimerAgainOrDestroyIt) {
    EventLoop loop;
    OneShotTimer repeating(loop);
    int shots = 0;
    std::function<void()> shot = [&] {
        if (++shots < 3)
            repeating.Arm(5, shot);
    };
    repeating.Arm(5, shot);
    auto owned = std::make_unique<OneShotTimer>(loop);
    owned->Arm(30, [&] {
        owned.reset();
        loop.Stop();
    });
    RunGuarded(loop, std::chrono::seconds(3));
    EXPECT_EQ(shots, 3);
    EXPECT_FALSE(repeating.Armed());
    EXPECT_EQ(owned, nullptr);
}

}  // namespace
