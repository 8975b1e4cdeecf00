/*
 * Tests CConnectWatch, which holds entries pairing a millisecond tick deadline with a connection
 * pointer. From a worker thread it hands each due entry to an expiry poster and drops it. The
 * first test uses the global watch with its real poster, which delivers CC_TIMEOUT to a control
 * channel whose event loop the test runs. The other tests build a watch with a poster that only
 * records, and a clock read from an atomic the test sets. That lets each test decide exactly when
 * a deadline falls due.
 */
#include "control/connect_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "control/control_channel.h"
#include "control/runtime_folder.h"
#include "platform/event_loop.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Only ever compared, never used: the watcher must not touch its connections.
CProxyConnection* FakeConnection(uintptr_t n) {
    return reinterpret_cast<CProxyConnection*>(n);
}

// Collects what a watcher posts.
struct Posts {
    std::mutex lock;
    std::vector<CProxyConnection*> seen;
    // The callable records each connection under the lock and returns result. Passing false lets a
    // test see how the watch treats a failed post.
    CConnectWatch::ExpiryPoster Poster(bool result = true) {
        return [this, result](CProxyConnection* c) {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(c);
            return result;
        };
    }
    std::vector<CProxyConnection*> Wait(size_t count, std::chrono::milliseconds limit) {
        // This polls every 5 ms until count posts have arrived or the limit passes, then returns
        // everything seen. Callers compare the whole vector or its size, so a timeout shows up as
        // a mismatch.
        for (auto end = Clock::now() + limit; Clock::now() < end;) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (seen.size() >= count)
                    break;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
};

}  // namespace

// The server-side callback records each CC_TIMEOUT's wParam, expected to be the connection's
// pointer value, together with the arrival time. The test thread runs the loop in 50 ms slices for
// up to 4 s.
TEST(ConnectWatch, ExpiryArrivesOnTheWindowThreadWithinASecondOfTheDeadline) {
    RuntimeFolder folder;
    mavo::platform::EventLoop loop;
    std::vector<std::pair<intptr_t, Clock::time_point>> expiries;
    std::thread::id callbackThread;
    CControlChannel channel(
        true,
        [&](uint32_t code, int32_t, const void* data) {
            if (code == CC_TIMEOUT) {
                expiries.emplace_back(static_cast<const ControlPair*>(data)->wParam, Clock::now());
                callbackThread = std::this_thread::get_id();
            }
            return -2;
        },
        loop);
    ASSERT_TRUE(channel.Create());

    CConnectWatch& watch = GetConnectWatch();
    auto start = Clock::now();
    // The first entry falls due 1500 ms from now. The second is a minute later and must still be
    // watched when the first arrives.
    uint32_t deadline = GetTickCount32() + 1500;
    watch.Watch(std::make_unique<CWatchEntry>(deadline, FakeConnection(0x1000)));
    watch.Watch(std::make_unique<CWatchEntry>(deadline + 60000, FakeConnection(0x2000)));
    for (auto end = start + 4s; Clock::now() < end && expiries.empty();)
        loop.RunOnce(50);

    ASSERT_EQ(expiries.size(), 1u);
    EXPECT_EQ(expiries[0].first, 0x1000);
    auto after = expiries[0].second - start;
    // The lower bound is the deadline itself. The upper bound allows about 1.1 s of delay past it.
    EXPECT_GE(after, 1500ms);
    EXPECT_LE(after, 2600ms);
    // The callback ran on the thread calling loop.RunOnce, not on the watch's worker.
    EXPECT_EQ(callbackThread, std::this_thread::get_id());
    EXPECT_FALSE(watch.Contains(FakeConnection(0x1000)));
    EXPECT_TRUE(watch.Contains(FakeConnection(0x2000)));
    // After destruction, FindConnectWatch returns null rather than making a new watch.
    DestroyConnectWatch();
    EXPECT_EQ(FindConnectWatch(), nullptr);
}

