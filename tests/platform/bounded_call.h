// Runs a call that must not wait on a FIFO, with a bound: when it is still
// running at the limit, whatever holds it is let go and the test ends anyway.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

// A reader stuck in the open of a FIFO goes on once a writer comes; one stuck
// in its read goes on once every writer has left. This writer comes and leaves.
inline void ReleaseFifoReaders(const std::string& fifo) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
}

// True when `work` ended within `limit`. Otherwise `release` runs until it
// does, and the answer is false.
template <typename Work, typename Release>
bool EndsWithin(std::chrono::milliseconds limit, Work work, Release release) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool inTime = done;
    while (!done) {
        release();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    worker.join();
    return inTime;
}
