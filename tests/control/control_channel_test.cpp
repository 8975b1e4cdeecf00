/*
 * Tests CControlChannel, the Unix socket link between a server window and client windows, with
 * endpoints in a per-test runtime folder. SendToPeer sends a command and waits for the reply,
 * while PostToPeer queues one. SendRecord carries bytes, and the receiving window's callback sees
 * the code, the value, the wParam and lParam pair, and the bytes, as collected by the Window
 * helper. Several tests write raw frames or bind endpoints by hand. They check how the channel
 * handles garbage, crowds of idle connections, peers that never answer, client windows of other
 * processes, and endpoint files left by dead processes.
 */
#include "control/control_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "control/control_window.h"
#include "control/runtime_folder.h"
#include "platform/event_loop.h"

using namespace std::chrono_literals;

using namespace control_test;

namespace {

int RawConnect(const std::string& path) {
    // The address is zero-initialised, so the copied path ends with a NUL, and the full struct
    // size is passed as its length. The function returns -1 when nobody accepts the connection.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void RawSend(int fd, std::string_view bytes) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The assertion requires the whole
    // payload to go out in one send.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

}  // namespace

TEST(ControlChannel, CommandsReachTheCallbackAsTheirTableSays) {
    RuntimeFolder folder;
    Window server(true);
    ASSERT_TRUE(server.Start());
    mavo::platform::EventLoop loop;
    CControlChannel client(false, nullptr, loop);

    struct Case {
        uint32_t code;
        uintptr_t wParam;
        intptr_t lParam;
        bool called;
        int32_t value;
        bool pair;
        LResult reply;
    };
    // For each code, the table gives: whether the server callback runs, the value it sees, whether
    // wParam and lParam reach it as a pair, and what SendToPeer returns. For example, CC_SET_STATE
    // with wParam 2 arrives as value 2 with no pair. CC_GET_OPTION and CC_GET_STATE answer -2
    // without a call. CC_ERROR_TEXT, CC_QUESTION, 0 and 222 are dropped with reply 0.
    const Case cases[] = {
        {CC_STOP, 0, 0, true, 0, false, 0},
        {CC_START, 9, 9, true, 0, false, 0},
        {CC_RELOAD, 0, 0, true, 0, false, 0},
        {CC_SET_OPTION, 1, 3, true, 2, true, 0},
        {CC_GET_OPTION, 1, 1, false, 0, false, -2},
        {CC_NOTHING, 0, 0, true, 0, false, 0},
        {CC_STATUS, 0, 0, true, 0, false, 0},
        {CC_GET_STATE, 0, 0, false, 0, false, -2},
        {CC_TOGGLE_POP_CYCLE, 0, 0, true, 0, false, 0},
        {CC_TIMEOUT, 0x1234, 0, true, 1, true, 0},
        {CC_ERROR_TEXT, 0, 0, false, 0, false, 0},
        {CC_TOGGLE_AUTO_SELECT, 0, 0, true, 0, false, 0},
        {CC_SET_STATE, 2, 0, true, 2, false, 0},
        {CC_QUESTION, 0, 0, false, 0, false, 0},  // beyond the command range
        {0, 0, 0, false, 0, false, 0},
        {222, 0, 0, false, 0, false, 0},
    };
    // This counts the calls expected so far. A call that should not have happened shows up as a
    // size mismatch on the next check.
    size_t expected = 0;
    for (const Case& c : cases) {
        // The callback's own result (77) never reaches the sender of a command.
        EXPECT_EQ(client.SendToPeer(c.code, c.wParam, c.lParam), c.reply) << c.code;
        if (c.called)
            ++expected;
        std::vector<Call> calls = server.Calls();
        ASSERT_EQ(calls.size(), expected) << c.code;
        if (!c.called)
            continue;
        const Call& call = calls.back();
        EXPECT_EQ(call.code, c.code);
        EXPECT_EQ(call.value, c.value) << c.code;
        EXPECT_EQ(call.hasPair, c.pair) << c.code;
        if (c.pair) {
            EXPECT_EQ(call.wParam, intptr_t(c.wParam)) << c.code;
            EXPECT_EQ(call.lParam, c.lParam) << c.code;
        }
    }
}

// The callback result of 42 comes back from SendRecord for the three record codes the window
// takes. Code 9 gets 0 and never reaches the callback.
TEST(ControlChannel, RecordsPassTheirBytesAndTheAnswerBack) {
    RuntimeFolder folder;
    Window server(true);
    ASSERT_TRUE(server.Start());
    server.m_nResult = 42;
    mavo::platform::EventLoop loop;
    CControlChannel client(false, nullptr, loop);

    const std::string text = "Unable to listen on port(s): 25, 110";
    EXPECT_EQ(client.SendRecord(CC_STATUS, 3, "abc"), 42);
    EXPECT_EQ(client.SendRecord(CC_ERROR_TEXT, uint32_t(text.size()), text.data()), 42);
    // A record with no bytes and length 0 is accepted and arrives with value 0.
    EXPECT_EQ(client.SendRecord(CC_QUESTION, 0, nullptr), 42);
    EXPECT_EQ(client.SendRecord(9, 4, "zzzz"), 0);  // not a record the window takes
    std::vector<Call> calls = server.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].bytes, "abc");
    EXPECT_EQ(calls[1].code, uint32_t(CC_ERROR_TEXT));
    EXPECT_EQ(calls[1].value, int32_t(text.size()));
    EXPECT_EQ(calls[1].bytes, text);
    EXPECT_EQ(calls[2].value, 0);
}

