#include "core/server_core.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "config/options.h"
#include "control/connect_watch.h"
#include "control/control_window.h"
#include "core/server_fixture.h"
#include "net/server_list.h"
#include "platform/event_loop.h"
#include "session/proxy_connection.h"

using namespace control_test;
using namespace server_test;

namespace {

// A session without sockets: it only tells when it is timed out or destroyed.
class FakeSession : public CProxyConnection {
  public:
    FakeSession(bool* destroyed = nullptr, int* timeouts = nullptr)
        : CProxyConnection(GetServerCore(), nullptr, nullptr), m_pDestroyed(destroyed), m_pTimeouts(timeouts) {}
    ~FakeSession() override {
        if (m_pDestroyed)
            *m_pDestroyed = true;
    }
    bool ProcessBlock(CConnSocket*) override { return true; }
    void OnTimeout() override {
        if (m_pTimeouts)
            ++*m_pTimeouts;
    }

  private:
    bool* m_pDestroyed;
    int* m_pTimeouts;
};

// The server core in this process (service mode: its questions and error
// texts go to the client window, which runs on its own thread here).
class ServerCoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_bServiceMode = true;
        m_setup.WriteRegistry();
        ASSERT_TRUE(m_client.Start());
    }
    void TearDown() override {
        DestroyServerCore();
        DestroyServerList();
        m_client.Stop();
    }

    bool StartCore() { return GetServerCore().Start(); }

    // Status records the client has received so far.
    std::vector<std::vector<int32_t>> Statuses() {
        std::vector<std::vector<int32_t>> out;
        for (const Call& call : m_client.Calls()) {
            if (call.code == CC_STATUS && call.hasBytes)
                out.push_back(StatusFields(call.bytes));
        }
        return out;
    }
    std::vector<int32_t> LastStatus() {
        auto all = Statuses();
        return all.empty() ? std::vector<int32_t>{} : all.back();
    }
    size_t Questions() {
        size_t n = 0;
        for (const Call& call : m_client.Calls())
            n += call.code == CC_QUESTION;
        return n;
    }
    int32_t Command(uint32_t code, int32_t value = 0, const void* data = nullptr) {
        return GetServerCore().OnCommand(code, value, data);
    }

    ServerSetup m_setup;
    Window m_client{false};
};

}  // namespace

TEST_F(ServerCoreTest, StatusRecordIsAlwaysTwentyBytesLedByTwenty) {
    m_setup.WriteProfile({"Enabled=1"}, {}, {"DefaultServer0=3", "DefaultServer1=2"});
    ASSERT_TRUE(StartCore());
    CServerCore& core = GetServerCore();
    // The defaults name no server: reset to 0 at load.
    EXPECT_EQ(LastStatus(), (std::vector<int32_t>{20, 1, 0, 0, 1}));
    core.AddConnection(std::make_unique<FakeSession>());
    core.AddConnection(std::make_unique<FakeSession>());
    for (int32_t state : {0, 1, 2}) {
        core.m_nState = state;
        std::string record = core.StatusRecord();
        ASSERT_EQ(record.size(), 20u);
        // Sessions active: 4, whatever the run state.
        EXPECT_EQ(StatusFields(record), (std::vector<int32_t>{20, 4, 0, 0, 1}));
    }
    core.Connections().CloseAll();
    EXPECT_EQ(StatusFields(core.StatusRecord())[1], 2);
}

TEST_F(ServerCoreTest, EnabledZeroStartsStoppedAndCommandTwoOpensTheListeners) {
    int port = FreePort();
    m_setup.WriteProfile({"Enabled=0"}, {ServerItem(port, 1, 3)});
    ASSERT_TRUE(StartCore());
    EXPECT_FALSE(GetServerCore().m_listeners.HasListeners());
    EXPECT_FALSE(Listening(port));
    EXPECT_EQ(LastStatus(), (std::vector<int32_t>{20, 0, 0, 0, 0}));
    EXPECT_EQ(Command(CC_START), kNoValue);
    EXPECT_TRUE(Listening(port));
    EXPECT_EQ(LastStatus(), (std::vector<int32_t>{20, 1, 0, 0, 0}));
}

