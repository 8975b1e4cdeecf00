// The settings check: each kind of line that does not read back as written is
// found on its line with what the server reads instead, a clean profile gives
// nothing, and an editor's UTF-8 conversion is undone to the original bytes.
#include "config/settings_check.h"

#include <gtest/gtest.h>

#include <optional>

#include "config/editor_encoding.h"
#include "config/item_check.h"
#include "settings_fixture.h"

namespace {

// The field separator byte, kept as a string so that profile texts can be built with +.
const std::string S = "\x87";

// The profile mavoctl writes for one POP3 server, one filter and one
// auto-select entry.
std::string CleanProfile() {
    // Fields within each item are joined by S, and MessagesIn is above 32 bits; none of this may
    // give a finding.
    return "[Common]\nEnabled=1\nLocalConnOnly=1\nMessagesIn=5000000000\n"
           "[Schemas]\nSchemasCount=1\nSchema0=default\nDefaultSchema=0\n"
           "[default]\nDefaultPort1=1110\nConnectTimeout=60\nServersCount=1\n"
           "Server0=1110" +
           S + "995" + S + "1" + S + "pop.example.org" + S + "in" + S + S + S +
           "1\nFiltersCount=1\nFilter0=0" + S + "1" + S + "2" + S + "X-Spam" + S + S +
           "3\n"
           "SMTPAutoSelectCount=1\nSMTPAutoSelect0=10.0.0.0" +
           S + "255.0.0.0" + S + "in\n";
}

// Puts the formatted findings one per line, so a whole result compares as one string and an empty
// string means no finding.
std::string Findings(const std::vector<CSettingsFinding>& findings) {
    std::string text;
    for (const CSettingsFinding& f : findings)
        text += FormatFinding(f) + "\n";
    return text;
}

}  // namespace

TEST(SettingsCheck, ACleanProfileAndRegistryGiveNothing) {
    // The second argument is the name printed in front of each finding, as in p:4:.
    EXPECT_EQ(Findings(CheckProfileText(CleanProfile(), "p")), "");
    // The one section the server reads holds a profile path and StoreVersion 1, so nothing is
    // reported.
    EXPECT_EQ(Findings(CheckRegistryText("[SOFTWARE\\Quillon\\Mavo]\nProfilePath=/x/mavo.ini\n"
                                         "StoreVersion=1\n",
                                         "r")),
              "");
}

