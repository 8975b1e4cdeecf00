/*
 * Exercises the filter list: building it from stored filter texts, running a parsed message
 * through it in passes ordered by kind rather than list order, choosing filters by protocol,
 * rewriting command blocks, and loading the global list from the profile's current schema. Fill
 * and Filtered build a list and push one message through it, returning the rebuilt text. The
 * FilterListLoad fixture points the registry and home at a temporary directory, so each load reads
 * a profile the test has just written. It also destroys the global list and the settings store
 * after every test.
 */
#include "filter/filter_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/settings_store.h"
#include "filter/mixed_filters.h"
#include "filter_test_support.h"
#include "message/mail_message.h"
#include "platform/registry.h"

namespace {

// Each value goes through Stored before AddItemText; texts the list cannot use are dropped, as
// HeadersOnlyAndStoredTexts shows with a version-1 value and an empty one.
void Fill(CFilterList& list, const std::vector<std::string>& stored) {
    for (const std::string& value : stored)
        list.AddItemText(Stored(value));
}

// The protocol defaults to PROTO_POP3, which selects filters whose second stored field is 1;
// ProtocolSelectsFilters shows 0 selecting under PROTO_SMTP.
std::string Filtered(CFilterList& list, const std::string& text, int32_t protocol = PROTO_POP3) {
    CMailMessage message;
    message.Parse(text);
    list.ApplyToMessage(message, protocol);
    return message.ToString();
}

}  // namespace

// The cases fix the pass order: keep (7), rename (6), set (1), extract (3), delete (2), add (0).
// In the three-filter Subject case, set writes "#T: x#" and keeps the field open (8), extract then
// copies " x" into a new T field, and delete finally removes Subject, leaving "T:  x".
TEST(FilterList, PassesRunByKindNotByListOrder) {
    struct Case {
        std::vector<std::string> filters;
        std::string in, out;
    };
    const Case cases[] = {
        // Add runs after delete, in either list order.
        {{"0|1|0|X-A|added|0", "0|1|2|X-A||0"}, "X-A: old\r\n\r\n", "X-A: added\r\n\r\n"},
        {{"0|1|2|X-A||0", "0|1|0|X-A|added|0"}, "X-A: old\r\n\r\n", "X-A: added\r\n\r\n"},
        // Keep runs first and protects the field from a later delete...
        {{"0|1|2|Received||0", "0|1|7|Received||0"},
         "Received: a\r\nX: 1\r\n\r\n",
         "Received: a\r\nX: 1\r\n\r\n"},
        // ...unless it keeps the field open.
        {{"0|1|2|Received||0", "0|1|7|Received||8"}, "Received: a\r\nX: 1\r\n\r\n", "X: 1\r\n\r\n"},
        // Rename before set.
        {{"0|1|1|X-New|set|0", "0|1|6|X-Old|X-New|8"}, "X-Old: 1\r\n\r\n", "X-New: set\r\n\r\n"},
        // Set before extract, extract before delete.
        {{"0|1|2|Subject||0", "0|1|3|Subject|T|0|#|0", "0|1|1|Subject|#T: x#|8"},
         "Subject: s\r\n\r\n",
         "T:  x\r\n\r\n"},
        // Kinds of one pass run in list order.
        {{"0|1|0|X-B|1|0", "0|1|0|X-A|2|0", "0|1|0|X-B|3|0"},
         "",
         "X-B: 1\r\nX-B: 3\r\nX-A: 2\r\n\r\n"},
        // Disabled, other-protocol and pass-less filters do nothing.
        {{"0|1|2|X-A||64", "0|0|2|X-A||0", "0|1|9|X-A||0", "0|1|4|X-A||0"},
         "X-A: 1\r\n\r\n",
         "X-A: 1\r\n\r\n"},
    };
    // A fresh list per case, so filters from one case never reach the next.
    for (const Case& c : cases) {
        CFilterList list;
        Fill(list, c.filters);
        EXPECT_EQ(Filtered(list, c.in), c.out) << c.filters.front();
    }
}

TEST(FilterList, ProtocolSelectsFilters) {
    CFilterList list;
    Fill(list, {"0|0|0|X-Out|smtp|0", "0|1|0|X-In|pop3|0"});
    EXPECT_EQ(Filtered(list, "A: 1\r\n\r\n", PROTO_POP3), "A: 1\r\nX-In: pop3\r\n\r\n");
    EXPECT_EQ(Filtered(list, "A: 1\r\n\r\n", PROTO_SMTP), "A: 1\r\nX-Out: smtp\r\n\r\n");
    // Protocol 3 matches neither filter, so the message comes back unchanged.
    EXPECT_EQ(Filtered(list, "A: 1\r\n\r\n", 3), "A: 1\r\n\r\n");
}