TEST_F(ServerCoreTest, ProcessEndingWithTheCoreStillUpExitsCleanly) {
    // A process that ends without taking the core down (an early return, a
    // test that forgets) must not crash on its way out: the core's sessions
    // would be taken down after the loop and buffers they use are gone.
    int port = FreePort();
    m_setup.WriteProfile({"Enabled=1"}, {ServerItem(port, 1, 3)});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!StartCore())
                std::_Exit(3);
            GetServerCore().AddConnection(std::make_unique<FakeSession>());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ServerCoreTest, SetStateBetweenRunningStatesKeepsTheListeners) {
    int port = FreePort();
    m_setup.WriteProfile({"Enabled=1"}, {ServerItem(port, 1, 3)});
    ASSERT_TRUE(StartCore());
    CListenSocket* before = GetServerCore().m_listeners.FindListener(port);
    ASSERT_NE(before, nullptr);
    Command(CC_SET_STATE, 2);
    EXPECT_EQ(GetServerCore().m_listeners.FindListener(port), before);
    EXPECT_EQ(GetServerCore().m_nState, 2);
    EXPECT_EQ(LastStatus()[1], 2);
    // From stopped, a running state opens them again.
    Command(CC_STOP);
    EXPECT_FALSE(Listening(port));
    Command(CC_SET_STATE, 1);
    EXPECT_TRUE(Listening(port));
    // Unknown states change nothing.
    for (int32_t bad : {-1, 4, 99}) {
        Command(CC_SET_STATE, bad);
        EXPECT_EQ(GetServerCore().m_nState, 1) << bad;
        EXPECT_TRUE(Listening(port)) << bad;
    }
}

TEST_F(ServerCoreTest, StopQuestionDecidesTheFateOfActiveSessions) {
    struct Case {
        const char* name;
        uint32_t code;
        int32_t value;
        bool withSessions;
        int32_t answer;
        size_t questions;
        bool sessionsSurvive;
        int32_t status;
    };
    const Case cases[] = {
        {"14/0 answered no", CC_SET_STATE, 0, true, 0, 1, true, 4},
        {"14/0 answered yes", CC_SET_STATE, 0, true, 1, 1, false, 0},
        {"14/0 without sessions", CC_SET_STATE, 0, false, 1, 0, true, 0},
        {"command 1 never asks", CC_STOP, 0, true, 1, 0, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = FreePort();
        m_setup.WriteProfile({"Enabled=1"}, {ServerItem(port, 1, 3)});
        ASSERT_TRUE(StartCore());
        CServerCore& core = GetServerCore();
        bool destroyed[2] = {false, false};
        CProxyConnection* sessions[2] = {};
        if (c.withSessions) {
            for (int i = 0; i < 2; ++i)
                sessions[i] = core.AddConnection(std::make_unique<FakeSession>(&destroyed[i]));
        }
        m_client.m_nResult = c.answer;
        size_t asked = Questions();
        Command(c.code, c.value);
        EXPECT_EQ(Questions() - asked, c.questions);
        EXPECT_FALSE(Listening(port));  // listening stops whatever the answer
        EXPECT_EQ(destroyed[0] || destroyed[1], !c.sessionsSurvive);
        EXPECT_EQ(LastStatus()[1], c.status);
        if (c.withSessions && c.sessionsSurvive) {
            core.RemoveConnection(sessions[0]);
            core.RemoveConnection(sessions[1]);
            // Sent at the end of the loop round the sessions ended in.
            mavo::platform::MainLoop().RunOnce(0);
            EXPECT_EQ(LastStatus()[1], 0);  // the sessions ended: the run state shows
        }
        DestroyServerCore();
    }
    // The question is the system's own text, without a terminating zero.
    for (const Call& call : m_client.Calls()) {
        if (call.code == CC_QUESTION) {
            EXPECT_EQ(call.bytes, "Stop all active connections?");
        }
    }
}

TEST_F(ServerCoreTest, SetStateThreePostsQuitAndTheLoopEnds) {
    m_setup.WriteProfile({"Enabled=1"}, {});
    ASSERT_TRUE(StartCore());
    GetServerCore().AddConnection(std::make_unique<FakeSession>());
    m_client.m_nResult = 0;  // the answer does not matter: the process quits
    Command(CC_SET_STATE, 3);
    EXPECT_EQ(GetServerCore().m_nState, 3);
    mavo::platform::EventLoop& loop = mavo::platform::MainLoop();
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !ended; ++i)
            std::this_thread::sleep_for(10ms);
        loop.Stop();
    });
    auto start = Clock::now();
    loop.Run();
    ended = true;
    EXPECT_LT(Clock::now() - start, 1s);
    watchdog.join();
}

TEST_F(ServerCoreTest, ReloadWhileStoppedListensButKeepsTheState) {
    int port = FreePort();
    m_setup.WriteProfile({"Enabled=0"}, {ServerItem(port, 1, 3)});
    ASSERT_TRUE(StartCore());
    EXPECT_FALSE(Listening(port));
    // The client changed the profile: a second server appears.
    int second = FreePort();
    m_setup.WriteProfile({"Enabled=0"}, {ServerItem(port, 1, 3), ServerItem(second, 1, 3)});
    Command(CC_RELOAD);
    EXPECT_TRUE(Listening(port));
    EXPECT_TRUE(Listening(second));
    EXPECT_EQ(LastStatus()[1], 0);
    EXPECT_EQ(GetServerList()->GetCount(), 2u);
}