TEST(SettingsCheck, EveryMistypedLineIsFoundWithWhatItReadsAs) {
    struct Case {
        const char* what;
        std::string profile;
        std::string finding;  // the whole finding: "p:LINE: text"
    };
    const std::string head = "[Common]\nEnabled=1\n[default]\n";  // lines 1 to 3
    // Each finding gives the name, the line and what the server makes of the text. A number reads
    // as its leading digits, so 1711O reads as 1711. A header without ']' leaves the keys below it
    // in the previous section or in none. A repeated key is found regardless of case. An address
    // part of 300 wraps to 300 − 256 = 44. A separator saved as C2 87 still contains 0x87, so the
    // fields still split, while E2 80 A1 has none, so the whole entry becomes one field.
    const Case cases[] = {
        {"a letter O in a port", head + "DefaultPort1=1711O\n",
         "p:4: DefaultPort1=1711O is not a number: reads as 1711"},
        {"a letter O in a time-out", head + "ConnectTimeout=6O\n",
         "p:4: ConnectTimeout=6O is not a number: reads as 6"},
        {"a port out of range", head + "DefaultPort0=70000\n",
         "p:4: DefaultPort0=70000 is not a port (1 to 65535)"},
        {"a counter of letters", "[Common]\nBytesIn=lots\n",
         "p:2: BytesIn=lots is not a number: reads as 0"},
        {"a section that never closes", "[Common\nMessagesIn=7\n",
         "p:1: the section header [Common has no closing ']': it is ignored, so the keys below "
         "it belong to no section and are never read\np:2: MessagesIn is outside any section: "
         "never read"},
        {"a section that never closes after another", head + "[Common\nMessagesIn=7\n",
         "p:4: the section header [Common has no closing ']': it is ignored, so the keys below "
         "it count as part of [default]\np:5: MessagesIn belongs in [Common]: never read here"},
        {"an unknown key", head + "ConectTimeout=5\n",
         "p:4: ConectTimeout is no setting of a schema's section: never read"},
        {"a schema key in Common", "[Common]\nDefaultPort1=1110\n",
         "p:2: DefaultPort1 belongs in the schema's section [default]: never read here"},
        {"a key given twice", head + "ConnectTimeout=5\nconnecttimeout=9\n",
         "p:5: connecttimeout appears again in [default] (first at line 4): this one is never "
         "read"},
        {"junk", head + "hello\n",
         "p:4: 'hello' is neither a section header, a key=value line nor a ; comment: ignored"},
        {"a section of no schema", head + "[Work]\nConnectTimeout=5\n",
         "p:4: [Work] is no schema (schemas: default): its keys are never read"},
        {"an item beyond the count",
         head + "ServersCount=0\nServer0=1" + S + "2" + S + "1" + S + "h\n",
         "p:5: Server0 is never read: ServersCount is 0"},
        {"items without a count", head + "Filter0=0" + S + "1" + S + "2" + S + "X" + S + S + "0\n",
         "p:4: Filter0 is never read: there is no FiltersCount"},
        {"a missing item", head + "ServersCount=1\n",
         "p:4: Server0 is missing: it reads as an empty server entry (smtp, local port 0)"},
        {"a server port with a letter",
         head + "ServersCount=1\nServer0=1711O" + S + "110" + S + "1" + S + "h\n",
         "p:5: Server0: local port '1711O' is not a number: reads as 1711"},
        {"a server of an unknown protocol",
         head + "ServersCount=1\nServer0=1110" + S + "110" + S + "2" + S + "h\n",
         "p:5: Server0: protocol 2 is none of smtp (0), pop3 (1) and relay (3)"},
        {"separators saved as C2 87",
         head + "ServersCount=1\nServer0=17110\xC2\x87"
                "110\xC2\x87"
                "1\xC2\x87"
                "h\n",
         "p:5: Server0: its field separators (the byte 0x87) were saved as UTF-8 (C2 87) by an "
         "editor, so it reads as local port 17110, server port 110, protocol pop3, host "
         "'h'; 'mavoctl check --repair' restores them\np: an editor saved this file as UTF-8, "
         "which turns the field separator (the byte 0x87) and every other byte above 0x7f into "
         "two or three bytes; 'mavoctl check --repair' restores the bytes"},
        {"separators saved as E2 80 A1",
         head + "ServersCount=1\nServer0=17110\xE2\x80\xA1"
                "110\xE2\x80\xA1"
                "1\xE2\x80\xA1"
                "h\n",
         "p:5: Server0: its field separators (the byte 0x87) were saved as UTF-8 (E2 80 A1) by "
         "an editor, so it reads as local port 17110, server port 0, protocol smtp, host ''; "
         "'mavoctl check --repair' restores them\np: an editor saved this file as UTF-8, which "
         "turns the field separator (the byte 0x87) and every other byte above 0x7f into two or "
         "three bytes; 'mavoctl check --repair' restores the bytes"},
        {"filter flags with a letter",
         head + "FiltersCount=1\nFilter0=0" + S + "1" + S + "2" + S + "X" + S + S + "1x\n",
         "p:5: Filter0: flags '1x' is not a number: reads as 1"},
        {"a filter of another version",
         head + "FiltersCount=1\nFilter0=1" + S + "1" + S + "2" + S + "X" + S + S + "0\n",
         "p:5: Filter0: version 1 is not 0: the filter is never read"},
        {"an extract filter with a bad cut flag",
         head + "FiltersCount=1\nFilter0=0" + S + "1" + S + "3" + S + "Subject" + S + "X" + S +
             "0" + S + "#" + S + "y\n",
         "p:5: Filter0: cut flag 'y' is not a number: reads as 0"},
        {"an auto-select network that is no address",
         head + "SMTPAutoSelectCount=1\nSMTPAutoSelect0=10.0.0.300" + S + "255.0.0.0" + S + "in\n",
         "p:5: SMTPAutoSelect0: network '10.0.0.300' reads as 10.0.0.44"},
        {"a default schema that does not exist",
         "[Schemas]\nSchemasCount=1\nSchema0=default\nDefaultSchema=3\n",
         "p:4: DefaultSchema=3 names no schema: the first one is used"},
    };
    // Each profile must give exactly the listed findings and nothing more; the final newline comes
    // from Findings.
    for (const Case& c : cases) {
        EXPECT_EQ(Findings(CheckProfileText(c.profile, "p")), c.finding + "\n") << c.what;
    }
}

