// What the tests of the socket family share: a bounded run of the main loop,
// an owner that records what its socket tells it, and a connection socket on
// one end of a stream pair whose other end the test holds.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/conn_socket.h"
#include "platform/event_loop.h"

// Runs the main loop until `done` holds or two seconds pass.
inline bool RunUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        mavo::platform::MainLoop().RunOnce(10);
    }
    return true;
}

// Records what a socket tells its owner; may destroy the socket on close.
class RecordingOwner : public CConnSocketOwner {
  public:
    bool OnSocketClose(CConnSocket* socket, int32_t) override {
        ++closes;
        if (destroyOnClose && socket == held.get())
            held.reset();
        return true;
    }
    bool OnSocketReceive(CConnSocket* socket, int32_t) override {
        ++receives;
        char buffer[65536];
        long n = socket->Receive(buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
        return true;
    }
    bool OnServerConnect(int32_t error) override {
        connectError = error;
        ++connects;
        return true;
    }
    void OnSocketDrained(CConnSocket*) override { ++drains; }

    std::unique_ptr<CConnSocket> held;
    bool destroyOnClose = false;
    int closes = 0;
    int receives = 0;
    int connects = 0;
    int drains = 0;
    int32_t connectError = -1;
    std::string received;
};

// A socket of the family on one end of a stream pair; the test holds the other.
class ConnSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        owner.held = std::make_unique<CConnSocket>(&owner);
        ASSERT_TRUE(owner.held->Adopt(fds[0]));
        peer = fds[1];
    }
    void TearDown() override {
        owner.held.reset();
        if (peer >= 0)
            close(peer);
    }
    // Reads what is there on the test's end, without waiting.
    std::string Drain() {
        std::string out;
        char buffer[65536];
        for (;;) {
            ssize_t n = read(peer, buffer, sizeof buffer);
            if (n <= 0)
                return out;
            out.append(buffer, static_cast<size_t>(n));
        }
    }

    RecordingOwner owner;
    int peer = -1;
};