TEST_F(ServerCoreTest, OptionWords) {
    int pop = FreePort();
    m_setup.WriteProfile({"Enabled=1"},
                         {ServerItem(pop, 1, 1, "first"), ServerItem(pop, 2, 1, "second")},
                         {"DefaultPort1=" + std::to_string(pop)});
    ASSERT_TRUE(StartCore());
    CServerCore& core = GetServerCore();
    CListenSocket* listener = core.m_listeners.FindListener(pop);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->m_pEntry->m_strName, "first");
    size_t statuses = Statuses().size();

    struct Case {
        intptr_t index, value;
        int32_t old;
        const char* entry;  // the default POP3 listener's entry afterwards
    };
    const Case cases[] = {
        {1, 1, 0, "second"},  // rebinds the default POP3 listener
        {1, 5, 1, "second"},  // no such entry: the word changes, the listener keeps its entry
        {2, 0, 1, "second"},  // "Enabled": no listener is touched
        {0, 2, 0, "second"}, {3, 9, kNoValue, "second"}, {-1, 9, kNoValue, "second"},
    };
    for (const Case& c : cases) {
        ControlPair pair{c.index, c.value};
        EXPECT_EQ(Command(CC_SET_OPTION, 2, &pair), c.old) << c.index;
        EXPECT_EQ(listener->m_pEntry->m_strName, c.entry) << c.index;
    }
    EXPECT_EQ(Statuses().size(), statuses);  // command 5 sends no status
    EXPECT_EQ(core.GetOptionWord(0), 2);
    EXPECT_EQ(core.GetOptionWord(1), 5);
    EXPECT_EQ(core.GetOptionWord(2), 0);
    ControlPair ask{0, 2};
    EXPECT_EQ(Command(CC_GET_OPTION, 0, &ask), 0);  // command 6 reads the word named by lParam
    EXPECT_EQ(Command(CC_SET_OPTION, 2, nullptr), kNoValue);
    EXPECT_EQ(Command(CC_GET_OPTION, 0, nullptr), kNoValue);
    Command(CC_STATUS);
    EXPECT_EQ(LastStatus(), (std::vector<int32_t>{20, 1, 2, 5, 0}));
}

TEST_F(ServerCoreTest, CommandResultsAndStatusRecords) {
    m_setup.WriteProfile({"Enabled=1"}, {});
    ASSERT_TRUE(StartCore());
    struct Case {
        int64_t code;
        int32_t result;
        bool status;
    };
    const Case cases[] = {
        {-3, kNoValue, true},
        {-1, kNoValue, true},
        {0, kNoValue, true},
        {CC_QUIT, kNoValue, false},
        {CC_NOTHING, kNoValue, false},
        {CC_STATUS, kNoValue, true},
        {CC_GET_STATE, 1, false},
        {CC_TOGGLE_POP_CYCLE, kNoValue, true},
        {CC_ERROR_TEXT, kNoValue, false},
        {CC_TOGGLE_AUTO_SELECT, kNoValue, true},
        {CC_QUESTION, kNoValue, false},
        {1000, kNoValue, false},
    };
    for (const Case& c : cases) {
        size_t before = Statuses().size();
        EXPECT_EQ(Command(static_cast<uint32_t>(c.code)), c.result) << c.code;
        EXPECT_EQ(Statuses().size() - before, c.status ? 1u : 0u) << c.code;
    }
    EXPECT_TRUE(GetOptions().m_bPOPCycleChange);
    EXPECT_TRUE(GetOptions().m_bAutoSelect);
    Command(CC_TOGGLE_AUTO_SELECT);
    EXPECT_FALSE(GetOptions().m_bAutoSelect);
}

TEST_F(ServerCoreTest, TimeoutReachesOnlyListedSessions) {
    m_setup.WriteProfile({"Enabled=1"}, {});
    ASSERT_TRUE(StartCore());
    CServerCore& core = GetServerCore();
    int timeouts = 0;
    bool destroyed = false;
    CProxyConnection* session =
        core.AddConnection(std::make_unique<FakeSession>(&destroyed, &timeouts));
    ControlPair listed{reinterpret_cast<intptr_t>(session), 0};
    EXPECT_EQ(Command(CC_TIMEOUT, 1, &listed), kNoValue);
    EXPECT_EQ(timeouts, 1);
    ControlPair nothing{0, 0};
    ControlPair stranger{0x1234, 0};  // never dereferenced: it is not in the list
    Command(CC_TIMEOUT, 1, &nothing);
    Command(CC_TIMEOUT, 1, &stranger);
    Command(CC_TIMEOUT, 1, nullptr);
    core.RemoveConnection(session);
    EXPECT_FALSE(destroyed);          // destroyed later, from the loop
    Command(CC_TIMEOUT, 1, &listed);  // ended meanwhile
    EXPECT_EQ(timeouts, 1);
    for (int i = 0; i < 20 && !destroyed; ++i)
        mavo::platform::MainLoop().RunOnce(50);
    EXPECT_TRUE(destroyed);
}

