#include "session/proxy_connection.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "session/test_owner.h"

namespace plat = mavo::platform;

namespace {

using Clock = std::chrono::steady_clock;

bool RunUntil(const std::function<bool()>& done) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        plat::MainLoop().RunOnce(10);
    }
    return true;
}

// Relays every block to the other side; with `holdFirst` the first block
// from the server is kept as message text and sent only with the second,
// the way a session collects a header block over several reads.
class RelaySession : public CProxyConnection {
  public:
    explicit RelaySession(bool holdFirst = false)
        : CProxyConnection(SharedTestOwner(), nullptr, nullptr), m_bHoldFirst(holdFirst) {}
    bool ProcessBlock(CConnSocket* socket) override {
        if (m_bHoldFirst && socket == ServerSocket()) {
            AppendToMessage(Block());
            if (++m_nHeld < 2)
                return true;
            SendBlock(ClientSocket(), MessageText());
            return true;
        }
        SendBlock(GetOtherSocket(socket), Block());
        return true;
    }

  private:
    bool m_bHoldFirst;
    int m_nHeld = 0;
};

// One session between two stream pairs; the test holds the far ends.
struct Wired {
    explicit Wired(bool holdFirst = false) : session(holdFirst) {
        int client[2];
        int server[2];
        ok = socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, client) == 0 &&
             socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, server) == 0;
        if (!ok)
            return;
        session.AttachForTest(client[0], server[0]);
        clientEnd = client[1];
        serverEnd = server[1];
    }
    ~Wired() {
        close(clientEnd);
        close(serverEnd);
    }
    Wired(const Wired&) = delete;
    Wired& operator=(const Wired&) = delete;

    RelaySession session;
    bool ok = false;
    int clientEnd = -1;
    int serverEnd = -1;
};

std::string Pattern(size_t size, char seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(seed + i * 31 + i / 251);
    return text;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (done < data.size() && Clock::now() < deadline) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            plat::MainLoop().RunOnce(1);
        }
    }
    return done == data.size();
}

void ReadInto(int fd, std::string& out) {
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0)
            return;
        out.append(buffer.data(), static_cast<size_t>(n));
    }
}

// Bytes the allocator has handed out, small and mapped chunks alike.
size_t AllocatedBytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

