#include "platform/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using mavo::platform::EventLoop;

namespace {

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void MakeReadable() { ASSERT_EQ(write(fd[1], "x", 1), 1); }
};

}  // namespace

TEST(EventLoop, TasksPostedFromOtherThreadsRunOnTheLoopThreadInOrder) {
    EventLoop loop;
    std::vector<int> seen;
    std::thread::id ranOn;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            loop.Post([&, i] { seen.push_back(i); });
        loop.Post([&] {
            ranOn = std::this_thread::get_id();
            loop.Stop();
        });
    });
    loop.Run();
    poster.join();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(EventLoop, AnUnwatchedDescriptorHearsNothingMoreEvenInTheSameRound) {
    // Two descriptors become ready in one round; whichever handler runs first
    // unwatches the other, as a session closing both its sockets would. The
    // second handler must not run: its owner may be gone.
    EventLoop loop;
    SocketPair a, b;
    int calls = 0;
    auto handler = [&](int other) {
        return [&, other](uint32_t) {
            ++calls;
            loop.Unwatch(other);
        };
    };
    ASSERT_TRUE(loop.Watch(a.fd[0], EPOLLIN, handler(b.fd[0])));
    ASSERT_TRUE(loop.Watch(b.fd[0], EPOLLIN, handler(a.fd[0])));
    a.MakeReadable();
    b.MakeReadable();
    loop.RunOnce(1000);
    EXPECT_EQ(calls, 1);
}

TEST(EventLoop, AHandlerMayUnwatchItselfAndAReusedNumberIsANewWatch) {
    EventLoop loop;
    SocketPair a;
    int oldCalls = 0, newCalls = 0;
    ASSERT_TRUE(loop.Watch(a.fd[0], EPOLLIN, [&](uint32_t) {
        ++oldCalls;
        loop.Unwatch(a.fd[0]);
        // The same number watched again inside the round belongs to a new owner.
        loop.Watch(a.fd[0], EPOLLIN, [&](uint32_t) { ++newCalls; });
    }));
    EXPECT_FALSE(loop.Watch(a.fd[0], EPOLLIN, [](uint32_t) {}));  // already watched
    a.MakeReadable();
    loop.RunOnce(1000);
    EXPECT_EQ(oldCalls, 1);
    EXPECT_EQ(newCalls, 0);
    loop.RunOnce(1000);
    EXPECT_EQ(newCalls, 1);
    EXPECT_TRUE(loop.IsWatched(a.fd[0]));
}

TEST(EventLoop, TasksLeftByStopRunInTheNextRun) {
    EventLoop loop;
    std::vector<int> seen;
    loop.Post([&] {
        seen.push_back(1);
        loop.Stop();
    });
    loop.Post([&] {
        seen.push_back(2);
        loop.Stop();
    });
    loop.Run();
    EXPECT_EQ(seen, std::vector<int>{1});

    // Nothing else wakes the loop: the kept task alone must be run at once. The
    // guard only ends a loop that would otherwise sleep forever.
    std::atomic<bool> done{false};
    std::thread guard([&] {
        for (int i = 0; i < 300 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done)
            loop.Stop();
    });
    auto started = std::chrono::steady_clock::now();
    loop.Run();
    auto took = std::chrono::steady_clock::now() - started;
    done = true;
    guard.join();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_LT(took, std::chrono::seconds(2));
}

// A task a handler posts runs when the round's handlers are done, without
// waking the loop through its descriptor; a handler that stops the loop
// leaves it for the next Run().
TEST(EventLoop, TasksPostedByHandlersRunAtTheEndOfTheRound) {
    struct Case {
        const char* name;
        bool stopInHandler;
    };
    for (const Case& c : {Case{"plain round", false}, Case{"round that stops", true}}) {
        SCOPED_TRACE(c.name);
        EventLoop loop;
        SocketPair a, b;
        std::vector<std::string> seen;
        // Two handlers in one round: the task of the first waits for the second.
        auto handler = [&](const char* name, int fd) {
            return [&, name, fd](uint32_t) {
                char byte;
                ASSERT_EQ(read(fd, &byte, 1), 1);
                seen.push_back(name);
                loop.Post([&, name] { seen.push_back(std::string("task of ") + name); });
                if (c.stopInHandler)
                    loop.Stop();
            };
        };
        ASSERT_TRUE(loop.Watch(a.fd[0], EPOLLIN, handler("a", a.fd[0])));
        ASSERT_TRUE(loop.Watch(b.fd[0], EPOLLIN, handler("b", b.fd[0])));
        a.MakeReadable();
        b.MakeReadable();
        // Both ready: sure to be reported by one wait.
        for (int i = 0; i < 100 && seen.size() < 2; ++i)
            loop.RunOnce(1000);
        if (c.stopInHandler) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0], "a");
            // Run() picks the kept task up at once; a stop after it ends Run().
            loop.Unwatch(b.fd[0]);
            loop.Post([&] { loop.Stop(); });
            loop.Run();
            EXPECT_EQ(seen, (std::vector<std::string>{"a", "task of a"}));
            continue;
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "task of a", "task of b"}));
        // Nothing is left to report: the posts did not use the wake descriptor.
        EXPECT_EQ(loop.RunOnce(0), 0);
    }
}

TEST(EventLoop, AForgottenDescriptorIsGoneWithItsCloseAndItsNumberIsANewWatch) {
    // Closed right after ForgetBeforeClose, without EPOLL_CTL_DEL: the close
    // must take it out of epoll, and an event already collected this round
    // must reach neither the old handler nor the next owner of the number.
    EventLoop loop;
    SocketPair a, b, next;
    int bCalls = 0, nextCalls = 0;
    int reusedFd = -1;
    ASSERT_TRUE(loop.Watch(a.fd[0], EPOLLIN, [&](uint32_t) {
        loop.ForgetBeforeClose(b.fd[0]);
        close(b.fd[0]);
        // The lowest free number is b's: the next descriptor opened takes it.
        reusedFd = b.fd[0];
        b.fd[0] = -1;
        next.fd[0] = fcntl(next.fd[0], F_DUPFD_CLOEXEC, reusedFd);
        loop.Watch(next.fd[0], EPOLLIN, [&](uint32_t) { ++nextCalls; });
    }));
    const int nextOriginal = next.fd[0];
    ASSERT_TRUE(loop.Watch(b.fd[0], EPOLLIN, [&](uint32_t) { ++bCalls; }));
    // Ready in this order, reported in this order.
    a.MakeReadable();
    b.MakeReadable();
    EXPECT_EQ(loop.RunOnce(1000), 1);
    close(nextOriginal);
    ASSERT_EQ(next.fd[0], reusedFd);
    EXPECT_EQ(bCalls, 0);
    EXPECT_EQ(nextCalls, 0);
    // b's file, closed with data unread, reports nothing: the round waits.
    loop.Unwatch(a.fd[0]);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.RunOnce(200), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
    next.MakeReadable();
    EXPECT_EQ(loop.RunOnce(1000), 1);
    EXPECT_EQ(nextCalls, 1);
    EXPECT_EQ(bCalls, 0);
}
