/*
 * Checks how server entries become one line of text and back, and how the server list orders,
 * finds, cycles through and stores them. FormatServerEntry joins fields with the byte 0x87 and
 * writes the optional user, password, security and sign-in fields only as far as they are needed.
 * ParseServerEntry fills whatever is missing with zeros and empty texts, and IsStorable flags an
 * entry whose text would not parse back the same. The list keeps entries by local port, finds them
 * by port and position or by name, and advances a per-slot default index kept in the options.
 */
#include "net/server_list.h"

#include <string>
#include <vector>

#include "config/settings_fixture.h"
#include "util/text.h"

namespace {

using ServerListTest = SettingsTest;

// The server port is always the local port plus 1000, so an entry on 110 writes 1110 as its second
// field and one on 25 writes 1025.
CServerEntry Entry(int32_t localPort, int32_t protocol, std::string host, std::string name = "",
                   std::string user = "", std::string password = "") {
    CServerEntry entry;
    entry.m_nLocalPort = localPort;
    entry.m_nServerPort = localPort + 1000;
    entry.m_nProtocol = protocol;
    entry.m_strHost = std::move(host);
    entry.m_strName = std::move(name);
    entry.m_strUser = std::move(user);
    entry.m_strPassword = std::move(password);
    return entry;
}

// Collects hosts in the list's iteration order, so comparing the result checks the order the list
// keeps.
std::vector<std::string> Hosts(const CServerList& list) {
    std::vector<std::string> hosts;
    for (const CServerEntry* entry : list)
        hosts.push_back(entry->m_strHost);
    return hosts;
}

TEST_F(ServerListTest, ItemTextHasFiveOrSevenFields) {
    const std::string sep = "\x87";
    EXPECT_EQ(FormatServerEntry(Entry(110, 1, "pop.example.org", "Mail")),
              "110" + sep + "1110" + sep + "1" + sep + "pop.example.org" + sep + "Mail");
    // A password without a user is not written: the text stops after the empty name, five fields
    // in all.
    EXPECT_EQ(FormatServerEntry(Entry(110, 1, "h", "", "", "secret")),
              "110" + sep + "1110" + sep + "1" + sep + "h" + sep);
    // A user without a password adds both credential fields: the user "a" (0x61) goes out
    // bit-reversed as 0x86, and the empty password leaves a trailing separator, seven fields in
    // all.
    EXPECT_EQ(FormatServerEntry(Entry(25, 0, "h", "n", "a", "")),
              "25" + sep + "1025" + sep + "0" + sep + "h" + sep + "n" + sep + "\x86" + sep);
}

TEST_F(ServerListTest, SecurityFieldsAreWrittenOnlyWhenNotPlain) {
    const std::string sep = "\x87";
    const std::string head = "995" + sep + "1995" + sep + "1" + sep + "h" + sep + "n";
    auto secured = [](int32_t security, std::string user, std::string ca, std::string pin) {
        // The password is set only with a user, since a password without a user makes the entry
        // unstorable.
        const std::string password = user.empty() ? "" : "pw";
        CServerEntry e = Entry(995, 1, "h", "n", std::move(user), password);
        e.m_nSecurity = security;
        e.m_strTlsCaFile = std::move(ca);
        e.m_strTlsFingerprint = std::move(pin);
        return e;
    };
    struct Case {
        const char* what;
        CServerEntry entry;
        std::string text;
    };
    // With security other than plain, the user, password and security number follow the name even
    // when empty, so TLS alone gives eight fields ending in 1 and STARTTLS writes 2. The CA file
    // and fingerprint come after only when set, and a fingerprint alone still writes an empty CA
    // field before it.
    const std::vector<Case> cases = {
        {"plain without user: five fields", secured(kSecurityPlain, "", "", ""), head},
        {"TLS without user: empty credentials", secured(kSecurityTls, "", "", ""),
         head + sep + sep + sep + "1"},
        {"STARTTLS with user", secured(kSecurityStartTls, "u", "", ""),
         head + sep + ReverseBits("u") + sep + ReverseBits("pw") + sep + "2"},
        {"CA file", secured(kSecurityTls, "", "/etc/ca.pem", ""),
         head + sep + sep + sep + "1" + sep + "/etc/ca.pem"},
        {"pin without CA file", secured(kSecurityTls, "", "", "AB:CD"),
         head + sep + sep + sep + "1" + sep + sep + "AB:CD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatServerEntry(c.entry), c.text) << c.what;
        EXPECT_TRUE(IsStorable(c.entry)) << c.what;
        auto back = ParseServerEntry(c.text);
        EXPECT_EQ(back->m_nSecurity, c.entry.m_nSecurity) << c.what;
        EXPECT_EQ(back->m_strTlsCaFile, c.entry.m_strTlsCaFile) << c.what;
        EXPECT_EQ(back->m_strTlsFingerprint, c.entry.m_strTlsFingerprint) << c.what;
        EXPECT_EQ(back->m_strUser, c.entry.m_strUser) << c.what;
    }
    // Items written before the mode existed read as plain.
    EXPECT_EQ(ParseServerEntry(head + sep + ReverseBits("u") + sep + ReverseBits("p"))->m_nSecurity,
              kSecurityPlain);
    // Security numbers outside the three known modes, such as 3 or -1, and a CA path holding the
    // separator byte are not storable.
    EXPECT_FALSE(IsStorable(secured(3, "", "", "")));
    EXPECT_FALSE(IsStorable(secured(-1, "", "", "")));
    EXPECT_FALSE(IsStorable(secured(kSecurityTls, "", "ca\x87.pem", "")));
}

TEST_F(ServerListTest, SignInFieldsFollowTheSecurityFieldsOnlyWhenSet) {
    const std::string sep = "\x87";
    const std::string head = "995" + sep + "1995" + sep + "1" + sep + "h" + sep + "n" + sep +
                             ReverseBits("a@example.org") + sep;
    auto oauth = [](std::string provider, std::string clientId, std::string scope) {
        CServerEntry e = Entry(995, 1, "h", "n", "a@example.org");
        e.m_nAuthMethod = kAuthOAuth2;
        e.m_strOAuthProvider = std::move(provider);
        e.m_strOAuthClientId = std::move(clientId);
        e.m_strOAuthScope = std::move(scope);
        return e;
    };
    struct Case {
        const char* what;
        CServerEntry entry;
        std::string text;
    };
    // An OAuth entry always writes the security fields, as 0 with an empty CA and fingerprint when
    // plain, then the method as 1 in field 10 counting from zero. Provider and client id follow,
    // and a scope sits in field 17, after four fields written empty when unset.
    const std::vector<Case> cases = {
        {"method alone: the security fields written as plain", oauth("", "", ""),
         head + sep + "0" + sep + sep + sep + "1"},
        {"preset with a client id", oauth("google", "id-1", ""),
         head + sep + "0" + sep + sep + sep + "1" + sep + "google" + sep + "id-1"},
        {"custom scope: every URL field before it written empty", oauth("custom", "c", "mail read"),
         head + sep + "0" + sep + sep + sep + "1" + sep + "custom" + sep + "c" + sep + sep + sep +
             sep + sep + "mail read"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatServerEntry(c.entry), c.text) << c.what;
        EXPECT_TRUE(IsStorable(c.entry)) << c.what;
        auto back = ParseServerEntry(c.text);
        EXPECT_EQ(back->m_nAuthMethod, kAuthOAuth2) << c.what;
        EXPECT_EQ(back->m_nSecurity, kSecurityPlain) << c.what;
        EXPECT_EQ(back->m_strOAuthProvider, c.entry.m_strOAuthProvider) << c.what;
        EXPECT_EQ(back->m_strOAuthClientId, c.entry.m_strOAuthClientId) << c.what;
        EXPECT_EQ(back->m_strOAuthScope, c.entry.m_strOAuthScope) << c.what;
        EXPECT_EQ(back->m_strUser, "a@example.org") << c.what;
        EXPECT_EQ(back->m_strPassword, "") << c.what;
    }
    // Every field round-trips, and a reader that stops after the security
    // fields (an older version) still finds them where they were.
    CServerEntry full = oauth("custom", "client", "s1 s2");
    full.m_nSecurity = kSecurityTls;
    full.m_strTlsFingerprint = "AB";
    full.m_strOAuthSecretFile = "/home/u/secret";
    full.m_strOAuthAuthUrl = "https://a.example/auth";
    full.m_strOAuthTokenUrl = "https://a.example/token";
    full.m_strOAuthDeviceUrl = "https://a.example/device";
    const std::string text = FormatServerEntry(full);
    auto back = ParseServerEntry(text);
    // Formatting the parsed entry again must give the same text, so every OAuth field is read back
    // into the member it was written from.
    EXPECT_EQ(FormatServerEntry(*back), text);
    EXPECT_EQ(back->m_strOAuthSecretFile, "/home/u/secret");
    EXPECT_EQ(back->m_strOAuthAuthUrl, "https://a.example/auth");
    EXPECT_EQ(back->m_strOAuthTokenUrl, "https://a.example/token");
    EXPECT_EQ(back->m_strOAuthDeviceUrl, "https://a.example/device");
    // Fields 0 to 6 are local port, server port, protocol, host, name, user and password. Field 7
    // is therefore the security number and field 9 the fingerprint, with the empty CA field
    // between them.
    CFieldReader reader(text, kFieldSeparator);
    for (int i = 0; i < 7; ++i)
        reader.NextField();
    EXPECT_EQ(reader.NextField(), "1");
    reader.NextField();
    EXPECT_EQ(reader.NextField(), "AB");
    // A password entry with TLS keeps its ten fields.
    CServerEntry tls = Entry(995, 1, "h", "n");
    tls.m_nSecurity = kSecurityTls;
    // With no user, password or CA, TLS still writes empty credential fields and the security
    // number: eight fields.
    EXPECT_EQ(FormatServerEntry(tls),
              "995" + sep + "1995" + sep + "1" + sep + "h" + sep + "n" + sep + sep + sep + "1");
    // An auth method of 2 is not storable, and neither is a client id holding the separator byte.
    EXPECT_FALSE(IsStorable([&] {
        CServerEntry e = full;
        e.m_nAuthMethod = 2;
        return e;
    }()));
    EXPECT_FALSE(IsStorable(oauth("custom", "id\x87x", "")));
}

TEST_F(ServerListTest, ParseFillsMissingFieldsWithZerosAndEmptyTexts) {
    struct Case {
        std::string text;
        CServerEntry expected;
    };
    // Missing trailing fields keep their defaults: the empty text gives a default entry, and "110"
    // sets only the local port. Fields that are not numbers, as in x, y, z, read as zero, and with
    // only three fields the host stays empty.
    const std::vector<Case> cases = {
        {"", CServerEntry()},
        {"110",
         [] {
             CServerEntry e;
             e.m_nLocalPort = 110;
             return e;
         }()},
        {"x\x87y\x87z", CServerEntry()},
        {"110\x87"
         "995\x87"
         "1\x87host\x87name",
         [] {
             // A server port in the text is taken as written, not derived from the local port as
             // Entry does.
             CServerEntry e = Entry(110, 1, "host", "name");
             e.m_nServerPort = 995;
             return e;
         }()},
        {"110\x87"
         "1110\x87"
         "1\x87h\x87n\x87" +
             ReverseBits("user") + "\x87" + ReverseBits("pw") + "\x87ignored",
         Entry(110, 1, "h", "n", "user", "pw")},
        // Fields are not escaped: a 0x87 inside the name splits it.
        {"110\x87"
         "1110\x87"
         "1\x87h\x87na\x87me",
         Entry(110, 1, "h", "na", ReverseBits("me"))},
    };
    // User and password fields are stored bit-reversed and parsed back through ReverseBits, which
    // is its own inverse. An extra eighth field leaves the seven compared ones alone, and a
    // separator inside a name moves its second half into the user field, where it is reversed too.
    for (const Case& c : cases) {
        auto entry = ParseServerEntry(c.text);
        // Parsing gives an entry for every input here, even the empty text.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->m_nLocalPort, c.expected.m_nLocalPort) << c.text;
        EXPECT_EQ(entry->m_nServerPort, c.expected.m_nServerPort) << c.text;
        EXPECT_EQ(entry->m_nProtocol, c.expected.m_nProtocol) << c.text;
        EXPECT_EQ(entry->m_strHost, c.expected.m_strHost) << c.text;
        EXPECT_EQ(entry->m_strName, c.expected.m_strName) << c.text;
        EXPECT_EQ(entry->m_strUser, c.expected.m_strUser) << c.text;
        EXPECT_EQ(entry->m_strPassword, c.expected.m_strPassword) << c.text;
    }
}

TEST_F(ServerListTest, StoredServersLoadBackEqual) {
    UseProfile();
    // 'P' scrambles to a line feed and 0x90 to a tab: the profile must carry both.
    const std::vector<CServerEntry> entries = {
        Entry(110, 1, "pop.example.org", "Mail", "Peter", "Pass word P"),
        Entry(25, 0, "smtp.example.org"),
        Entry(110, 1, " spaced host ", "", "u", ""),
        Entry(600, 3, "relay", "Relay", "\x90tab",
              "\xb0"
              "cr\x0d"),
        [] {
            CServerEntry e = Entry(995, 1, "pop.example.org", "Secure");
            e.m_nSecurity = kSecurityTls;
            e.m_strTlsCaFile = "/home/u/ca file.pem";
            e.m_strTlsFingerprint = "00:11";
            return e;
        }(),
    };
    // Entries are added to the loaded list, saved, and read back through a fresh load after the
    // list is destroyed. The stored texts must therefore survive the profile's own format,
    // including spaces at both ends of a host and control bytes in the credentials.
    CServerList& list = LoadServerList();
    for (const CServerEntry& e : entries) {
        EXPECT_TRUE(IsStorable(e));
        list.Add(std::make_unique<CServerEntry>(e));
    }
    ASSERT_TRUE(list.Save());
    // Item texts taken right after saving are the reference: the reread list must yield the same
    // texts in the same order.
    const std::vector<std::string> saved = list.ItemTexts();
    DestroyServerList();
    CServerList& reread = LoadServerList();
    EXPECT_EQ(reread.ItemTexts(), saved);
    ASSERT_EQ(reread.GetCount(), entries.size());
    const CServerEntry* peter = reread.FindByName("Mail");
    ASSERT_NE(peter, nullptr);
    EXPECT_EQ(peter->m_strUser, "Peter");
    EXPECT_EQ(peter->m_strPassword, "Pass word P");
    const CServerEntry* secure = reread.FindByName("Secure");
    ASSERT_NE(secure, nullptr);
    EXPECT_EQ(secure->m_nSecurity, kSecurityTls);
    EXPECT_EQ(secure->m_strTlsCaFile, "/home/u/ca file.pem");
    EXPECT_EQ(secure->m_strTlsFingerprint, "00:11");
    // The entry on port 600 is the only one there, so position 0 finds it.
    EXPECT_EQ(reread.Find(600, 0)->m_strPassword,
              "\xb0"
              "cr\x0d");
}

TEST_F(ServerListTest, EntriesThatWouldNotReadBackAreFlagged) {
    EXPECT_FALSE(IsStorable(Entry(1, 1, "h", "na\x87me")));
    EXPECT_FALSE(IsStorable(Entry(1, 1, "h", "", "\xe1", "x")));  // scrambles to the separator
    // A password without a user is unstorable, since formatting drops it.
    EXPECT_FALSE(IsStorable(Entry(1, 1, "h", "", "", "password without user")));
    EXPECT_TRUE(IsStorable(Entry(1, 1, "h", "n", "u", "p")));
}

TEST_F(ServerListTest, ListOrderAndLookups) {
    CServerList list;
    list.Add(std::make_unique<CServerEntry>(Entry(110, 1, "p1")));
    list.Add(std::make_unique<CServerEntry>(Entry(25, 0, "s1", "Office")));
    list.Add(std::make_unique<CServerEntry>(Entry(110, 1, "p2", "Work")));
    list.Add(std::make_unique<CServerEntry>(Entry(20, 3, "r1")));
    list.Add(std::make_unique<CServerEntry>(Entry(110, 1, "p3", "Work")));
    // Iteration runs by local port ascending and keeps the order of adding within a port: 20, 25,
    // then the three entries on 110.
    EXPECT_EQ(Hosts(list), (std::vector<std::string>{"r1", "s1", "p1", "p2", "p3"}));

    struct FindCase {
        int32_t port, position;
        const char* host;
    };
    // Find counts positions only among entries on the given port, so 110/2 is the third entry
    // added there. A position below 0 or past the last, or a port with no entries, finds nothing.
    for (const FindCase& c : std::vector<FindCase>{{110, 0, "p1"},
                                                   {110, 2, "p3"},
                                                   {110, 3, nullptr},
                                                   {110, -1, nullptr},
                                                   {25, 0, "s1"},
                                                   {26, 0, nullptr}}) {
        const CServerEntry* found = list.Find(c.port, c.position);
        EXPECT_EQ(found ? found->m_strHost : std::string("none"), c.host ? c.host : "none")
            << c.port << "/" << c.position;
    }
    EXPECT_EQ(list.FindByName("Work")->m_strHost, "p2");  // first in list order
    EXPECT_EQ(list.FindByName("p1")->m_strHost, "p1");    // empty name: found by host
    // Names match case-sensitively.
    EXPECT_EQ(list.FindByName("work"), nullptr);
    EXPECT_EQ(list.FindByName("s1"), nullptr);  // has a name, so its host is not its name
    // Positions in the whole list count entries on lower ports too.
    EXPECT_EQ(list.IndexOf(list.Find(110, 1)), 3);
    // The index 3 above counts r1, s1 and p1 before p2. An entry never added to the list, or null,
    // gives -1.
    CServerEntry stranger;
    EXPECT_EQ(list.IndexOf(&stranger), -1);
    EXPECT_EQ(list.IndexOf(nullptr), -1);
    // Removing index 0 drops r1 and leaves four entries, so index 4 is past the end and fails.
    EXPECT_TRUE(list.RemoveAt(0));
    EXPECT_FALSE(list.RemoveAt(4));
    EXPECT_EQ(Hosts(list), (std::vector<std::string>{"s1", "p1", "p2", "p3"}));
}

TEST_F(ServerListTest, NextServerCyclesThroughTheDefaultPort) {
    CServerList list;
    for (const char* host : {"p0", "p1", "p2"}) {
        list.Add(std::make_unique<CServerEntry>(Entry(110, 1, host)));
    }
    list.Add(std::make_unique<CServerEntry>(Entry(111, 1, "other")));
    std::vector<std::string> seen;
    // Each call advances the slot-1 index by one, wrapping after the three entries on port 110,
    // and returns the entry at the new index. Starting from 0, the first call gives p1 and leaves
    // 1. The entry on port 111 is never chosen.
    for (int i = 0; i < 5; ++i) {
        seen.push_back(list.NextServer(1)->m_strHost);
        EXPECT_EQ(GetOptions().m_nDefaultServer[1], (i + 1) % 3);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"p1", "p2", "p0", "p1", "p2"}));