// The result is true whenever the list holds any filter of the requested protocol, even one that
// changes nothing (kinds 9 and 2); only kind 5 rewrites, and flag 64 does not stop it.
TEST(FilterList, RewriteCommandUsesEveryFilterOfTheProtocol) {
    struct Case {
        std::vector<std::string> filters;
        int32_t protocol;
        bool result;
        std::string out;
    };
    const std::string in = "USER alice\r\nPASS secret\r\n";
    const Case cases[] = {
        {{}, 1, false, in},
        {{"0|0|5|USER|bob|0"}, 1, false, in},
        {{"0|0|5|USER|bob|0"}, 0, true, "USER bob\r\nPASS secret\r\n"},
        // Disabled command filters still rewrite; other kinds count for the result.
        {{"0|1|5|USER|bob|64", "0|1|5|PASS|pw|0"}, 1, true, "USER bob\r\nPASS pw\r\n"},
        {{"0|1|9|USER|bob|0"}, 1, true, in},
        {{"0|1|2|USER|bob|0"}, 1, true, in},
    };
    for (const Case& c : cases) {
        CFilterList list;
        Fill(list, c.filters);
        std::string block = in;
        EXPECT_EQ(list.RewriteCommand(c.protocol, block, 65536), c.result);
        EXPECT_EQ(block, c.out);
    }
    // A rewrite that would not fit leaves the block as it was.
    CFilterList list;
    Fill(list, {"0|1|5|USER|a-very-long-user-name|0"});
    std::string block = "USER a\r\n";
    // The capacity leaves 3 spare bytes, but replacing "a" with the 21-byte name grows the block
    // by 20, so the block is kept as it was; the call still returns true because a protocol-1
    // filter exists.
    EXPECT_TRUE(list.RewriteCommand(1, block, block.size() + 3));
    EXPECT_EQ(block, "USER a\r\n");
}

TEST(FilterList, FiltersAddedOrClearedAfterUseTakeEffect) {
    CFilterList list;
    Fill(list, {"0|1|0|X-A|1|0"});
    EXPECT_EQ(Filtered(list, "S: s\r\n\r\n"), "S: s\r\nX-A: 1\r\n\r\n");
    std::string block = "USER alice\r\n";
    // True only because the add filter is of protocol 1; it does not touch the command.
    EXPECT_TRUE(list.RewriteCommand(1, block, 64));
    EXPECT_EQ(block, "USER alice\r\n");

    // A later filter of an earlier pass runs before the first one.
    Fill(list, {"0|1|2|S||0", "0|1|5|USER|bob|0"});
    // The delete added later belongs to an earlier pass than the add, so S is removed first and
    // X-A is still added.
    EXPECT_EQ(Filtered(list, "S: s\r\n\r\n"), "X-A: 1\r\n\r\n");
    EXPECT_TRUE(list.RewriteCommand(1, block, 64));
    EXPECT_EQ(block, "USER bob\r\n");

    list.Clear();
    EXPECT_EQ(Filtered(list, "S: s\r\n\r\n"), "S: s\r\n\r\n");
    EXPECT_FALSE(list.RewriteCommand(1, block, 64));
    Fill(list, {"0|0|5|USER|carol|0"});
    // Carol's filter is protocol 0, so protocol 1 finds no filter and returns false.
    EXPECT_FALSE(list.RewriteCommand(1, block, 64));
    EXPECT_TRUE(list.RewriteCommand(0, block, 64));
    EXPECT_EQ(block, "USER carol\r\n");
}

TEST(FilterList, HeadersOnlyAndStoredTexts) {
    CFilterList empty;
    EXPECT_TRUE(empty.HeadersOnly());
    const std::vector<std::string> stored = {"0|1|9|odd|kept|0", "0|1|3|Subject|T|16|log|#|1",
                                             "0|1|2|^x-spam$|v|3"};
    CFilterList list;
    Fill(list, stored);
    // Version 1 and empty text are rejected, keeping the count at 3, and ItemTexts returns the
    // accepted texts in list order, the unknown kind 9 included.
    list.AddItemText(Stored("1|1|2|a|b|0"));
    list.AddItemText("");
    EXPECT_TRUE(list.HeadersOnly());
    ASSERT_EQ(list.GetCount(), 3u);
    std::vector<std::string> texts = list.ItemTexts();
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(texts[i], Stored(stored[i]));
}

TEST(FilterList, TwentyFiltersOnAFourKilobyteBlockTakeMicroseconds) {
    std::string text;
    // Cycles through five header names until the block reaches at least 4096 bytes.
    for (int i = 0; text.size() < 4096; ++i) {
        const char* names[] = {"Received", "X-Spam-Level", "Subject", "X-Mailer", "X-Custom"};
        text += std::string(names[i % 5]) + ": value " + std::to_string(i) + " with some text\r\n";
    }
    text += "\r\n";
    CFilterList list;
    for (const char* value : kMixedFilters)
        Fill(list, {value});
    ASSERT_EQ(list.GetCount(), 20u);
    constexpr int kMessages = 200;
    auto start = std::chrono::steady_clock::now();
    // Summing result sizes keeps the work observable, so it is not skipped.
    size_t sink = 0;
    for (int i = 0; i < kMessages; ++i)
        sink += Filtered(list, text).size();
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(sink, 0u);
    // Parse, 20 filters and rebuild per message: about 50 us in an optimized
    // build; unoptimized and sanitizer builds are some 40 times slower.
#if defined(__OPTIMIZE__)
    constexpr double kBudgetUs = 500;
#else
    constexpr double kBudgetUs = 10000;
#endif
    EXPECT_LT(took.count() / kMessages, kBudgetUs) << took.count() / kMessages << " us per message";
}

class FilterListLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(m_dir, nullptr);
        // MAVO_REGISTRY and HOME point into the temporary directory, and XDG_CONFIG_HOME is
        // cleared so the caller's environment cannot change where settings are looked up.
        setenv("MAVO_REGISTRY", m_dir->File("registry.ini").c_str(), 1);
        setenv("HOME", m_dir->File("").c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        // These registry values direct the settings store to profile.ini in the temporary
        // directory.
        ASSERT_TRUE(mavo::platform::SaveValue("", "StoreVersion", "1"));
        ASSERT_TRUE(mavo::platform::SaveValue("", "ProfilePath", m_dir->File("profile.ini")));
    }
    void TearDown() override {
        // The global list and settings store are destroyed before the directory they read from is
        // removed.
        DestroyFilterList();
        DestroySettingsStore();
        m_dir.reset();
    }
    void WriteProfile(const std::string& text) { m_dir->Write("profile.ini", Stored(text)); }

    std::unique_ptr<CTempDir> m_dir = std::make_unique<CTempDir>();
};

// Cases: no FiltersCount, or a count of zero, a negative count or a non-numeric one, loads
// nothing. Empty, missing or version-1 entries are skipped. A [Common] section is not read. With a
// Schemas section, DefaultSchema=1 selects the Work section.
TEST_F(FilterListLoad, ReadsTheCurrentSchemasFilters) {
    struct Case {
        std::string profile;
        std::vector<std::string> filters;
    };
    const Case cases[] = {
        {"", {}},
        {"[default]\nFilter0=0|1|0|X|y|0\n", {}},
        {"[default]\nFiltersCount=0\nFilter0=0|1|0|X|y|0\n", {}},
        {"[default]\nFiltersCount=-2\nFilter0=0|1|0|X|y|0\n", {}},
        {"[default]\nFiltersCount=many\n", {}},
        {"[default]\nFiltersCount=3\nFilter0=0|1|0|A|1|0\nFilter1=\nFilter2=0|1|2|B||0\n",
         {"0|1|0|A|1|0", "0|1|2|B||0"}},
        {"[default]\nFiltersCount=3\nFilter0=1|1|0|A|1|0\nFilter2=0|1|9|C||0\n", {"0|1|9|C||0"}},
        {"[Common]\nFiltersCount=1\nFilter0=0|1|0|Common|1|0\n", {}},
        {"[Schemas]\nSchemasCount=2\nSchema0=Home\nSchema1=Work\nDefaultSchema=1\n"
         "[Home]\nFiltersCount=1\nFilter0=0|1|0|Home|1|0\n"
         "[Work]\nFiltersCount=1\nFilter0=0|0|0|Work|1|0\n",
         {"0|0|0|Work|1|0"}},
    };
    for (const Case& c : cases) {
        WriteProfile(c.profile);
        // Dropping the settings store makes the next GetSettingsStore read the profile just
        // written.
        DestroySettingsStore();
        ASSERT_NE(GetSettingsStore(), nullptr);
        CFilterList& list = LoadFilterList();
        EXPECT_EQ(GetFilterList(), &list);
        std::vector<std::string> expected;
        for (const std::string& value : c.filters)
            expected.push_back(Stored(value));
        EXPECT_EQ(list.ItemTexts(), expected) << c.profile;
    }
}

TEST_F(FilterListLoad, ReloadReplacesAndDestroyForgets) {
    EXPECT_EQ(GetFilterList(), nullptr);
    WriteProfile("[default]\nFiltersCount=1\nFilter0=0|1|0|A|1|0\n");
    ASSERT_NE(GetSettingsStore(), nullptr);
    CFilterList& first = LoadFilterList();
    ASSERT_EQ(first.GetCount(), 1u);
    WriteProfile("[default]\nFiltersCount=2\nFilter0=0|1|0|B|1|0\nFilter1=0|1|0|C|1|0\n");
    CFilterList& again = LoadFilterList();
    // A second load reuses the same list object and replaces its contents rather than appending.
    EXPECT_EQ(&again, &first);
    EXPECT_EQ(again.ItemTexts(),
              (std::vector<std::string>{Stored("0|1|0|B|1|0"), Stored("0|1|0|C|1|0")}));
    DestroyFilterList();
    EXPECT_EQ(GetFilterList(), nullptr);
}