TEST(SettingsCheck, RegistryFindingsSayWhatTheServerDoes) {
    struct Case {
        std::string registry, finding;
    };
    // Only one section and the keys ProfilePath and StoreVersion are read; a misnamed section
    // gives two findings, one for itself and one for the section that is missing.
    const Case cases[] = {
        {"[SOFTWARE\\Quillon\\Mavo]\nProfilePath=/p\nStoreVersion=2\n",
         "r:3: StoreVersion=2 reads as 2: the server starts only with 1"},
        {"[SOFTWARE\\Quillon\\Mavo]\nProfilePath=/p\nStoreVersion=1x\n",
         "r:3: StoreVersion=1x is not a number: reads as 1"},
        {"[SOFTWARE\\Quillon\\Mavo]\nStoreVersion=1\n",
         "r:1: names no ProfilePath: the server runs on defaults and mavoctl changes nothing; run "
         "'mavoctl init --force'"},
        {"[SOFTWARE\\Quillon\\Mavo]\nProfilePath=/p\nStoreVersion=1\nProfilPath=/q\n",
         "r:4: ProfilPath is never read (only ProfilePath and StoreVersion are)"},
        {"[Mavo]\nProfilePath=/p\n",
         "r:1: [Mavo] is never read (the settings are in [SOFTWARE\\Quillon\\Mavo])\nr: has no "
         "section [SOFTWARE\\Quillon\\Mavo]: run 'mavoctl init --force'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Findings(CheckRegistryText(c.registry, "r")), c.finding + "\n") << c.registry;
}

TEST(SettingsCheck, NumbersReadBackOnlyWhenPlain) {
    // Plain means an optional sign and digits only, within 32 bits by default: 2147483647 is the
    // largest accepted, and surrounding spaces or a 0x prefix fail.
    const std::pair<std::string, bool> cases[] = {
        {"0", true},           {"-5", true},  {"+7", true},    {"2147483647", true},
        {"2147483648", false}, {"", false},   {"-", false},    {"1711O", false},
        {" 5", false},         {"5 ", false}, {"0x10", false}, {"12abc", false},
    };
    for (const auto& [text, plain] : cases)
        EXPECT_EQ(IsPlainNumber(text), plain) << "'" << text << "'";
    // With the second argument true the limit is 64 bits, so 5000000000 passes but a 20-digit
    // value does not.
    EXPECT_TRUE(IsPlainNumber("5000000000", true));
    EXPECT_FALSE(IsPlainNumber("99999999999999999999", true));
}

// What an editor does when it opens the profile as Latin-1 or Windows-1252 and
// saves it as UTF-8, undone: every byte comes back, also those of a value
// that was UTF-8 itself.
TEST(SettingsCheck, AnEditorsUtf8ConversionIsUndoneToTheOriginalBytes) {
    // Adds a [Work] server whose host contains the single byte E9 and whose last field is already
    // UTF-8, so the undo must restore both kinds of byte.
    const std::string original = CleanProfile() + "[Work]\nServersCount=1\nServer0=1" + S + "2" +
                                 S + "1" + S + "h\xE9te" + S +
                                 "Gr\xC3\xBC\xC3\x9F"
                                 "e\n";
    // Latin1ToUtf8 plays the editor: each byte above 0x7f becomes two bytes, so the separator
    // becomes C2 87.
    const std::string latin1 = Latin1ToUtf8(original);
    // The conversion must change the text, or the checks below would pass on unchanged input.
    ASSERT_NE(latin1, original);
    EXPECT_TRUE(SavedAsUtf8ByEditor(latin1));
    EXPECT_FALSE(SavedAsUtf8ByEditor(original)) << "raw 0x87 bytes are no UTF-8";
    EXPECT_EQ(UndoEditorUtf8(latin1), original);

    // Windows-1252 reads 0x87 as the double dagger, U+2021.
    std::string cp1252;
    // Replaces each two-byte separator with its three-byte Windows-1252 form and skips the second
    // byte; every other byte is copied unchanged.
    for (size_t at = 0; at < latin1.size(); ++at) {
        if (latin1.compare(at, 2, kSeparatorAsLatin1Utf8) == 0) {
            cp1252 += kSeparatorAsCp1252Utf8;
            ++at;
        } else {
            cp1252 += latin1[at];
        }
    }
    EXPECT_TRUE(SavedAsUtf8ByEditor(cp1252));
    // Both encoded forms of the separator must map back to the single byte 0x87.
    EXPECT_EQ(UndoEditorUtf8(cp1252), original);

    // A character neither encoding has, and bytes that are no UTF-8, cannot be undone.
    EXPECT_EQ(UndoEditorUtf8("a\xC2\x87\xE4\xB8\xAD"), std::nullopt);
    EXPECT_EQ(UndoEditorUtf8("a\xC2\x87\xC3"), std::nullopt);
    EXPECT_EQ(UndoEditorUtf8("a\xC0\x80"), std::nullopt) << "an overlong form";
}

// Uses the fixture's directory and profile path to test why the settings files cannot be opened.
class SettingsCheckFiles : public SettingsTest {};

TEST_F(SettingsCheckFiles, WhyTheSettingsCannotBeOpened) {
    const std::string registry = (m_dir / "registry.ini").string();
    // With no registry file yet, the problem names the registry path under m_dir.
    EXPECT_EQ(SettingsOpenProblem(), "no settings at " + registry + ": run 'mavoctl init'");
    // A stored StoreVersion of 2 turns the problem into a version mismatch.
    ASSERT_TRUE(mavo::platform::SaveValue("", "StoreVersion", "2"));
    EXPECT_EQ(SettingsOpenProblem(), "the settings at " + registry +
                                         " have StoreVersion '2', not 1: run 'mavoctl init "
                                         "--force'");
    // After UseProfile the settings open with no problem.
    UseProfile();
    EXPECT_EQ(SettingsOpenProblem(), "");
    EXPECT_EQ(ProfileReadProblem(m_profile), "") << "a profile not made yet is fine";
    // A directory at the profile path is refused, and it is removed afterwards so the profile can
    // be written next.
    std::filesystem::create_directory(m_profile);
    EXPECT_EQ(ProfileReadProblem(m_profile), "the profile " + m_profile + " is not a regular file");
    std::filesystem::remove(m_profile);

    WriteProfile("[default]\nDefaultPort1=1711O\n");
    // CheckSettings reads the profile named by the settings, so its findings carry the profile's
    // full path instead of a short name.
    CSettingsCheck check = CheckSettings();
    EXPECT_EQ(check.profilePath, m_profile);
    EXPECT_EQ(Findings(check.findings),
              m_profile + ":2: DefaultPort1=1711O is not a number: reads as 1711\n");
    // The warning counts the findings and quotes them in parentheses, and a profile that reads
    // back as written gives an empty warning.
    EXPECT_EQ(SettingsWarning(check),
              "1 place in the settings does not read back as written (" + m_profile +
                  ":2: DefaultPort1=1711O is not a number: reads as 1711); run 'mavoctl check'");
    WriteProfile(CleanProfile());
    EXPECT_EQ(SettingsWarning(CheckSettings()), "");
}
