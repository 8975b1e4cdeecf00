/*
 * Tests the schema list: the named schemas kept in the [Schemas] section, which of them is
 * current, and how the current schema picks the section that other profile lists read from. Each
 * load case writes a profile, gets a freshly loaded settings store, checks it and destroys it, so
 * the next case loads again. Lists derived from CProfileList read their count and items from the
 * section the store names when they load.
 */
#include "config/schema_list.h"

#include <string>
#include <vector>

#include "config/settings_fixture.h"

namespace {

using SchemaListTest = SettingsTest;

TEST_F(SchemaListTest, LoadChoosesAnExistingSchema) {
    UseProfile();
    struct Case {
        std::string schemas;
        std::vector<std::string> names;
        std::string section;
    };
    const std::string homeWork = "SchemasCount=2\nSchema0=Home\nSchema1=Work\n";
    // A DefaultSchema that is out of range, negative, non-numeric or absent falls back to index 0,
    // and with no schemas stored the list holds only default.
    const std::vector<Case> cases = {
        {homeWork + "DefaultSchema=1\n", {"Home", "Work"}, "Work"},
        {homeWork + "DefaultSchema=2\n", {"Home", "Work"}, "Home"},
        {homeWork + "DefaultSchema=-1\n", {"Home", "Work"}, "Home"},
        {homeWork + "DefaultSchema=x\n", {"Home", "Work"}, "Home"},
        {homeWork, {"Home", "Work"}, "Home"},
        {"SchemasCount=0\nDefaultSchema=3\n", {"default"}, "default"},
        {"", {"default"}, "default"},
        // Empty and repeated names are kept; an empty current name is the section.
        {"SchemasCount=3\nSchema0=A\nSchema1=\nSchema2=A\nDefaultSchema=1\n", {"A", "", "A"}, ""},
    };
    for (const Case& c : cases) {
        WriteProfile("[Schemas]\n" + c.schemas);
        CSettingsStore* store = GetSettingsStore();
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->m_schemas.Names(), c.names) << c.schemas;
        EXPECT_EQ(store->GetSectionName(false), c.section) << c.schemas;
        DestroySettingsStore();
    }
}

// Reads "FiltersCount" in whatever section the store addresses at the time.
class CountProbe : public CProfileList {
  public:
    // Passes the item key pattern and the count key to the base class; the overrides only record
    // the texts so the test can see what Load found.
    CountProbe() : CProfileList("Filter%d", "FiltersCount") {}
    void Clear() override { items.clear(); }
    size_t GetCount() const override { return items.size(); }
    void AddItemText(std::string_view text) override { items.emplace_back(text); }
    std::vector<std::string> ItemTexts() const override { return items; }
    std::vector<std::string> items;
};

TEST_F(SchemaListTest, ListsAreReadFromTheCurrentSchema) {
    UseProfile();
    WriteProfile(
        "[Schemas]\nSchemasCount=2\nSchema0=Home\nSchema1=Work\nDefaultSchema=1\n"
        "[Home]\nFiltersCount=1\nFilter0=home\n[Work]\nFiltersCount=1\nFilter0=work\n");
    CountProbe filters;
    // DefaultSchema=1 makes Work current, so Load reads [Work] and not [Home].
    filters.Load();
    EXPECT_EQ(filters.items, std::vector<std::string>{"work"});
}

TEST_F(SchemaListTest, SectionFollowsTheIndex) {
    CSchemaList list;
    // An unloaded list names default, and kOwnKeys names the list's own section.
    EXPECT_EQ(list.CurrentSectionName(), "default");
    list.m_nCurrent = CSchemaList::kOwnKeys;
    EXPECT_EQ(list.CurrentSectionName(), "Schemas");
    list.Add("One");
    list.m_nCurrent = 0;
    EXPECT_EQ(list.CurrentSectionName(), "One");
}

TEST_F(SchemaListTest, EditingByNameAndIndex) {
    CSchemaList list;
    EXPECT_EQ(list.Add("A"), 0);
    EXPECT_EQ(list.Add("B"), 1);
    // Add returns the new index and allows duplicates; IndexOf matches case-sensitively and
    // returns the first match.
    EXPECT_EQ(list.Add("A"), 2);
    EXPECT_EQ(list.IndexOf("A"), 0);
    EXPECT_EQ(list.IndexOf("a"), -1);
    // Removing by name drops only the first A; out-of-range indexes and unknown names are ignored.
    list.Remove("A");
    EXPECT_EQ(list.Names(), (std::vector<std::string>{"B", "A"}));
    list.RemoveAt(-1);
    list.RemoveAt(2);
    list.Remove("none");
    EXPECT_EQ(list.GetCount(), 2u);
    list.RemoveAt(1);
    EXPECT_EQ(list.Names(), std::vector<std::string>{"B"});
}

TEST_F(SchemaListTest, SaveWritesTheSchemasSectionAndLoadsBackEqual) {
    UseProfile();
    CSchemaList& list = GetSettingsStore()->m_schemas;
    ASSERT_EQ(list.Names(), std::vector<std::string>{"default"});
    list.Add("Work");
    list.Add(" padded ");
    // Index 2 is the padded name, whose leading and trailing spaces are kept by quoting it in the
    // file.
    list.m_nCurrent = 2;
    ASSERT_TRUE(list.Save());
    EXPECT_EQ(list.m_nCurrent, 2);
    // DefaultSchema is written first, then the count, then the names in index order.
    EXPECT_EQ(ReadProfile(),
              "[Schemas]\nDefaultSchema=2\nSchemasCount=3\nSchema0=default\nSchema1=Work\n"
              "Schema2=\" padded \"\n");
    // The rebuilt store strips the quotes and makes the padded name current again.
    DestroySettingsStore();
    EXPECT_EQ(GetSettingsStore()->m_schemas.Names(),
              (std::vector<std::string>{"default", "Work", " padded "}));
    EXPECT_EQ(GetSettingsStore()->GetSectionName(false), " padded ");
}

TEST_F(SchemaListTest, SaveOfAnUnloadedListStoresIndexZero) {
    UseProfile();
    ASSERT_NE(GetSettingsStore(), nullptr);
    CSchemaList& list = GetSettingsStore()->m_schemas;
    list.Clear();
    // Save does not write kNotLoaded: it stores index 0, sets m_nCurrent to match, and writes no
    // count line because there are no names.
    list.m_nCurrent = CSchemaList::kNotLoaded;
    ASSERT_TRUE(list.Save());
    EXPECT_EQ(list.m_nCurrent, 0);
    EXPECT_EQ(ReadProfile(), "[Schemas]\nDefaultSchema=0\n");
}

}  // namespace