TEST(ConnectWatch, DueEntriesArePostedInListOrderAndRemoved) {
    Posts posts;
    std::atomic<uint32_t> now{1000};
    CConnectWatch watch(
        posts.Poster(), [&] { return now.load(); }, 20);
    struct Case {
        uintptr_t connection;
        uint32_t deadline;
    };
    // With the clock at 1000, entry 4 (deadline 1000) is the only one due once 2 is unwatched, so
    // a deadline equal to now counts as due.
    const Case entries[] = {{1, 1500}, {2, 900}, {3, 5000}, {4, 1000}, {5, 1200}};
    for (const Case& e : entries)
        watch.Watch(std::make_unique<CWatchEntry>(e.deadline, FakeConnection(e.connection)));
    // Connection 2 completes its connect in time: its entry goes, nothing is posted for it.
    watch.Unwatch(FakeConnection(2));
    watch.Unwatch(FakeConnection(99));  // not watched: nothing happens
    EXPECT_EQ(watch.Count(), 4u);

    EXPECT_EQ(posts.Wait(1, 1s), std::vector<CProxyConnection*>{FakeConnection(4)});
    // Now entries 1 (deadline 1500) and 5 (deadline 1200) are both due. They are posted in the
    // order they were watched, so 1 comes before 5 even though 5's deadline is earlier.
    now = 1500;  // 1 and 5 are due in the same pass
    EXPECT_EQ(posts.Wait(3, 1s), (std::vector<CProxyConnection*>{
                                     FakeConnection(4), FakeConnection(1), FakeConnection(5)}));
    // Only entry 3, with deadline 5000, remains.
    EXPECT_EQ(watch.Count(), 1u);
    EXPECT_TRUE(watch.Contains(FakeConnection(3)));
}

TEST(ConnectWatch, FailedPostStillRemovesTheEntry) {
    Posts posts;
    // The poster reports failure, and the clock at 10 is already past the deadline of 5.
    CConnectWatch watch(
        posts.Poster(false), [] { return 10u; }, 20);
    watch.Watch(std::make_unique<CWatchEntry>(5, FakeConnection(7)));
    EXPECT_EQ(posts.Wait(1, 1s).size(), 1u);
    // The count is polled for up to about 500 ms, because removal may come after the post has been
    // seen.
    for (int i = 0; i < 100 && watch.Count() != 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(watch.Count(), 0u);
}

TEST(ConnectWatch, DeadlinesAcrossTheTickWrap) {
    Posts posts;
    std::atomic<uint32_t> now{0xFFFFF000u};
    CConnectWatch watch(
        posts.Poster(), [&] { return now.load(); }, 20);
    // Set 60 s ahead just before the count wraps.
    watch.Watch(std::make_unique<CWatchEntry>(0xFFFFF000u + 60000u, FakeConnection(1)));
    EXPECT_TRUE(posts.Wait(1, 200ms).empty());
    // now wraps to 55903, and at 55904 the entry is due. So it fires exactly 60000 ms after it was
    // set, counted across the wrap.
    now = 0xFFFFF000u + 59999u;  // wrapped, still one millisecond early
    EXPECT_TRUE(posts.Wait(1, 200ms).empty());
    now = 0xFFFFF000u + 60000u;
    EXPECT_EQ(posts.Wait(1, 1s).size(), 1u);
}

TEST(ConnectWatch, DestroyingWithPendingEntriesPostsNothingAndDoesNotWait) {
    Posts posts;
    std::atomic<uint32_t> now{0};
    // No third argument is passed here.
    auto watch = std::make_unique<CConnectWatch>(posts.Poster(), [&] { return now.load(); });
    watch->Watch(std::make_unique<CWatchEntry>(100, FakeConnection(1)));
    watch->Watch(std::make_unique<CWatchEntry>(200, FakeConnection(2)));
    std::this_thread::sleep_for(50ms);  // the worker is asleep between passes
    auto start = Clock::now();
    // Destruction must return within 300 ms even with two entries pending.
    watch.reset();
    EXPECT_LT(Clock::now() - start, 300ms);
    // Both deadlines are now past. Since the watch is gone, nothing may be posted.
    now = 1000;
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(posts.Wait(1, 10ms).empty());
}