    // An index far past the last entry still yields the first entry rather than none.
    GetOptions().m_nDefaultServer[1] = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(list.NextServer(1)->m_strHost, "p0");
    EXPECT_EQ(list.NextServer(0), nullptr);  // nothing on port 25
    // With no entry for its port, the slot's index is set to 0.
    EXPECT_EQ(GetOptions().m_nDefaultServer[0], 0);
    EXPECT_EQ(list.NextServer(2), nullptr);
}

TEST_F(ServerListTest, LoadResetsDefaultsWithoutAnEntryAndSavesOnlyThen) {
    UseProfile();
    const std::string two =
        "ServersCount=2\nServer0=110\x87"
        "110\x87"
        "1\x87"
        "a\n"
        "Server1=110\x87"
        "110\x87"
        "1\x87"
        "b\n";
    // Two entries on port 110 with slot 1 set to 1, a valid position, so it is kept as it is.
    WriteProfile("[default]\n" + two + "DefaultServer1=1\n");
    LoadOptions();
    LoadServerList();
    EXPECT_EQ(GetOptions().m_nDefaultServer[1], 1);
    // Slot 0 has no entry on port 25, so its index 0 is reset to 0 and saved.
    EXPECT_EQ(Stored("default", "DefaultServer1"), "1");
    EXPECT_EQ(Stored("default", "DefaultServer0"), "0");

    // The added entry on port 25 makes slot 0 valid at 0. Slot 1 holds 5 with only two entries on
    // port 110, so loading resets it to 0 and writes the profile.
    WriteProfile("[default]\n" + two +
                 "ServersCount=3\nServer2=25\x87"
                 "25\x87"
                 "0\x87s\n" +
                 "DefaultServer1=5\nDefaultServer0=0\n");
    // Options are read again from the rewritten profile before the list loads, because the reset
    // compares their values with the entries.
    DestroyOptions();
    LoadOptions();
    // Captured after the options load and before the list load, so any change in the profile comes
    // from loading the list.
    const std::string before = ReadProfile();
    LoadServerList();
    EXPECT_EQ(GetOptions().m_nDefaultServer[1], 0);
    EXPECT_EQ(Stored("default", "DefaultServer1"), "0");
    EXPECT_NE(ReadProfile(), before);

    // The profile as the reset left it is the baseline, and reloading from it finds every slot
    // valid.
    const std::string valid = ReadProfile();
    DestroyServerList();
    LoadServerList();
    EXPECT_EQ(ReadProfile(), valid);  // nothing to reset, nothing written
}

}  // namespace
