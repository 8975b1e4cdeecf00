/*
 * Tests the auto-select list, which maps a client's IP address to a server name through network
 * and mask items stored in [default] as SMTPAutoSelectCount plus numbered SMTPAutoSelectN lines.
 * Each case writes a profile, discards the global list with DestroyAutoSelectList and loads it
 * again, so nothing carries over from the case before. The expectations show that entries are
 * keyed by their network text and searched in that text order, not in item order. They also show
 * that parsing and formatting one item text undo each other.
 */
#include "config/auto_select.h"

#include <optional>
#include <string>
#include <vector>

#include "config/settings_fixture.h"

namespace {

using AutoSelectTest = SettingsTest;

// Joins the three fields of one stored item with the 0x87 separator byte: network first, then
// mask, then server name.
std::string Item(const std::string& network, const std::string& mask, const std::string& name) {
    return network + "\x87" + mask + "\x87" + name;
}

// Profile lines for the items, numbered from 0.
std::string Items(const std::vector<std::string>& items) {
    // The count line comes first; for two items this gives SMTPAutoSelectCount=2 followed by
    // SMTPAutoSelect0 and SMTPAutoSelect1.
    std::string text = "[default]\nSMTPAutoSelectCount=" + std::to_string(items.size()) + "\n";
    for (size_t i = 0; i < items.size(); ++i) {
        text += "SMTPAutoSelect" + std::to_string(i) + "=" + items[i] + "\n";
    }
    return text;
}

TEST_F(AutoSelectTest, FirstMatchInAddressTextOrderWins) {
    UseProfile();
    struct Case {
        std::vector<std::string> items;
        std::string address;
        std::optional<std::string> expected;
    };
    const std::vector<std::string> officeHome = {Item("192.168.1.0", "255.255.255.0", "Office"),
                                                 Item("10.0.0.0", "255.0.0.0", "Home")};
    const std::vector<std::string> nested = {Item("10.1.0.0", "255.255.0.0", "B"),
                                             Item("10.0.0.0", "255.0.0.0", "A")};
    const std::vector<std::string> catchAll = {Item("9.0.0.0", "0.0.0.0", "X"),
                                               Item("192.168.0.0", "255.255.0.0", "Y")};
    const std::vector<Case> cases = {
        {officeHome, "192.168.1.77", "Office"},
        {officeHome, "10.20.30.40", "Home"},
        {officeHome, "172.16.0.1", std::nullopt},
        {nested, "10.1.2.3", "A"},  // "10.0.0.0" sorts before "10.1.0.0"
        {catchAll, "192.168.5.5", "Y"},
        {catchAll, "172.16.0.1", "X"},
        {{}, "10.0.0.1", std::nullopt},
        // Same network twice: the lower item number is kept.
        {{Item("10.0.0.0", "255.0.0.0", "first"), Item("10.0.0.0", "255.0.0.0", "second")},
         "10.0.0.1",
         "first"},
    };
    for (const Case& c : cases) {
        WriteProfile(Items(c.items));
        // Destroying before each Load gives a fresh list, so the duplicate-network case tests how
        // Load itself keeps the lower item number.
        DestroyAutoSelectList();
        GetAutoSelectList().Load();
        const CAutoSelectEntry* found = FindAutoSelectEntry(CIpAddress(c.address));
        // A null result means no entry matched; turning it into nullopt lets both outcomes meet
        // the expected optional in one assertion.
        EXPECT_EQ(found ? std::optional<std::string>(found->m_strServerName) : std::nullopt,
                  c.expected)
            << c.address;
    }
    EXPECT_EQ(FindAutoSelectEntry(CIpAddress("10.0.0.1"))->m_strServerName, "first");
    DestroyAutoSelectList();
    EXPECT_EQ(FindAutoSelectEntry(CIpAddress("10.0.0.1")), nullptr);
}

TEST_F(AutoSelectTest, ShortOrMissingItemsGiveEmptyFields) {
    UseProfile();
    // The count says 2, but only item 0 is written, and it lacks the name field.
    WriteProfile(
        "[default]\nSMTPAutoSelectCount=2\nSMTPAutoSelect0=10.0.0.0\x87"
        "255.0.0.0\n");
    CAutoSelectList& list = GetAutoSelectList();
    list.Load();
    ASSERT_EQ(list.GetCount(), 2u);
    // The absent item 1 still becomes an entry, with a zero network, a zero mask and an empty
    // name, and it is keyed by 0.0.0.0.
    const auto& missing = *list.Entries().at("0.0.0.0");
    EXPECT_EQ(missing.m_mask, CIpAddress(0, 0, 0, 0));
    EXPECT_EQ(missing.m_strServerName, "");
    EXPECT_EQ(list.Entries().at("10.0.0.0")->m_strServerName, "");
    // An entry for every address, found before nothing else in this list.
    EXPECT_EQ(list.Find(CIpAddress("172.16.0.1")), &missing);
}

TEST_F(AutoSelectTest, ParseAndFormatAreInverse) {
    const std::vector<std::string> texts = {
        Item("10.0.0.0", "255.0.0.0", "Home"),
        Item("0.0.0.0", "0.0.0.0", ""),  // ends in the separator
        Item("1.2.3.4", "255.255.255.255", "name with = and ; inside"),
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(FormatAutoSelectEntry(*ParseAutoSelectEntry(text)), text);
    }
    // A fourth field after the name is dropped, not appended to the name.
    auto extra = ParseAutoSelectEntry(Item("1.2.3.4", "255.0.0.0", "N") + "\x87tail");
    EXPECT_EQ(extra->m_strServerName, "N");
    // Text that is no address still parses to an entry whose network is zero, so dereferencing the
    // result is valid here.
    auto junk = ParseAutoSelectEntry("not an address");
    EXPECT_EQ(junk->m_network, CIpAddress(0, 0, 0, 0));
}

TEST_F(AutoSelectTest, SaveWritesInAddressTextOrderAndLoadsBackEqual) {
    UseProfile();
    WriteProfile(Items({Item("9.0.0.0", "0.0.0.0", "X"), Item("10.0.0.0", "255.0.0.0", "A")}));
    CAutoSelectList& list = GetAutoSelectList();
    list.Load();
    // Save rewrites the items in key order, so X, loaded as item 0, is stored as item 1 after A.
    ASSERT_TRUE(list.Save());
    EXPECT_EQ(Stored("default", "SMTPAutoSelect0"), Item("10.0.0.0", "255.0.0.0", "A"));
    EXPECT_EQ(Stored("default", "SMTPAutoSelect1"), Item("9.0.0.0", "0.0.0.0", "X"));

    // A separate list object loads from the same profile, showing that Save wrote everything Load
    // reads.
    CAutoSelectList reread;
    reread.Load();
    EXPECT_EQ(reread.ItemTexts(), list.ItemTexts());
}

}  // namespace