// All sessions of a thread read into one buffer: what each relays, holds or
// queues must still be its own bytes after the others have read.
TEST(ProxyConnectionBuffer, InterleavedSessionsEachRelayTheirOwnBytes) {
    struct Case {
        const char* name;
        size_t size;
        bool holdFirst;
    };
    const Case cases[] = {
        {"short lines", 40, false},
        {"one whole read", CProxyConnection::kReadSize, false},
        {"more than a read", CProxyConnection::kReadSize + 17, false},
        {"first block held over another session's read", 300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wired a(c.holdFirst);
        Wired b;
        ASSERT_TRUE(a.ok && b.ok);
        const std::string fromServerA = Pattern(c.size, 'a');
        const std::string fromServerB = Pattern(c.size, 'b');
        const std::string fromClientA = Pattern(c.size / 2 + 1, 'c');
        const std::string fromClientB = Pattern(c.size / 2 + 1, 'd');
        std::string gotClientA, gotClientB, gotServerA, gotServerB;
        if (c.holdFirst) {
            // A's first server block is kept; B reads (into the same buffer)
            // before A's second block releases it.
            ASSERT_TRUE(WriteAll(a.serverEnd, fromServerA.substr(0, 100)));
            ASSERT_TRUE(RunUntil([&] { return a.session.MessageText().size() == 100; }));
            ASSERT_TRUE(WriteAll(b.serverEnd, fromServerB));
            ASSERT_TRUE(RunUntil([&] {
                ReadInto(b.clientEnd, gotClientB);
                return gotClientB.size() >= fromServerB.size();
            }));
            ASSERT_TRUE(WriteAll(a.serverEnd, fromServerA.substr(100)));
        } else {
            ASSERT_TRUE(WriteAll(a.serverEnd, fromServerA));
            ASSERT_TRUE(WriteAll(b.serverEnd, fromServerB));
        }
        ASSERT_TRUE(WriteAll(a.clientEnd, fromClientA));
        ASSERT_TRUE(WriteAll(b.clientEnd, fromClientB));
        ASSERT_TRUE(RunUntil([&] {
            ReadInto(a.clientEnd, gotClientA);
            ReadInto(b.clientEnd, gotClientB);
            ReadInto(a.serverEnd, gotServerA);
            ReadInto(b.serverEnd, gotServerB);
            return gotClientA.size() >= fromServerA.size() &&
                   gotClientB.size() >= fromServerB.size() &&
                   gotServerA.size() >= fromClientA.size() &&
                   gotServerB.size() >= fromClientB.size();
        }));
        EXPECT_TRUE(gotClientA == fromServerA);
        EXPECT_TRUE(gotClientB == fromServerB);
        EXPECT_TRUE(gotServerA == fromClientA);
        EXPECT_TRUE(gotServerB == fromClientB);
    }
}

// A client that stops reading must hold the server back, not fill the
// proxy's memory: what waits for it stays bounded, and once it reads again
// every byte arrives in order.
TEST(ProxyConnectionBuffer, StalledReaderHoldsTheSenderBackWithinABound) {
    Wired w;
    ASSERT_TRUE(w.ok);
    const std::string data = Pattern(8 * 1024 * 1024, 's');
    const size_t bound = CProxyConnection::kMaxQueued + CProxyConnection::kBlockSize;
    size_t written = 0;
    size_t mostQueued = 0;
    int roundsRefused = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The server writes until it has been refused for a while: the session
    // has stopped reading it.
    while (written < data.size() && roundsRefused < 50 && Clock::now() < deadline) {
        const ssize_t n =
            write(w.serverEnd, data.data() + written,
                  std::min<size_t>(CProxyConnection::kReadSize, data.size() - written));
        if (n > 0) {
            written += static_cast<size_t>(n);
            roundsRefused = 0;
        } else {
            ++roundsRefused;
        }
        plat::MainLoop().RunOnce(1);
        mostQueued = std::max(mostQueued, w.session.ClientSocket()->QueuedBytes());
    }
    ASSERT_LT(written, data.size()) << "the session never stopped reading";
    EXPECT_GT(mostQueued, 0u) << "the reader never fell behind the kernel's buffers";
    EXPECT_LE(mostQueued, bound);
    std::string got;
    ASSERT_TRUE(RunUntil([&] {
        if (written < data.size()) {
            const ssize_t n = write(w.serverEnd, data.data() + written, data.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
        }
        ReadInto(w.clientEnd, got);
        return got.size() >= data.size();
    }));
    EXPECT_TRUE(got == data);
}

// Idle sessions must not cost a receive buffer each: a thousand of them
// would hold 256 MB.
TEST(ProxyConnectionBuffer, IdleSessionsHoldNoReceiveBufferOfTheirOwn) {
    // The allocator must report what it hands out (not so under sanitizers).
    const size_t probeBefore = AllocatedBytes();
    auto probe = std::make_unique<char[]>(CProxyConnection::kReadSize);
    if (AllocatedBytes() < probeBefore + CProxyConnection::kReadSize)
        GTEST_SKIP() << "allocator does not report its use here";
    probe.reset();

    constexpr size_t kSessions = 64;
    std::vector<std::unique_ptr<RelaySession>> sessions;
    sessions.reserve(kSessions);
    const size_t before = AllocatedBytes();
    for (size_t i = 0; i < kSessions; ++i)
        sessions.push_back(std::make_unique<RelaySession>());
    const size_t perSession = (AllocatedBytes() - before) / kSessions;
    EXPECT_LT(perSession, CProxyConnection::kReadSize / 32) << perSession << " bytes each";
}