TEST(ControlChannel, ClientAnswersARecordWhileWaitingForItsOwnCommand) {
    // The server answers a status request with a status record sent to the
    // client before it replies: the waiting client must take it.
    RuntimeFolder folder;
    Window server(true);
    ASSERT_TRUE(server.Start());
    const std::string status("\x14\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0", 20);
    LResult recordAnswer = -1;
    // The callback runs on the server's window thread. While the client's command is still waiting
    // for its reply, the server sends the client a record and keeps that record's answer.
    server.m_onCall = [&](uint32_t code) {
        if (code == CC_STATUS)
            recordAnswer = server.Channel().SendRecord(CC_STATUS, 20, status.data());
    };
    Window client(false);
    // Create without Start gives the client no window thread. Only the test thread, inside
    // SendToPeer, can serve the record.
    ASSERT_TRUE(client.Channel().Create());  // its window thread is busy sending
    client.m_nResult = 5;

    auto start = Clock::now();
    EXPECT_EQ(client.Channel().SendToPeer(CC_STATUS, 0, 0), 0);
    EXPECT_LT(Clock::now() - start, 1s);
    // 5 is the client's m_nResult, returned from the client's callback through the nested
    // exchange.
    EXPECT_EQ(recordAnswer, 5);
    std::vector<Call> got = client.Calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, status);
    EXPECT_EQ(client.m_callbackThread, std::this_thread::get_id());
}

TEST(ControlChannel, QuitEndsTheWindowLoopWithoutTheCallback) {
    RuntimeFolder folder;
    Window server(true);
    ASSERT_TRUE(server.Start());
    mavo::platform::EventLoop loop;
    CControlChannel client(false, nullptr, loop);
    // CC_QUIT is answered -2, and the server's loop ends within a second without a callback.
    EXPECT_EQ(client.SendToPeer(CC_QUIT, 0, 0), -2);
    EXPECT_TRUE(server.WaitEnded(1s));
    EXPECT_TRUE(server.Calls().empty());
}

TEST(ControlChannel, PostsAreQueuedAndDeliveredInOrder) {
    RuntimeFolder folder;
    Window server(true);
    ASSERT_TRUE(server.Start());
    mavo::platform::EventLoop loop;
    CControlChannel client(false, nullptr, loop);
    // A successful post returns nonzero, and each post reaches the callback in the order it was
    // queued.
    EXPECT_NE(client.PostToPeer(CC_START, 0, 0), 0);
    EXPECT_NE(client.PostToPeer(CC_SET_STATE, 1, 0), 0);
    EXPECT_NE(client.PostToPeer(CC_STOP, 0, 0), 0);
    std::vector<Call> calls = server.WaitCalls(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].code, uint32_t(CC_START));
    EXPECT_EQ(calls[1].code, uint32_t(CC_SET_STATE));
    EXPECT_EQ(calls[2].code, uint32_t(CC_STOP));
}

TEST(ControlChannel, OtherThreadsPostToTheOwnWindow) {
    RuntimeFolder folder;
    Window server(true);
    ASSERT_TRUE(server.Start());
    // The posting thread has no channel of its own. The post lands on this process's server
    // window.
    std::thread poster([] { EXPECT_TRUE(PostToCurrentChannel(CC_TIMEOUT, 0xBEEF, 0)); });
    poster.join();
    std::vector<Call> calls = server.WaitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, uint32_t(CC_TIMEOUT));
    EXPECT_EQ(calls[0].wParam, 0xBEEF);
    // The callback runs on the window's thread, not on the test thread.
    EXPECT_NE(server.m_callbackThread, std::this_thread::get_id());
}

