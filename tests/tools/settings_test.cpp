// mavoctl's settings commands write the stored forms the server reads: raw
// profile bytes, 0x87 separators included.
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "mavo_version.h"
#include "tools/tool_harness.h"

namespace {

// This is the field separator inside each stored list item. Two S in a row mean an empty field.
const std::string S = "\x87";

}  // namespace

class SettingsCommands : public ToolTest {};

// init writes the registry and, next to it, the profile; both must be readable by the owner only.
TEST_F(SettingsCommands, InitMakesPrivateFilesAndRefusesToOverwrite) {
    ToolResult first = Ctl({"init"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string registry = Path("registry.ini");
    const std::string profile = Path("mavo.ini");  // next to the registry
    for (const auto& path : {registry, profile}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    const std::string stored = ReadFileBytes(registry);
    EXPECT_NE(stored.find("ProfilePath=" + profile + "\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("StoreVersion=1"), std::string::npos) << stored;

    // Without --force, a second init fails with status 1 and names the flag. It leaves the
    // registry byte for byte as it was and creates no new profile.
    ToolResult again = Ctl({"init", "--profile", Path("other.ini")});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("--force"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(registry), stored);
    EXPECT_FALSE(std::filesystem::exists(Path("other.ini")));

    // With --force, the same command succeeds and the registry points at the new profile.
    ASSERT_EQ(Ctl({"init", "--force", "--profile", Path("other.ini")}).status, 0);
    EXPECT_NE(ReadFileBytes(registry).find("ProfilePath=" + Path("other.ini")), std::string::npos);
}

TEST_F(SettingsCommands, FilterAddStoresTheFilterCodesOwnForm) {
    struct Case {
        std::vector<std::string> words;
        std::string stored;
    };
    // Each case is one `filter add` and the exact text of the stored Filter0 value. Delete and
    // keep filters store an empty value field. Extract stores two more fields: the marker ("#"
    // when none is given) and 1 or 0 for --cut. The first and third cases give the same flags in a
    // different order and store the same 3.
    const std::vector<Case> cases = {
        {{"--protocol", "pop3", "--kind", "delete", "--pattern", "x-spam", "--flags",
          "substring,ignore-case"},
         "0" + S + "1" + S + "2" + S + "x-spam" + S + S + "3"},
        {{"--protocol", "pop3", "--kind", "add", "--pattern", "X-Filtered", "--value", "yes"},
         "0" + S + "1" + S + "0" + S + "X-Filtered" + S + "yes" + S + "0"},
        // ignore-case stores the pattern lowered, anchors kept
        {{"--protocol", "pop3", "--kind", "delete", "--pattern", "^X-Spam$", "--flags",
          "ignore-case,substring"},
         "0" + S + "1" + S + "2" + S + "^x-spam$" + S + S + "3"},
        // the log file is a seventh field only with the log flag
        {{"--protocol", "smtp", "--kind", "set", "--pattern", "X-Mailer", "--value", "Mavo",
          "--flags", "log,log-after", "--log-file", "/var/tmp/x.log"},
         "0" + S + "0" + S + "1" + S + "X-Mailer" + S + "Mavo" + S + "48" + S + "/var/tmp/x.log"},
        {{"--protocol", "pop3", "--kind", "extract", "--pattern", "Subject", "--value",
          "X-Tag:", "--cut"},
         "0" + S + "1" + S + "3" + S + "Subject" + S + "X-Tag:" + S + "0" + S + "#" + S + "1"},
        {{"--protocol", "pop3", "--kind", "extract", "--pattern", "Subject", "--value",
          "X-Tag:", "--marker", "%%"},
         "0" + S + "1" + S + "3" + S + "Subject" + S + "X-Tag:" + S + "0" + S + "%%" + S + "0"},
        {{"--protocol", "pop3", "--kind", "command", "--pattern", "USER", "--value", "bob"},
         "0" + S + "1" + S + "5" + S + "USER" + S + "bob" + S + "0"},
        {{"--protocol", "smtp", "--kind", "rename", "--pattern", "X-Old", "--value", "X-New",
          "--flags", "keep-open,disabled,value-from-file"},
         "0" + S + "0" + S + "6" + S + "X-Old" + S + "X-New" + S + "76"},
        {{"--protocol", "pop3", "--kind", "keep", "--pattern", "Received"},
         "0" + S + "1" + S + "7" + S + "Received" + S + S + "0"},
    };
    // Each case uses a fresh profile, p0.ini, p1.ini and so on, made by init --force. Every stored
    // filter is therefore Filter0 with a count of 1.
    int n = 0;
    for (const auto& c : cases) {
        const std::string profile = Path("p" + std::to_string(n++) + ".ini");
        ASSERT_EQ(Ctl({"init", "--force", "--profile", profile}).status, 0);
        // m_profile is pointed at the new file before the checks read from it.
        m_profile = profile;
        std::vector<std::string> words = {"filter", "add"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        ToolResult result = Ctl(words);
        ASSERT_EQ(result.status, 0) << result.err;
        // words[3] is the kind, which names the failing case.
        EXPECT_EQ(ProfileLine("default", "Filter0").value_or("none"), "Filter0=" + c.stored)
            << c.words[3];
        EXPECT_EQ(ProfileLine("default", "FiltersCount").value_or("none"), "FiltersCount=1");
    }
}

TEST_F(SettingsCommands, ServerAddKeepsListOrderAndScramblesCredentials) {
    Init();
    // The file holds "b" and a newline. The stored scrambled password is a single byte, so the
    // newline is not part of the password.
    WriteFileBytes(Path("secret"), "b\n");
    ASSERT_EQ(
        Ctl({"server", "add", "--local-port", "1110", "--protocol", "pop3", "--host",
             "pop.example.org", "--name", "Home", "--user", "a", "--password-file", Path("secret")})
            .status,
        0);
    ASSERT_EQ(Ctl({"server", "add", "--local-port", "1025", "--protocol", "smtp", "--host",
                   "smtp.example.org"})
                  .status,
              0);
    ASSERT_EQ(Ctl({"server", "add", "--local-port", "600", "--protocol", "relay", "--host",
                   "news.example.org", "--port", "119"})
                  .status,
              0);
    // Ascending local port; "a" and "b" with their bit order reversed.
    EXPECT_EQ(ProfileLine("default", "ServersCount").value_or(""), "ServersCount=3");
    // The servers were added in the order 1110, 1025, 600 but are stored ascending by local port.
    // When --port is absent, the remote port is the protocol's default: 25 for SMTP and 110 for
    // POP3. A server without a name ends with an empty field after the host.
    EXPECT_EQ(ProfileLine("default", "Server0").value_or(""),
              "Server0=600" + S + "119" + S + "3" + S + "news.example.org" + S);
    EXPECT_EQ(ProfileLine("default", "Server1").value_or(""),
              "Server1=1025" + S + "25" + S + "0" + S + "smtp.example.org" + S);
    EXPECT_EQ(ProfileLine("default", "Server2").value_or(""), "Server2=1110" + S + "110" + S + "1" +
                                                                  S + "pop.example.org" + S +
                                                                  "Home" + S + "\x86" + S + "F");

    ToolResult list = Ctl({"server", "list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    // The listing says only whether a password is set. The next check confirms the password's text
    // appears nowhere.
    EXPECT_NE(list.out.find("\"local_port\": 1110, \"protocol\": \"pop3\", \"host\": "
                            "\"pop.example.org\", \"port\": 110, \"name\": \"Home\", \"user\": "
                            "\"a\", \"password\": true"),
              std::string::npos)
        << list.out;
    EXPECT_EQ(list.out.find("\"b\""), std::string::npos) << "the password is never printed";

    // IMAP's well-known ports follow the security mode.
    for (const auto& [security, port] : {std::pair{"tls", "993"}, std::pair{"starttls", "143"}}) {
        ASSERT_EQ(Ctl({"server", "add", "--local-port", "1143", "--protocol", "imap", "--host",
                       "imap.example.org", "--security", security})
                      .status,
                  0);
        list = Ctl({"server", "list", "--json"});
        EXPECT_NE(list.out.find("\"protocol\": \"imap\", \"host\": \"imap.example.org\", "
                                "\"port\": " +
                                std::string(port)),
                  std::string::npos)
            << list.out;
        // The IMAP entry's local port 1143 sorts after 600, 1025 and 1110, so it is index 3.
        // Removing it leaves the same three servers for the next round.
        ASSERT_EQ(Ctl({"server", "remove", "3"}).status, 0);
    }
}

TEST_F(SettingsCommands, BadInputIsRefusedWithOneLineAndChangesNothing) {
    Init();
    ASSERT_EQ(
        Ctl({"server", "add", "--local-port", "1110", "--protocol", "pop3", "--host", "h"}).status,
        0);
    ASSERT_EQ(
        Ctl({"filter", "add", "--protocol", "pop3", "--kind", "keep", "--pattern", "To"}).status,
        0);
    // The profile text is taken once, and after every refused command it must be byte for byte the
    // same.
    const std::string before = ProfileText();
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // Each case is a command that must be refused and a piece of text its message must contain.
    // With one filter stored, the valid index range is 0 to 0.
    const std::vector<Case> cases = {
        {{"server", "add", "--local-port", "70000", "--protocol", "pop3", "--host", "h"},
         "between 1 and 65535"},
        {{"server", "add", "--local-port", "1", "--protocol", "nntp", "--host", "h"},
         "unknown protocol"},
        {{"filter", "add", "--protocol", "imap", "--kind", "add", "--pattern", "X"},
         "use --protocol pop3"},
        {{"server", "add", "--local-port", "1", "--protocol", "pop3", "--host", "a" + S + "b"},
         "0x87"},
        {{"server", "add", "--local-port", "1", "--protocol", "pop3", "--host", "h", "--user", "u"},
         "--password-file"},
        {{"server", "add", "--local-port", "1", "--protocol", "relay", "--host", "h"}, "--port"},
        {{"server", "remove", "1"}, "no server 1"},
        {{"filter", "add", "--protocol", "pop3", "--kind", "frob", "--pattern", "x"},
         "unknown filter kind"},
        {{"filter", "add", "--protocol", "pop3", "--kind", "delete", "--pattern", "X" + S + "Y"},
         "0x87"},
        {{"filter", "add", "--protocol", "relay", "--kind", "keep", "--pattern", "x"},
         "smtp or pop3"},
        {{"filter", "add", "--protocol", "pop3", "--kind", "add", "--pattern", "X"},
         "an add filter needs --value"},
        {{"filter", "add", "--protocol", "pop3", "--kind", "delete", "--pattern", "X", "--value",
          "v"},
         "a delete filter takes no --value"},
        {{"server", "add", "--local-port", "1", "--protocol", "pop3", "--host", "h", "--security",
          "tls", "--tls-ca-file", "/nonexistent.pem"},
         "--tls-ca-file: cannot read the CA file /nonexistent.pem (No such file or directory)"},
        {{"filter", "test", "--protocol", "pop3", "nofile.eml"},
         "cannot read nofile.eml: No such file or directory"},
        {{"filter", "test", "--protocol", "pop3", "/"}, "cannot read /: Is a directory"},
        {{"filter", "add", "--protocol", "pop3", "--kind", "set", "--pattern", "X", "--value",
          "a\r\nBcc: x"},
         "line breaks"},
        {{"filter", "add", "--protocol", "pop3", "--kind", "keep", "--pattern", "X", "--flags",
          "log"},
         "--log-file"},
        {{"filter", "add", "--protocol", "pop3", "--kind", "keep", "--pattern", "X", "--flags",
          "loud"},
         "unknown filter flag"},
        {{"filter", "add", "--protocol", "pop3", "--kind", "keep", "--pattern", "X", "--marker",
          "#"},
         "extract"},
        {{"filter", "add", "--protocol", "pop3", "--kind", "add", "--pattern", "X", "--value",
          std::string(1100, 'v')},
         "too long"},
        {{"filter", "remove", "1"}, "between 0 and 0"},
        {{"filter", "move", "0", "1"}, "between 0 and 0"},
        {{"filter", "list", "--frobnicate"}, "unknown option --frobnicate"},
        {{"autoselect", "add", "--network", "300.1.1.1", "--mask", "255.0.0.0", "--server", "h"},
         "--network"},
        {{"autoselect", "add", "--network", "10.0.0.0", "--mask", "255.0", "--server", "h"},
         "--mask"},
        {{"autoselect", "remove", "10.0.0.0"}, "no entry"},
        {{"option", "set", "DefaultPort0", "0"}, "between 1 and 65535"},
        {{"option", "set", "AutoSelect", "maybe"}, "0 or 1"},
        {{"option", "set", "Colour", "1"}, "unknown option"},
        {{"schema", "use", "Work"}, "no schema named"},
        {{"schema", "add", "common"}, "section"},
        {{"schema", "add", "x]y"}, "cannot be a schema name"},
        {{"schema", "remove", "default"}, "only schema"},
        {{"frobnicate"}, "unknown command"},
    };
    for (const auto& c : cases) {
        ToolResult result = Ctl(c.words);
        // A refusal has a nonzero status and exactly one stderr line starting "mavoctl: ". It
        // changes nothing, whatever the command.
        EXPECT_NE(result.status, 0) << c.words[0] << " " << c.words[1];
        EXPECT_EQ(result.err.rfind("mavoctl: ", 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos)
            << "expected '" << c.message << "' in: " << result.err;
        EXPECT_EQ(ProfileText(), before) << c.words[0] << " " << c.words[1];
    }
}

TEST_F(SettingsCommands, AMissingProfileOrRegistryIsReportedNotCreated) {
    // Before any init there is no registry. The command fails with status 1, points at `mavoctl
    // init`, and must not create the registry.
    ToolResult none = Ctl({"filter", "list"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("mavoctl init"), std::string::npos) << none.err;
    EXPECT_FALSE(std::filesystem::exists(Path("registry.ini")));

    Init();
    // The registry still names the profile, but the profile file is gone. The error names that
    // path, and the command must not recreate the file.
    std::filesystem::remove(m_profile);
    ToolResult missing =
        Ctl({"filter", "add", "--protocol", "pop3", "--kind", "keep", "--pattern", "To"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("profile " + m_profile + " is missing"), std::string::npos)
        << missing.err;
    EXPECT_FALSE(std::filesystem::exists(m_profile));
}

// Removing items writes the count even when it drops to 0, and leaves no item
// key at or above it.
TEST_F(SettingsCommands, ShrinkingAListLeavesNoStaleItems) {
    struct Case {
        std::vector<std::vector<std::string>> adds;
        std::vector<std::string> remove;
        std::string countKey;
        std::string itemKey;
        std::vector<std::string> keptItems;  // raw values left, in order
    };
    // These three helpers build an add command for each kind of list. The server helper uses a
    // relay with --port 1 so that the only thing that varies is the local port.
    auto keep = [](const std::string& pattern) {
        return std::vector<std::string>{"filter", "add",  "--protocol", "pop3",
                                        "--kind", "keep", "--pattern",  pattern};
    };
    auto server = [](const std::string& port) {
        return std::vector<std::string>{"server",     "add",   "--local-port", port,
                                        "--protocol", "relay", "--host",       "h",
                                        "--port",     "1"};
    };
    auto net = [](const std::string& network) {
        return std::vector<std::string>{"autoselect", "add",       "--network", network,
                                        "--mask",     "255.0.0.0", "--server",  "s"};
    };
    // After removing the middle filter of A, B and C, C moves to index 1. Removing the only item
    // must still write a count of 0. The autoselect entry is removed by its network text, not by
    // its index.
    const std::vector<Case> cases = {
        {{keep("A"), keep("B"), keep("C")},
         {"filter", "remove", "1"},
         "FiltersCount",
         "Filter",
         {"0" + S + "1" + S + "7" + S + "A" + S + S + "0",
          "0" + S + "1" + S + "7" + S + "C" + S + S + "0"}},
        {{keep("A")}, {"filter", "remove", "0"}, "FiltersCount", "Filter", {}},
        {{server("700"), server("701")},
         {"server", "remove", "0"},
         "ServersCount",
         "Server",
         {"701" + S + "1" + S + "3" + S + "h" + S}},
        {{server("700")}, {"server", "remove", "0"}, "ServersCount", "Server", {}},
        {{net("10.0.0.0"), net("11.0.0.0")},
         {"autoselect", "remove", "10.0.0.0"},
         "SMTPAutoSelectCount",
         "SMTPAutoSelect",
         {"11.0.0.0" + S + "255.0.0.0" + S + "s"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case starts from its own fresh profile, so earlier cases leave no items behind.
        m_profile = Path("shrink" + std::to_string(n++) + ".ini");
        ASSERT_EQ(Ctl({"init", "--force", "--profile", m_profile}).status, 0);
        for (const auto& add : c.adds) {
            ASSERT_EQ(Ctl(add).status, 0) << add[0];
        }
        ToolResult result = Ctl(c.remove);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(ProfileLine("default", c.countKey).value_or("none"),
                  c.countKey + "=" + std::to_string(c.keptItems.size()));
        // Indexes below the new count must hold the kept items in order. Every index from the
        // count up to the number of items added must be gone.
        for (size_t i = 0; i < c.adds.size(); ++i) {
            const std::string key = c.itemKey + std::to_string(i);
            if (i < c.keptItems.size()) {
                EXPECT_EQ(ProfileLine("default", key).value_or("none"), key + "=" + c.keptItems[i]);
            } else {
                EXPECT_FALSE(ProfileLine("default", key).has_value()) << key << " is stale";
            }
        }
    }
}

TEST_F(SettingsCommands, FilterMoveAndPositionReorder) {
    Init();
    for (const char* pattern : {"A", "B", "C"}) {
        ASSERT_EQ(
            Ctl({"filter", "add", "--protocol", "pop3", "--kind", "keep", "--pattern", pattern})
                .status,
            0);
    }
    // Moving filter 0 to position 2 turns A, B, C into B, C, A. Adding D at position 0 then gives
    // D, B, C, A.
    ASSERT_EQ(Ctl({"filter", "move", "0", "2"}).status, 0);
    ASSERT_EQ(Ctl({"filter", "add", "--protocol", "pop3", "--kind", "keep", "--pattern", "D",
                   "--position", "0"})
                  .status,
              0);
    std::string order;
    for (int i = 0; i < 4; ++i) {
        std::string line = ProfileLine("default", "Filter" + std::to_string(i)).value_or("");
        // In a keep filter, the kind field is 7. The byte two past the first "7" and separator is
        // the pattern's single letter, so the four lines spell the order.
        order += line.substr(line.find("7" + S) + 2, 1);
    }
    EXPECT_EQ(order, "DBCA");
}

// The page edits filters in place and switches them on and off; so can the
// command line.
TEST_F(SettingsCommands, FilterEditEnableAndDisableChangeOneFilterInPlace) {
    Init();
    for (const char* pattern : {"A", "B"}) {
        ASSERT_EQ(
            Ctl({"filter", "add", "--protocol", "pop3", "--kind", "keep", "--pattern", pattern})
                .status,
            0);
    }
    // The edit replaces every field of filter 1. It changes the protocol to SMTP, which shows up
    // as 0 in the second field. Its output names the index it changed.
    ToolResult edit = Ctl({"filter", "edit", "1", "--protocol", "smtp", "--kind", "extract",
                           "--pattern", "Subject", "--value", "X-Tag", "--marker", "%", "--cut"});
    ASSERT_EQ(edit.status, 0) << edit.err;
    EXPECT_EQ(edit.out, "changed filter 1\n");
    EXPECT_EQ(ProfileLine("default", "Filter1"), "Filter1=0" + S + "0" + S + "3" + S + "Subject" +
                                                     S + "X-Tag" + S + "0" + S + "%" + S + "1");
    // Disable stores 64 in the flags field and enable stores 0 again. Every other field stays as
    // it was.
    ASSERT_EQ(Ctl({"filter", "disable", "1"}).status, 0);
    EXPECT_EQ(ProfileLine("default", "Filter1"), "Filter1=0" + S + "0" + S + "3" + S + "Subject" +
                                                     S + "X-Tag" + S + "64" + S + "%" + S + "1");
    ASSERT_EQ(Ctl({"filter", "enable", "1"}).status, 0);
    EXPECT_EQ(ProfileLine("default", "Filter1"), "Filter1=0" + S + "0" + S + "3" + S + "Subject" +
                                                     S + "X-Tag" + S + "0" + S + "%" + S + "1");
    EXPECT_EQ(ProfileLine("default", "Filter0"),
              "Filter0=0" + S + "1" + S + "7" + S + "A" + S + S + "0")
        << "the other filter is untouched";

    // The checks of add hold for edit; a bad index names the range.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"filter", "edit", "0", "--protocol", "pop3", "--kind", "delete", "--pattern", "A",
          "--value", "x"},
         "a delete filter takes no --value"},
        {{"filter", "edit", "2", "--protocol", "pop3", "--kind", "keep", "--pattern", "A"},
         "between 0 and 1"},
        {{"filter", "disable", "5"}, "between 0 and 1"},
        {{"filter", "edit", "0", "--protocol", "pop3", "--kind", "keep", "--pattern", "A",
          "--position", "1"},
         "--position"},
    };
    const std::string before = ProfileText();
    for (const auto& [words, text] : bad) {
        ToolResult result = Ctl(words);
        // These refusals must exit with status 2, and none may change the profile.
        EXPECT_EQ(result.status, 2) << words[1];
        EXPECT_NE(result.err.find(text), std::string::npos) << result.err;
    }
    EXPECT_EQ(ProfileText(), before);
}

TEST_F(SettingsCommands, SchemasSelectTheSectionOfEverySchemaValue) {
    Init();
    ASSERT_EQ(Ctl({"schema", "add", "Work"}).status, 0);
    // The list of schemas lives in its own Schemas section. DefaultSchema is an index into that
    // list and stays 0 until `schema use`.
    EXPECT_EQ(ProfileLine("Schemas", "SchemasCount").value_or(""), "SchemasCount=2");
    EXPECT_EQ(ProfileLine("Schemas", "Schema0").value_or(""), "Schema0=default");
    EXPECT_EQ(ProfileLine("Schemas", "Schema1").value_or(""), "Schema1=Work");
    EXPECT_EQ(ProfileLine("Schemas", "DefaultSchema").value_or(""), "DefaultSchema=0");

    ASSERT_EQ(Ctl({"schema", "use", "Work"}).status, 0);
    EXPECT_EQ(ProfileLine("Schemas", "DefaultSchema").value_or(""), "DefaultSchema=1");
    // The filter goes to the current schema, Work. The global --schema option sends this one
    // option to the default section instead.
    ASSERT_EQ(
        Ctl({"filter", "add", "--protocol", "smtp", "--kind", "keep", "--pattern", "To"}).status,
        0);
    ASSERT_EQ(Ctl({"--schema", "default", "option", "set", "DefaultPort0", "2525"}).status, 0);
    EXPECT_TRUE(ProfileLine("Work", "Filter0").has_value());
    EXPECT_FALSE(ProfileLine("default", "Filter0").has_value());
    EXPECT_EQ(ProfileLine("default", "DefaultPort0").value_or(""), "DefaultPort0=2525");
    EXPECT_FALSE(ProfileLine("Work", "DefaultPort0").has_value());

    ToolResult list = Ctl({"schema", "list", "--json"});
    EXPECT_EQ(list.out,
              "[{\"index\": 0, \"name\": \"default\", \"current\": false}, {\"index\": 1, "
              "\"name\": \"Work\", \"current\": true}]\n");

    // After default at index 0 is removed, Work moves to index 0, and DefaultSchema follows it to
    // 0. Schema1 is removed rather than left behind.
    ASSERT_EQ(Ctl({"schema", "remove", "default"}).status, 0);
    EXPECT_EQ(ProfileLine("Schemas", "SchemasCount").value_or(""), "SchemasCount=1");
    EXPECT_EQ(ProfileLine("Schemas", "Schema0").value_or(""), "Schema0=Work");
    EXPECT_FALSE(ProfileLine("Schemas", "Schema1").has_value());
    EXPECT_EQ(ProfileLine("Schemas", "DefaultSchema").value_or(""), "DefaultSchema=0");
}

TEST_F(SettingsCommands, AutoSelectItemsAreStoredInNetworkTextOrder) {
    Init();
    ASSERT_EQ(Ctl({"autoselect", "add", "--network", "192.168.1.0", "--mask", "255.255.255.0",
                   "--server", "Office"})
                  .status,
              0);
    ASSERT_EQ(Ctl({"autoselect", "add", "--network", "10.0.0.0", "--mask", "255.0.0.0", "--server",
                   "Home"})
                  .status,
              0);
    EXPECT_EQ(ProfileLine("default", "SMTPAutoSelect0").value_or(""),
              "SMTPAutoSelect0=10.0.0.0" + S + "255.0.0.0" + S + "Home");
    EXPECT_EQ(ProfileLine("default", "SMTPAutoSelect1").value_or(""),
              "SMTPAutoSelect1=192.168.1.0" + S + "255.255.255.0" + S + "Office");
    // An entry for a network that is already stored is refused with status 2, even with a
    // different mask.
    ToolResult duplicate = Ctl({"autoselect", "add", "--network", "10.0.0.0", "--mask",
                                "255.255.0.0", "--server", "Other"});
    EXPECT_EQ(duplicate.status, 2);
    EXPECT_NE(duplicate.err.find("has an entry already"), std::string::npos);
}

TEST_F(SettingsCommands, OptionsGoToTheirSections) {
    Init();
    struct Case {
        std::string name, value, section, line;
    };
    // "on" and "yes" are stored as 1, while "2" and "-5" are kept as given. Each option goes to
    // either the current schema's section or Common.
    const std::vector<Case> cases = {
        {"DefaultPort1", "1995", "default", "DefaultPort1=1995"},
        {"ConnectTimeout", "0", "default", "ConnectTimeout=0"},
        {"POPCycleChange", "on", "default", "POPCycleChange=1"},
        {"AutoSelect", "yes", "Common", "AutoSelect=1"},
        {"LocalConnOnly", "0", "Common", "LocalConnOnly=0"},
        {"AllowOtherUsers", "on", "Common", "AllowOtherUsers=1"},
        {"Enabled", "2", "Common", "Enabled=2"},
        {"ListOptions", "-5", "Common", "ListOptions=-5"},
    };
    for (const auto& c : cases) {
        ToolResult result = Ctl({"option", "set", c.name, c.value});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(ProfileLine(c.section, c.name).value_or("none"), c.line);
    }
    EXPECT_EQ(Ctl({"option", "get", "DefaultPort1"}).out, "1995\n");
    // StopMode was never set, so `option get` prints its default.
    EXPECT_EQ(Ctl({"option", "get", "StopMode"}).out, "2\n");  // never set: the default
}

TEST_F(SettingsCommands, StatsReadsAndResetsTheCounters) {
    Init();
    // The profile is replaced with only a Common section. 5000000000 is too large for 32 bits, -7
    // is negative, and "12abc" has trailing letters.
    WriteFileBytes(m_profile, "[Common]\nMessagesIn=5000000000\nBytesIn=-7\nCutData=12abc\n");
    ToolResult stats = Ctl({"stats", "--json"});
    ASSERT_EQ(stats.status, 0) << stats.err;
    // The large count prints whole, the negative value is kept, "12abc" gives its leading digits
    // 12, and every counter that is absent prints 0, in this fixed key order.
    EXPECT_EQ(stats.out,
              "{\"MessagesIn\": 5000000000, \"MessagesOut\": 0, \"BytesIn\": -7, \"BytesOut\": 0, "
              "\"CutData\": 12, \"FilteredData\": 0, \"ConnectionsCount\": 0, "
              "\"UnfilteredMessages\": 0}\n");
    ASSERT_EQ(Ctl({"stats", "--reset"}).status, 0);
    // The reset writes an explicit 0 for each counter, including ones that were absent before it.
    for (const char* key : {"MessagesIn", "BytesIn", "CutData", "ConnectionsCount"}) {
        EXPECT_EQ(ProfileLine("Common", key).value_or("none"), std::string(key) + "=0");
    }
}

TEST_F(SettingsCommands, FilterTestShowsWhatTheFiltersDo) {
    Init();
    ASSERT_EQ(Ctl({"filter", "add", "--protocol", "pop3", "--kind", "delete", "--pattern", "x-spam",
                   "--flags", "substring,ignore-case"})
                  .status,
              0);
    ASSERT_EQ(Ctl({"filter", "add", "--protocol", "pop3", "--kind", "set", "--pattern", "Subject",
                   "--value", "checked", "--flags", "log", "--log-file", Path("filter.log")})
                  .status,
              0);
    ASSERT_EQ(Ctl({"filter", "add", "--protocol", "pop3", "--kind", "add", "--pattern",
                   "X-Filtered", "--value", "yes"})
                  .status,
              0);
    struct Case {
        std::string protocol, input, output;
    };
    // The mail uses LF line ends. For POP3, X-Spam-Flag goes because "x-spam" matches it ignoring
    // case, Subject becomes "checked", and X-Filtered is added after the last header. For SMTP the
    // mail comes out unchanged, since every filter here is for POP3.
    const std::string mail = "From: a\nX-Spam-Flag: YES\nSubject: hi\n\nbody\n";
    const std::vector<Case> cases = {
        {"pop3", mail, "From: a\nSubject: checked\nX-Filtered: yes\n\nbody\n"},
        {"smtp", mail, mail},
        // CR LF input stays CR LF
        {"pop3", "X-SPAM: 1\r\nTo: b\r\n\r\n", "To: b\r\nX-Filtered: yes\r\n\r\n"},
    };
    for (const auto& c : cases) {
        WriteFileBytes(Path("mail.eml"), c.input);
        ToolResult result = Ctl({"filter", "test", "--protocol", c.protocol, Path("mail.eml")});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.output) << c.protocol;
        // "-" reads the message from standard input.
        ToolResult piped = Ctl({"filter", "test", "--protocol", c.protocol, "-"}, c.input);
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.out, c.output) << c.protocol;
    }
    // The set filter has the log flag, yet a test run writes no log file.
    EXPECT_FALSE(std::filesystem::exists(Path("filter.log"))) << "a test writes no log";
}

// What a listing shows of how each server's certificate is checked, and the
// warning for an entry that cannot have its local port.
TEST_F(SettingsCommands, ServerListShowsTlsChecksAndAddWarnsOfATakenPort) {
    Init();
    // This makes 1110 the POP3 default port, so the two POP3 entries below share it without a
    // warning.
    ASSERT_EQ(Ctl({"option", "set", "DefaultPort1", "1110"}).status, 0);
    const std::string pem = Path("ca.pem");
    // A self-signed certificate valid for two days is made to serve as the CA file. A nonzero exit
    // from openssl stops the test.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=ca -days 2 "
                           "-keyout " +
                           Path("ca.key") + " -out " + pem + " 2>/dev/null")
                              .c_str()),
              0);
    struct Case {
        std::vector<std::string> words;
        std::string warning;  // on stderr; empty: none
    };
    // Each case gives the arguments of one `server add` and the exact stderr expected. A clash
    // only produces a warning; the add still succeeds with status 0.
    const std::vector<Case> cases = {
        {{"--local-port", "1110", "--protocol", "pop3", "--host", "a", "--name", "plain"}, ""},
        // A second POP3 entry on the POP3 default port is a choice, no clash.
        {{"--local-port", "1110", "--protocol", "pop3", "--host", "b", "--name", "system",
          "--security", "tls"},
         ""},
        {{"--local-port", "2000", "--protocol", "relay", "--host", "c", "--port", "9", "--name",
          "ca", "--security", "tls", "--tls-ca-file", pem},
         ""},
        {{"--local-port", "2000", "--protocol", "relay", "--host", "d", "--port", "9", "--name",
          "pinned", "--security", "tls", "--tls-fingerprint", std::string(64, 'a')},
         "mavoctl: warning: local port 2000 is taken by server ca (relay) already, so this one "
         "gets no listener (entries share a port only as choices on their protocol's default "
         "port, DefaultPort0 or DefaultPort1)\n"},
        {{"--local-port", "1110", "--protocol", "smtp", "--host", "e", "--name", "smtp"},
         "mavoctl: warning: local port 1110 is taken by server plain (pop3) already, so this one "
         "gets no listener (entries share a port only as choices on their protocol's default "
         "port, DefaultPort0 or DefaultPort1)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {"server", "add"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        ToolResult result = Ctl(words);
        EXPECT_EQ(result.status, 0) << result.err;
        // words[5] is the host, which names the failing case.
        EXPECT_EQ(result.err, c.warning) << c.words[5];
    }
    ToolResult list = Ctl({"server", "list"});
    // Each pattern matches one listing row: the server's name, then how its certificate is
    // checked. A fingerprint is shown as its first sixteen characters followed by "...".
    for (const std::string& row : std::vector<std::string>{
             "plain .*plain +password\n", "system .*tls +system CAs +password\n",
             "ca .*tls +CA file " + pem + " +password\n",
             "pinned .*tls +sha256 aaaaaaaaaaaaaaaa... +password\n"}) {
        EXPECT_TRUE(std::regex_search(list.out, std::regex(row))) << row << "\n" << list.out;
    }
    // Names are listed ascending by local port, with entries that share a port kept in the order
    // they were added: plain, system and smtp at 1110, then ca and pinned at 2000.
    EXPECT_EQ(Ctl({"server", "list", "--names"}).out, "plain\nsystem\nsmtp\nca\npinned\n");
    // mavoctl must report the same version that the man pages name.
    EXPECT_EQ(Ctl({"--version"}).out, std::string("mavoctl ") + MAVO_VERSION + "\n");
}
