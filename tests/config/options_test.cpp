/*
 * Tests the global options object: how it loads and saves between the profile's [Common] section
 * and the schema section [default], and how its statistics counters survive several writers.
 * Direct counter updates are bracketed by LockStatistics and UnlockStatistics. Locking rereads the
 * stored counters, the caller adds to the fields of m_stats, and unlocking writes the sums back,
 * so a value another program stored in between is kept. AddStatistics instead batches increments
 * and writes them from a timer run by the main event loop, and DestroyOptions writes whatever is
 * still pending. The last test forks processes to check that concurrent counting and key edits all
 * survive.
 */
#include "config/options.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "config/settings_fixture.h"
#include "platform/event_loop.h"

namespace {

using OptionsTest = SettingsTest;

TEST_F(OptionsTest, MissingKeysKeepTheCurrentValue) {
    UseProfile();
    COptions& options = GetOptions();
    // Loading assigns only the keys that are present, so the empty [default] on the second load
    // leaves the 995 from the first.
    WriteProfile("[default]\nDefaultPort1=995\n");
    ASSERT_TRUE(LoadOptions());
    EXPECT_EQ(options.m_nDefaultPort[1], 995);
    WriteProfile("[default]\n");
    ASSERT_TRUE(LoadOptions());
    EXPECT_EQ(options.m_nDefaultPort[1], 995);  // a reload keeps it

    // Only destroying the object brings back the constructor defaults that the next expectations
    // check.
    DestroyOptions();
    ASSERT_TRUE(LoadOptions());
    EXPECT_EQ(GetOptions().m_nDefaultPort[1], 110);  // a fresh object has the default
    EXPECT_TRUE(GetOptions().m_bLocalConnOnly);
    EXPECT_FALSE(GetOptions().m_bAllowOtherUsers);
    EXPECT_EQ(GetOptions().m_bAutoStart, COptions::kDefaultAutoStart);
    EXPECT_EQ(GetOptions().m_nListOptions, 6321);
}

TEST_F(OptionsTest, EveryOptionRoundTripsToItsSection) {
    UseProfile();
    COptions& options = GetOptions();
    options.m_nListOptions = 7;
    options.m_nStopMode = 8;
    options.m_nStartMode = 9;
    options.m_bAlwaysOnTop = true;
    options.m_bAutoSelect = true;
    options.m_bLocalConnOnly = false;
    options.m_bAllowOtherUsers = true;
    options.m_bAutoStart = !COptions::kDefaultAutoStart;
    options.m_bUseService = true;
    options.m_bPOPCycleChange = true;
    options.m_nDefaultPort[0] = 2525;
    options.m_nDefaultPort[1] = 1110;
    // A zero and a negative time-out are both read back unchanged below.
    options.m_nConnectTimeout = 0;
    options.m_nMessageTimeout = -1;
    options.m_nDefaultServer[0] = 3;
    options.m_nDefaultServer[1] = 4;
    options.m_nEnabled = 2;
    // Enabled and the global flags go to [Common], while ports and POP cycling go to [default];
    // each key is written to one section only, as the missing [Common] DefaultPort0 shows.
    ASSERT_TRUE(SaveOptions());
    EXPECT_EQ(Stored("Common", "Enabled"), "2");
    EXPECT_EQ(Stored("Common", "AlwaysOnTop"), "1");
    EXPECT_EQ(Stored("Common", "AllowOtherUsers"), "1");
    EXPECT_EQ(Stored("default", "DefaultPort0"), "2525");
    EXPECT_EQ(Stored("default", "POPCycleChange"), "1");
    EXPECT_EQ(Stored("Common", "DefaultPort0"), std::nullopt);

    // Destroying the object before loading makes every value below come from the file, not from
    // the object that saved it.
    DestroyOptions();
    ASSERT_TRUE(LoadOptions());
    const COptions& read = GetOptions();
    EXPECT_EQ(read.m_nListOptions, 7);
    EXPECT_EQ(read.m_nStopMode, 8);
    EXPECT_EQ(read.m_nStartMode, 9);
    EXPECT_TRUE(read.m_bAlwaysOnTop);
    EXPECT_TRUE(read.m_bAutoSelect);
    EXPECT_FALSE(read.m_bLocalConnOnly);
    EXPECT_TRUE(read.m_bAllowOtherUsers);
    EXPECT_EQ(read.m_bAutoStart, !COptions::kDefaultAutoStart);
    EXPECT_TRUE(read.m_bUseService);
    EXPECT_TRUE(read.m_bPOPCycleChange);
    EXPECT_EQ(read.m_nDefaultPort[0], 2525);
    EXPECT_EQ(read.m_nDefaultPort[1], 1110);
    EXPECT_EQ(read.m_nConnectTimeout, 0);
    EXPECT_EQ(read.m_nMessageTimeout, -1);
    EXPECT_EQ(read.m_nDefaultServer[0], 3);
    EXPECT_EQ(read.m_nDefaultServer[1], 4);
    EXPECT_EQ(read.m_nEnabled, 2);
}

TEST_F(OptionsTest, QuittingIsStoredAsStopped) {
    UseProfile();
    // The state 3 is not kept by a save: it is written as 0.
    GetOptions().m_nEnabled = 3;
    ASSERT_TRUE(SaveOptions());
    EXPECT_EQ(Stored("Common", "Enabled"), "0");
}

TEST_F(OptionsTest, SaveReportsAFailedWrite) {
    // A registry with a StoreVersion but no ProfilePath leaves the options nowhere to write, and
    // SaveOptions must report that as false.
    ASSERT_TRUE(mavo::platform::SaveValue("", "StoreVersion", "1"));
    EXPECT_FALSE(SaveOptions());  // no profile path
}

TEST_F(OptionsTest, CountersAreReadBeforeAndWrittenAfterEveryUpdate) {
    UseProfile();
    COptions& options = GetOptions();
    // BytesIn starts negative and MessagesIn starts at 2^32, so the sums 5 and 4294967297 show
    // that locking reads the file and that the counters hold 64 bits.
    WriteProfile("[Common]\nBytesIn=-5\nMessagesIn=4294967296\n");
    LockStatistics(true);
    // A 32-bit increment is widened to 64 bits: -5 + 10 gives the stored 5.
    options.m_stats.m_nBytesIn += static_cast<int64_t>(int32_t{10});
    options.m_stats.m_nMessagesIn += 1;
    ASSERT_TRUE(UnlockStatistics());
    EXPECT_EQ(Stored("Common", "BytesIn"), "5");
    EXPECT_EQ(Stored("Common", "MessagesIn"), "4294967297");
    // Unlocking writes every counter, also the ones left unchanged, so ConnectionsCount appears as
    // 0.
    EXPECT_EQ(Stored("Common", "ConnectionsCount"), "0");

    // The other program resets a counter between two updates.
    ASSERT_TRUE(mavo::platform::WriteProfileString(m_profile, "Common", "BytesIn", "0"));
    // Locking again rereads BytesIn as the 0 written from outside, so -3 is added to that and not
    // to the 5 held in memory; MessagesIn keeps its stored value.
    LockStatistics(true);
    options.m_stats.m_nBytesIn += static_cast<int64_t>(int32_t{-3});
    ASSERT_TRUE(UnlockStatistics());
    EXPECT_EQ(Stored("Common", "BytesIn"), "-3");
    EXPECT_EQ(Stored("Common", "MessagesIn"), "4294967297");
}

TEST_F(OptionsTest, ServerIncrementsAreWrittenAtMostOnceASecondAndNeverLost) {
    UseProfile();
    COptions& options = GetOptions();
    CStatistics one;
    one.m_nMessagesIn = 1;
    one.m_nBytesIn = 100;

    // After a quiet second the first increment is written at once.
    options.AddStatistics(one);
    // The first increment after a quiet second is stored before the call returns, without running
    // the event loop.
    EXPECT_EQ(Stored("Common", "MessagesIn"), "1");

    // A burst right after waits for the timer; meanwhile another program resets
    // a counter, and the burst is added to what it stored.
    for (int i = 0; i < 50; ++i)
        options.AddStatistics(one);
    EXPECT_EQ(Stored("Common", "MessagesIn"), "1");
    ASSERT_TRUE(mavo::platform::WriteProfileString(m_profile, "Common", "BytesIn", "0"));
    const auto started = std::chrono::steady_clock::now();
    // Runs the event loop in 100 ms steps until the timer writes, giving up after 3 seconds so
    // that a timer that never fires fails the test instead of hanging it.
    while (Stored("Common", "MessagesIn") == "1" &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(3)) {
        mavo::platform::MainLoop().RunOnce(100);
    }
    // The timed write must come within 1.5 seconds of the burst.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_EQ(Stored("Common", "MessagesIn"), "51");
    // MessagesIn adds the 50 held increments to the stored 1, giving 51; BytesIn was reset to 0,
    // so it holds only 50 × 100 = 5000.
    EXPECT_EQ(Stored("Common", "BytesIn"), "5000");

    // Whatever is pending at shutdown is written then.
    options.AddStatistics(one);
    EXPECT_EQ(Stored("Common", "MessagesIn"), "51");
    DestroyOptions();
    // Destroying the options writes the one pending increment: 51 + 1 = 52.
    EXPECT_EQ(Stored("Common", "MessagesIn"), "52");
}

TEST_F(OptionsTest, LockIsReentrantAndUnlockNeedsAHolder) {
    UseProfile();
    EXPECT_FALSE(UnlockStatistics());
    EXPECT_EQ(Stored("Common", "MessagesIn"), std::nullopt);  // nothing written

    // One thread locks twice and needs two unlocks; a third unlock fails, and once both unlocks
    // are done CutData is stored.
    LockStatistics(true);
    LockStatistics(false);
    GetOptions().m_stats.m_nCutData = 7;
    EXPECT_TRUE(UnlockStatistics());
    EXPECT_TRUE(UnlockStatistics());
    EXPECT_FALSE(UnlockStatistics());
    EXPECT_EQ(Stored("Common", "CutData"), "7");

    // Another thread waits for the holder.
    LockStatistics(false);
    bool otherUnlocked = true;
    // The other thread holds no lock, so its unlock returns false and leaves the main thread's
    // lock for the main thread to release.
    std::thread other([&] { otherUnlocked = UnlockStatistics(); });
    other.join();
    EXPECT_FALSE(otherUnlocked);
    EXPECT_TRUE(UnlockStatistics());
}

TEST_F(OptionsTest, CounterUpdatesAndAnotherWriterLoseNothing) {
    UseProfile();
    constexpr int kRounds = 100;
    // The server counts in two processes while a third rewrites the profile.
    auto spawn = [](auto body) {
        // Each child runs one body, releases its settings store and leaves through _exit, which
        // skips the parent's exit handlers and static destructors; exit code 0 means the body
        // succeeded.
        const pid_t pid = fork();
        if (pid == 0) {
            // If the child hangs, SIGALRM ends it after 60 seconds, so waitpid below still
            // returns.
            alarm(60);
            bool ok = body();
            DestroySettingsStore();
            _exit(ok ? 0 : 1);
        }
        return pid;
    };
    // Every round is a full lock, add and unlock, so each process rereads what the other counter
    // stored before adding to it.
    auto counter = [] {
        for (int i = 0; i < kRounds; ++i) {
            LockStatistics(true);
            GetOptions().m_stats.m_nMessagesIn += 1;
            GetOptions().m_stats.m_nBytesIn += 1000;
            if (!UnlockStatistics())
                return false;
        }
        return true;
    };
    auto editor = [] {
        for (int i = 0; i < kRounds; ++i) {
            // A false last argument stores the key in [default] and a true one stores it in
            // [Common], as the checks at the end show.
            if (!SaveString("Filter" + std::to_string(i), "x" + std::to_string(i), false) ||
                !SaveString("Note" + std::to_string(i), std::to_string(i), true)) {
                return false;
            }
        }
        return true;
    };
    const pid_t pids[] = {spawn(counter), spawn(counter), spawn(editor)};
    for (pid_t pid : pids) {
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Two counters of 100 rounds each give 200 messages and 200,000 bytes, none lost to the
    // editor's concurrent rewrites.
    EXPECT_EQ(Stored("Common", "MessagesIn"), std::to_string(2 * kRounds));
    EXPECT_EQ(Stored("Common", "BytesIn"), std::to_string(2 * kRounds * 1000));
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(Stored("default", "Filter" + std::to_string(i)), "x" + std::to_string(i));
        EXPECT_EQ(Stored("Common", "Note" + std::to_string(i)), std::to_string(i));
    }
}

}  // namespace
