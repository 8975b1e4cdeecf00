/*
 * Tests the settings store that is made over the fixture's temporary registry and profile: when
 * GetSettingsStore agrees to make a store, how loads and saves map onto profile sections and keys,
 * how typed values convert, and how a CProfileList stores its count and numbered items. Most tests
 * call UseProfile first, so the registry holds StoreVersion 1 and a ProfilePath; the store is then
 * made on first use. Between cases a test calls DestroySettingsStore, so the next GetSettingsStore
 * reads the registry again. Expected profile text is compared byte for byte, so the order of keys
 * inside a section is part of what is checked.
 */
#include "config/settings_store.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/settings_fixture.h"
#include "platform/bounded_call.h"

namespace {

using SettingsStoreTest = SettingsTest;

// A store is expected only when StoreVersion reads as 1, and " 1" with a leading space also
// counts. An absent value, 0, 2 and a non-number are all refused.
TEST_F(SettingsStoreTest, StoreIsMadeOnlyForVersionOne) {
    struct Case {
        std::optional<std::string> version;
        bool made;
    };
    const std::vector<Case> cases = {{std::nullopt, false}, {"0", false}, {"2", false},
                                     {"x", false},          {"1", true},  {" 1", true}};
    // This is the same path that SetUp put into MAVO_REGISTRY, so SaveValue and the store both use
    // this file.
    const std::string registry = (m_dir / "registry.ini").string();
    for (const Case& c : cases) {
        // The file is removed each round, so a case sees only the StoreVersion it saves and
        // nothing left over from the case before.
        std::filesystem::remove(registry);
        if (c.version) {
            ASSERT_TRUE(mavo::platform::SaveValue("", "StoreVersion", *c.version));
        }
        // The file is read before the call, so a refused store can be shown to have written
        // nothing.
        const std::string before = ReadFile(registry);
        EXPECT_EQ(GetSettingsStore() != nullptr, c.made) << c.version.value_or("absent");
        // A refused store leaves the registry as it was.
        if (!c.made) {
            EXPECT_EQ(ReadFile(registry), before);
        }
        // Without this, the next round would get back the store already made instead of judging
        // its own registry.
        DestroySettingsStore();
        if (c.made) {
            // In both accepted cases, including " 1", the value is expected to load back as
            // exactly "1".
            EXPECT_EQ(mavo::platform::LoadValue("", "StoreVersion", ""), "1");
        }
    }
    // With a profile in place, the argument is checked as well: -1 still yields a store, while 2
    // yields none.
    UseProfile();
    EXPECT_NE(GetSettingsStore(-1), nullptr);
    EXPECT_EQ(GetSettingsStore(2), nullptr);
}

// Each case puts a FIFO or a folder where the profile or the registry file should be. It expects
// no store within the time bound, and a problem text that names the path and the kind of file
// found there.
TEST_F(SettingsStoreTest, NoStoreOverAFifoOrFolderAndTheProblemIsNamed) {
    // A FIFO named as the profile or put in place of the registry file held
    // the making of the store until a writer came.
    UseProfile();
    const std::string registry = (m_dir / "registry.ini").string();
    // The registry text that UseProfile wrote is kept, so each case can restore a regular registry
    // file before it breaks one path.
    const std::string registryText = ReadFile(registry);
    struct Case {
        const char* what;
        std::string fifo;  // the path made a FIFO, or empty
        std::string folder;
        std::string problem;
    };
    const Case cases[] = {
        {"profile is a FIFO", m_profile, "",
         "The profile cannot be used: " + m_profile + " is a FIFO, not a regular file"},
        {"profile is a folder", "", m_profile,
         "The profile cannot be used: " + m_profile + " is a folder, not a regular file"},
        {"registry is a FIFO", registry, "",
         "The registry file cannot be used: " + registry + " is a FIFO, not a regular file"},
    };
    for (const Case& c : cases) {
        // Both paths are cleared and the registry is rewritten as a regular file, so each case
        // differs from a working setup in exactly one path.
        std::filesystem::remove_all(m_profile);
        std::filesystem::remove_all(registry);
        std::ofstream(registry, std::ios::binary) << registryText;
        if (!c.fifo.empty()) {
            // In the registry case, the file just rewritten must go first, because mkfifo fails on
            // an existing path.
            std::filesystem::remove(c.fifo);
            ASSERT_EQ(mkfifo(c.fifo.c_str(), 0600), 0) << c.what;
        }
        if (!c.folder.empty())
            std::filesystem::create_directory(c.folder);
        bool made = true;
        std::optional<std::string> problem;
        // inTime reports whether the first callable ended within 2000 ms. The second callable is
        // also handed to EndsWithin, and in FIFO cases it calls ReleaseFifoReaders on that FIFO.
        const bool inTime = EndsWithin(
            std::chrono::milliseconds(2000),
            [&] {
                // Both results are captured by reference. If the callable never reaches here, made
                // stays true and problem stays empty, and the checks below fail.
                made = GetSettingsStore(1) != nullptr;
                problem = SettingsFilesProblem();
            },
            [&] {
                if (!c.fifo.empty())
                    ReleaseFifoReaders(c.fifo);
            });
        EXPECT_TRUE(inTime) << c.what;
        EXPECT_FALSE(made) << c.what;
        EXPECT_EQ(problem, c.problem) << c.what;
        DestroySettingsStore();
    }
    // Usable again: a missing profile is an empty one.
    std::filesystem::remove_all(m_profile);
    // With both paths restored to normal and the profile file absent, no problem is reported and a
    // store is made.
    std::filesystem::remove_all(registry);
    std::ofstream(registry, std::ios::binary) << registryText;
    EXPECT_EQ(SettingsFilesProblem(), std::nullopt);
    EXPECT_NE(GetSettingsStore(1), nullptr);
}

// Only StoreVersion is saved, with no ProfilePath. A store is still made, but loads return the
// caller's default, saves return false, and the schema section name falls back to "default".
TEST_F(SettingsStoreTest, WithoutProfilePathLoadsGiveDefaultsAndSavesFail) {
    ASSERT_TRUE(mavo::platform::SaveValue("", "StoreVersion", "1"));
    ASSERT_NE(GetSettingsStore(), nullptr);
    EXPECT_EQ(LoadString("Enabled", "dflt", true), "dflt");
    EXPECT_FALSE(SaveString("Enabled", "1", true));
    EXPECT_FALSE(SaveInt64("BytesIn", 5, true));
    EXPECT_EQ(GetSettingsStore()->GetSectionName(false), "default");
}

TEST_F(SettingsStoreTest, CommonAndSchemaValuesGoToTheirSections) {
    UseProfile();
    // Schema0=Home and Schema1=Work, so DefaultSchema=1 picks Work by its index in that list.
    // Values flagged true go to Common, and values flagged false go to the chosen schema's
    // section.
    WriteProfile(
        "[Schemas]\nSchemasCount=2\nSchema0=Home\nSchema1=Work\nDefaultSchema=1\n"
        "[Common]\nKey=common\n[Work]\nKey=work\n[Home]\nKey=home\n");
    ASSERT_NE(GetSettingsStore(), nullptr);
    EXPECT_EQ(GetSettingsStore()->GetSectionName(true), "Common");
    EXPECT_EQ(GetSettingsStore()->GetSectionName(false), "Work");
    EXPECT_EQ(LoadString("Key", "", true), "common");
    EXPECT_EQ(LoadString("Key", "", false), "work");
    ASSERT_TRUE(SaveString("New", "v", false));
    // The saved value is checked in the file itself through FindProfileValue, not through the
    // store.
    EXPECT_EQ(Stored("Work", "New"), "v");
}

// Saving a key that already exists drops its old line and appends a new one, so B ends up before
// A. The profile starts absent, and the first save creates the Common section.
TEST_F(SettingsStoreTest, RewrittenKeyMovesToTheEndOfItsSection) {
    UseProfile();
    ASSERT_TRUE(SaveString("A", "1", true));
    ASSERT_TRUE(SaveString("B", "2", true));
    ASSERT_TRUE(SaveString("A", "3", true));
    EXPECT_EQ(ReadProfile(), "[Common]\nB=2\nA=3\n");
}

TEST_F(SettingsStoreTest, TypedValuesConvertAsStored) {
    UseProfile();
    // The cases are a negative value, a number followed by letters, an empty value, a value above
    // 32 bits, and a value 2000 characters long.
    WriteProfile("[Common]\nMinus=-7\nTrail=12abc\nEmpty=\nBig=5000000000\nLong=" +
                 std::string(2000, '9') + "\n");
    EXPECT_EQ(LoadInt64("Minus", 1, true), -7);
    // Only the leading digits are read: "12abc" gives 12. An empty value gives 0 rather than the
    // default, while an absent key gives the default.
    EXPECT_EQ(LoadInt64("Trail", 1, true), 12);
    EXPECT_EQ(LoadInt64("Absent", 9, true), 9);
    EXPECT_EQ(LoadInt64("Empty", 9, true), 0);
    EXPECT_EQ(LoadInt64("Big", 0, true), 5000000000LL);
    // String loads are cut to 1023 characters: 2000 nines come back as 1023.
    EXPECT_EQ(LoadString("Long", "", true), std::string(1023, '9'));
    EXPECT_EQ(LoadInt("Absent", 42, true), 42);
    // LoadBool is expected to be true for "12abc" and false for an empty value, even though the
    // default passed is true.
    EXPECT_TRUE(LoadBool("Trail", false, true));
    EXPECT_FALSE(LoadBool("Empty", true, true));

    // Saves write plain decimal text, and this is read back straight from the file.
    ASSERT_TRUE(SaveInt64("Out", 5000000000LL, true));
    ASSERT_TRUE(SaveInt("Int", -5, true));
    EXPECT_EQ(Stored("Common", "Out"), "5000000000");
    EXPECT_EQ(Stored("Common", "Int"), "-5");
}

TEST_F(SettingsStoreTest, ProfilePathIsReadOnceWhenTheStoreIsMade) {
    UseProfile();
    ASSERT_TRUE(SaveString("K", "first", true));
    const std::string other = (m_dir / "other.ini").string();
    ASSERT_TRUE(mavo::platform::SaveValue("", "ProfilePath", other));
    EXPECT_EQ(LoadString("K", "", true), "first");
    DestroySettingsStore();
    EXPECT_EQ(LoadString("K", "none", true), "none");
}

// A plain list of texts, to watch the stored form of any list.
class TextList : public CProfileList {
  public:
    // Items are kept under keys Item0, Item1 and so on, with their number under ItemsCount.
    TextList() : CProfileList("Item%d", "ItemsCount") {}
    void Clear() override { items.clear(); }
    size_t GetCount() const override { return items.size(); }
    void AddItemText(std::string_view text) override { items.emplace_back(text); }
    std::vector<std::string> ItemTexts() const override { return items; }
    // The member is public so tests can preset it and read it after Load.
    std::vector<std::string> items;
};

// Load is expected to report success and to replace whatever the list held, so "stale" never
// survives. The section is "default" because the profile names no schemas.
TEST_F(SettingsStoreTest, ListLoadReadsCountAndItems) {
    UseProfile();
    struct Case {
        std::string section;
        std::vector<std::string> expected;
    };
    // A count that is not a number, or is negative, gives an empty list. Items past the count are
    // ignored. A huge count is capped at 10000 entries, and only Item0 of those has text.
    const std::vector<Case> cases = {
        {"", {}},
        {"ItemsCount=abc\nItem0=x\n", {}},
        {"ItemsCount=-3\nItem0=x\n", {}},
        {"ItemsCount=2\nItem0=x\nItem1=y\nItem2=z\n", {"x", "y"}},
        {"ItemsCount=3\nItem2=z\nItem0=x\n", {"x", "", "z"}},  // an absent item reads as empty
        {"ItemsCount=999999999\nItem0=x\n", std::vector<std::string>(10000)},
    };
    for (const Case& c : cases) {
        WriteProfile("[default]\n" + c.section);
        TextList list;
        list.items = {"stale"};
        EXPECT_TRUE(list.Load());
        std::vector<std::string> expected = c.expected;
        // Only the capped case builds 10000 empty strings. Its first entry is then set to the one
        // stored item.
        if (expected.size() == 10000)
            expected[0] = "x";
        EXPECT_EQ(list.items, expected) << c.section;
    }
}

TEST_F(SettingsStoreTest, ListSaveWritesCountThenItemsAndLeavesHigherItems) {
    UseProfile();
    WriteProfile("[default]\nItemsCount=5\nItem0=a\nItem1=b\nItem2=c\nItem3=d\nItem4=e\n");
    TextList list;
    // An empty list writes nothing at all, not even ItemsCount=0, so the file keeps its five old
    // items.
    EXPECT_TRUE(list.Save());  // empty: nothing written
    EXPECT_EQ(ReadProfile(),
              "[default]\nItemsCount=5\nItem0=a\nItem1=b\nItem2=c\nItem3=d\nItem4=e\n");
    list.items = {"x", "y"};
    EXPECT_TRUE(list.Save());
    // ItemsCount, Item0 and Item1 are each rewritten and so move to the end of the section. Item2
    // to Item4 stay in the file, but a count of 2 makes Load ignore them.
    EXPECT_EQ(ReadProfile(),
              "[default]\nItem2=c\nItem3=d\nItem4=e\nItemsCount=2\nItem0=x\nItem1=y\n");
    TextList reread;
    reread.Load();
    EXPECT_EQ(reread.items, list.items);
}

}  // namespace