TEST(ControlChannel, WithoutAPeer) {
    RuntimeFolder folder;
    mavo::platform::EventLoop loop;
    CControlChannel server(true, nullptr, loop);
    EXPECT_FALSE(server.IsPeerPresent());
    // With nobody at the other end, sends and posts give -1, while a record gives 0. PostToSelf
    // also gives 0 before Create.
    EXPECT_EQ(server.SendToPeer(CC_STATUS, 0, 0), -1);
    EXPECT_EQ(server.PostToPeer(CC_STATUS, 0, 0), -1);
    EXPECT_EQ(server.SendRecord(CC_QUESTION, 3, "yes"), 0);  // a question nobody answers is a no
    // Posting to an own window that does not exist yet fails.
    EXPECT_EQ(server.PostToSelf(CC_STOP, 0, 0), 0);
}

TEST(ControlChannel, EndpointLifecycle) {
    RuntimeFolder folder;
    std::string path = folder.File(std::string(kServerWindowClass));
    // A file left by a crashed server does not stop the next one.
    {
        // A socket is bound and then closed, so the file stays with no listener, as a crashed
        // server would leave it.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    mavo::platform::EventLoop loop;
    auto first = std::make_unique<CControlChannel>(true, nullptr, loop);
    // Create must succeed over that stale file. The runtime folder is then expected to be readable
    // by its owner only.
    ASSERT_TRUE(first->Create());
    struct stat st {};
    ASSERT_EQ(stat(folder.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    {
        // A second server while the first runs fails and leaves the first's endpoint.
        CControlChannel second(true, nullptr, loop);
        EXPECT_FALSE(second.Create());
    }
    CControlChannel client(false, nullptr, loop);
    EXPECT_TRUE(client.IsPeerPresent());
    first.reset();
    // Destroying the server removes its endpoint file, and the client then finds no peer.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(client.IsPeerPresent());
}

TEST(ControlChannel, HostileClientsDoNotDisturbOthers) {
    RuntimeFolder folder;
    Window server(true);
    ASSERT_TRUE(server.Start());
    std::string path = folder.File(std::string(kServerWindowClass));

    // This is a valid CC_STATUS send frame. It is the base for the mangled copies below.
    ControlFrame good{FrameKind::kSend, kWmUser + CC_STATUS, 0, 0, {}};
    std::string frame = EncodeFrame(good).value();
    std::string absurd = frame;
    absurd[4] = 3;                              // a record ...
    absurd.replace(12, 4, "\xFF\xFF\xFF\x7F");  // ... of 2 GB
    std::string pointer = frame;  // WM_COPYDATA as a plain send, lParam "pointing" anywhere
    pointer.replace(8, 4, std::string("\x4A\0\0\0", 4));
    pointer.replace(24, 8, "\x10\x32\x54\x76\x98\xBA\xDC\xFE");

    std::vector<int> fds;
    const std::string payloads[] = {
        "\x00\xFF garbage garbage garbage garbage garbage garbage",
        frame.substr(0, 20),  // truncated, kept open
        absurd,
        "",  // nothing at all
        pointer,
    };
    // Each payload goes on its own connection, and every connection is kept open, so none of them
    // is released before the well-behaved client's commands.
    for (const std::string& payload : payloads) {
        int fd = RawConnect(path);
        ASSERT_GE(fd, 0);
        if (!payload.empty())
            RawSend(fd, payload);
        fds.push_back(fd);
    }
    // More idle connections than the window serves at once.
    for (size_t i = 0; i < CControlChannel::kMaxClients + 4; ++i) {
        int fd = RawConnect(path);
        if (fd >= 0)
            fds.push_back(fd);
    }

    mavo::platform::EventLoop loop;
    CControlChannel client(false, nullptr, loop);
    auto start = Clock::now();
    // Both commands are answered within a second. So neither the broken connections nor the
    // surplus idle ones hold up a well-formed client.
    EXPECT_EQ(client.SendToPeer(CC_STATUS, 0, 0), 0);
    EXPECT_EQ(client.SendToPeer(CC_START, 0, 0), 0);
    EXPECT_LT(Clock::now() - start, 1s);
    std::vector<Call> calls = server.Calls();
    ASSERT_EQ(calls.size(), 2u);  // nothing of the hostile bytes reached the callback
    EXPECT_EQ(calls[0].code, uint32_t(CC_STATUS));
    EXPECT_EQ(calls[1].code, uint32_t(CC_START));
    for (int fd : fds)
        close(fd);
    // After the hostile connections close, the server still answers.
    EXPECT_EQ(client.SendToPeer(CC_STOP, 0, 0), 0);
}

TEST(ControlChannel, SilentPeerCostsOnlyTheReplyTimeout) {
    RuntimeFolder folder;
    // Something listens on the client's endpoint but never answers.
    std::string path = folder.File(std::string(kClientWindowClass));
    // This socket listens with a backlog of 4, so a connect succeeds, but nothing ever accepts or
    // replies.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 4), 0);

    mavo::platform::EventLoop loop;
    // The server channel is never created. SendRecord still finds client endpoints in the folder
    // and tries them.
    CControlChannel server(true, nullptr, loop);
    auto start = Clock::now();
    EXPECT_EQ(server.SendRecord(CC_STATUS, 4, "abcd"), 0);
    auto took = Clock::now() - start;
    // The wait must last close to kReplyTimeoutMs, with 100 ms allowed early and 1000 ms late, and
    // the record then counts as 0.
    EXPECT_GE(took, std::chrono::milliseconds(CControlChannel::kReplyTimeoutMs - 100));
    EXPECT_LT(took, std::chrono::milliseconds(CControlChannel::kReplyTimeoutMs + 1000));
    close(fd);
}

namespace {

// A client window of another process, as the server sees it: an endpoint
// named for process 1 (always alive) that counts the records it gets and
// answers each with `answer`.
class OtherProcessWindow {
  public:
    OtherProcessWindow(const RuntimeFolder& folder, int32_t answer) : m_nAnswer(answer) {
        // The endpoint is named as a client window followed by a process id and a number. Here
        // that id is 1.
        std::string path = folder.File(std::string(kClientWindowClass) + ".1.1");
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  listen(m_fd, 8) == 0;
        // The serving thread starts whether or not bind and listen succeeded. Tests check Bound
        // before relying on it.
        m_thread = std::thread([this] { Serve(); });
    }
    ~OtherProcessWindow() {
        // Serve checks m_stop at least every 20 ms while idle. An open connection can hold it for
        // up to a second per read.
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    bool Bound() const { return m_bound; }
    std::vector<uint32_t> Codes() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_codes;
    }

  private:
    // Serve accepts one connection at a time and feeds bytes to a decoder until a frame completes,
    // the peer closes, or a second passes in silence. A record is logged and answered with a reply
    // carrying m_nAnswer, and every connection is closed after one frame.
    void Serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int conn = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            ControlFrameDecoder decoder;
            ControlFrame frame;
            char buffer[512];
            while (decoder.Next(frame) == ControlFrameDecoder::Result::kNeedMore) {
                pollfd c{conn, POLLIN, 0};
                ssize_t n = poll(&c, 1, 1000) > 0 ? recv(conn, buffer, sizeof buffer, 0) : 0;
                if (n <= 0)
                    break;
                decoder.Feed(std::string_view(buffer, size_t(n)));
            }
            if (frame.kind == FrameKind::kRecord) {
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    // For a record, the code is taken from the frame's lParam.
                    m_codes.push_back(uint32_t(frame.lParam));
                }
                // The reply echoes the frame's message field and puts the answer in lParam.
                ControlFrame reply{FrameKind::kReply, frame.message, 0, m_nAnswer, {}};
                std::string bytes = EncodeFrame(reply).value();
                send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
            close(conn);
        }
    }

    int m_fd = -1;
    bool m_bound = false;
    int32_t m_nAnswer;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<uint32_t> m_codes;
};

size_t CountCode(const std::vector<Call>& calls, uint32_t code) {
    size_t n = 0;
    for (const Call& call : calls)
        n += call.code == code ? 1 : 0;
    return n;
}

}  // namespace

// Several clients at once (a watcher, the page, one-off commands): each has
// a window of its own, and each gets the records meant for it.
TEST(ControlChannel, EveryClientWindowGetsTheRecordsMeantForIt) {
    // The two windows of this process and `other` all count as client windows, and the server must
    // see at least one.
    RuntimeFolder folder;
    Window server(true);
    ASSERT_TRUE(server.Start());
    Window client(false);
    ASSERT_TRUE(client.Start());
    client.m_nResult = 5;
    OtherProcessWindow other(folder, 9);
    ASSERT_TRUE(other.Bound());
    Window second(false);
    ASSERT_TRUE(second.Start()) << "a second client of one process makes a window too";
    // Two client windows in one process get different endpoint names, so neither one replaces the
    // other.
    EXPECT_NE(second.Channel().OwnEndpointName(), client.Channel().OwnEndpointName());
    EXPECT_TRUE(server.Channel().HasClientWindow());

    // Records the server sends on its own (a session came or went) reach everyone.
    const std::string status("\x14\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0", 20);
    CControlChannel& channel = server.Channel();
    std::atomic<LResult> question{-1};
    // Commands from asker make the server react inside its callback. CC_START and CC_STATUS make
    // it send a status record, and CC_SET_STATE makes it ask a question whose answer is stored
    // atomically for the test thread.
    server.m_onCall = [&](uint32_t code) {
        if (code == CC_STATUS || code == CC_START)
            channel.SendRecord(CC_STATUS, 20, status.data());
        if (code == CC_SET_STATE)
            question = channel.SendRecord(CC_QUESTION, 4, "Stop");
    };
    mavo::platform::EventLoop loop;
    // A command that changes something: its status goes to every client window.
    CControlChannel asker(false, nullptr, loop);
    // asker gets an endpoint of its own, so it is a client window of this process as well.
    ASSERT_TRUE(asker.Create());
    EXPECT_EQ(asker.SendToPeer(CC_START, 0, 0), 0);
    // A broadcast status reaches each client window once, including the one in the other process.
    EXPECT_EQ(CountCode(client.WaitCalls(1), CC_STATUS), 1u);
    EXPECT_EQ(CountCode(second.WaitCalls(1), CC_STATUS), 1u);
    EXPECT_EQ(other.Codes(), std::vector<uint32_t>{CC_STATUS});

    // A status request is answered to the asking process only: `client` and
    // `second` live in this process, `other` does not.
    EXPECT_EQ(asker.SendToPeer(CC_STATUS, 0, 0), 0);
    // client now has two statuses, and `other` still has only the first.
    EXPECT_EQ(CountCode(client.WaitCalls(2), CC_STATUS), 2u);
    EXPECT_EQ(other.Codes(), std::vector<uint32_t>{CC_STATUS}) << "another process asked nothing";

    // The stop question goes to the window of the process whose command
    // raised it, and its answer counts.
    EXPECT_EQ(asker.SendToPeer(CC_SET_STATE, 0, 0), 0);
    // The answer equals client's m_nResult of 5. Only one of this process's two windows saw the
    // question.
    EXPECT_EQ(question.load(), 5);
    EXPECT_EQ(other.Codes(), std::vector<uint32_t>{CC_STATUS});
    EXPECT_EQ(CountCode(client.Calls(), CC_QUESTION) + CountCode(second.Calls(), CC_QUESTION), 1u);
}

TEST(ControlChannel, AQuestionNobodyAskedForGoesToTheFirstClientWindow) {
    RuntimeFolder folder;
    Window server(true);
    ASSERT_TRUE(server.Start());
    Window client(false);
    ASSERT_TRUE(client.Start());
    client.m_nResult = 5;
    OtherProcessWindow other(folder, 9);  // "MavoClntCntlWnd.1.1" sorts first
    ASSERT_TRUE(other.Bound());
    // Sent as a posted command would make it: no sender to route by.
    EXPECT_EQ(server.Channel().SendRecord(CC_QUESTION, 4, "Stop"), 9);
    EXPECT_EQ(other.Codes(), std::vector<uint32_t>{CC_QUESTION});
    EXPECT_EQ(CountCode(client.Calls(), CC_QUESTION), 0u);
}

TEST(ControlChannel, AClientWindowLeftByADeadProcessIsRemoved) {
    RuntimeFolder folder;
    // The child exits at once, and waitpid reaps it, so its process id belongs to no live process
    // when the endpoint is checked.
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string name = std::string(kClientWindowClass) + "." + std::to_string(dead) + ".1";
    const std::string path = folder.File(name);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);  // the file stays, nobody listens

    mavo::platform::EventLoop loop;
    CControlChannel server(true, nullptr, loop);
    // EndpointMaker reads the process id back out of the endpoint name.
    EXPECT_EQ(mavo::platform::EndpointMaker(name), dead);
    EXPECT_TRUE(server.HasClientWindow());
    auto start = Clock::now();
    // The dead window is skipped quickly instead of costing the reply timeout, and its file is
    // deleted, so the server no longer counts any client window.
    EXPECT_EQ(server.SendRecord(CC_STATUS, 4, "abcd"), 0);
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(server.HasClientWindow());
}