TEST_F(ServerCoreTest, ListenFailureGoesToTheLogAndTheClient) {
    int port = FreePort();
    m_setup.WriteProfile({"Enabled=1"}, {ServerItem(port, 1, 3), ServerItem(port, 2, 3)});
    ASSERT_TRUE(StartCore());
    std::string text = "Unable to listen on port(s): " + std::to_string(port);
    std::vector<Call> calls = m_client.Calls();
    auto it = std::find_if(calls.begin(), calls.end(),
                           [](const Call& c) { return c.code == CC_ERROR_TEXT; });
    ASSERT_NE(it, calls.end());
    EXPECT_EQ(it->bytes, text);
    EXPECT_EQ(it->value, int32_t(text.size()));
    // The log says why, for a person to read.
    EXPECT_NE(m_setup.Read("events.log")
                  .find("4\t0\t0\tcannot listen on port " + std::to_string(port) +
                        ": server entry 127.0.0.1 listens there\n"),
              std::string::npos)
        << m_setup.Read("events.log");
}

TEST_F(ServerCoreTest, TeardownClosesEverything) {
    int port = FreePort();
    m_setup.WriteProfile({"Enabled=1"}, {ServerItem(port, 1, 3)});
    ASSERT_TRUE(StartCore());
    bool destroyed = false;
    GetServerCore().AddConnection(std::make_unique<FakeSession>(&destroyed));
    EXPECT_TRUE(std::filesystem::exists(m_setup.Endpoint()));
    DestroyServerCore();
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(Listening(port));
    EXPECT_FALSE(std::filesystem::exists(m_setup.Endpoint()));
    EXPECT_EQ(FindServerCore(), nullptr);
    EXPECT_EQ(FindConnectWatch(), nullptr);
    // The server list lives on.
    EXPECT_NE(GetServerList(), nullptr);
}

TEST_F(ServerCoreTest, StartStopsAtABadStore) {
    for (const char* version : {"0", "2"}) {
        m_setup.WriteRegistry(version);
        m_setup.WriteProfile({"Enabled=1"}, {});
        EXPECT_FALSE(StartCore()) << version;
        // Nothing after the store was made: no endpoint, no watcher.
        EXPECT_FALSE(std::filesystem::exists(m_setup.Endpoint()));
        EXPECT_EQ(FindConnectWatch(), nullptr);
        DestroyServerCore();
    }
}

// Status records are not looked for a client without an endpoint file; a
// client that appears later still hears the very next change.
TEST(ServerCoreStatus, ClientWindowThatAppearsLaterHearsTheNextChange) {
    g_bServiceMode = true;
    ServerSetup setup;
    setup.WriteRegistry();
    setup.WriteProfile({"Enabled=1"}, {});
    ASSERT_TRUE(GetServerCore().Start());
    CServerCore& core = GetServerCore();
    CProxyConnection* first = core.AddConnection(std::make_unique<FakeSession>());
    CProxyConnection* second = core.AddConnection(std::make_unique<FakeSession>());
    {
        Window client{false};
        ASSERT_TRUE(client.Start());
        // Each change in a round of its own: one record each, as it ends.
        core.RemoveConnection(first);  // one session left: still busy
        mavo::platform::MainLoop().RunOnce(0);
        core.RemoveConnection(second);
        mavo::platform::MainLoop().RunOnce(0);
        std::vector<Call> calls = client.WaitCalls(2);
        ASSERT_EQ(calls.size(), 2u);
        std::vector<int32_t> states;
        for (const Call& call : calls) {
            EXPECT_EQ(call.code, uint32_t(CC_STATUS));
            states.push_back(StatusFields(call.bytes)[1]);
        }
        EXPECT_EQ(states, (std::vector<int32_t>{kStatusBusy, kStateRunning}));
        // Changes within one round: a single record, of the state after them.
        CProxyConnection* third = core.AddConnection(std::make_unique<FakeSession>());
        core.RemoveConnection(third);
        mavo::platform::MainLoop().RunOnce(0);
        calls = client.WaitCalls(3);
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(StatusFields(calls[2].bytes)[1], kStateRunning);
        mavo::platform::MainLoop().RunOnce(0);
        EXPECT_EQ(client.Calls().size(), 3u);
    }
    // Gone again (its endpoint file with it): nothing is sent, nothing waits.
    auto started = std::chrono::steady_clock::now();
    core.AddConnection(std::make_unique<FakeSession>());
    mavo::platform::MainLoop().RunOnce(0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    DestroyServerCore();
    DestroyServerList();
}
