// mavoctl check on profiles edited by hand: each mistake is listed with its
// line and what the server reads instead, --repair restores a profile an
// editor saved as UTF-8 to its original bytes, and every other command warns
// once while something is wrong.
#include <algorithm>

#include "tools/tool_harness.h"

namespace {

// A single high byte. The repair test asserts that the written profile contains it, so the UTF-8
// conversion is sure to alter the file.
const std::string S = "\x87";

// Latin-1 bytes as an editor saves them in UTF-8.
std::string AsUtf8(const std::string& bytes) {
    // Each byte below 0x80 is copied. Each other byte becomes two bytes, for example 0xE9 gives
    // 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// Counts newline characters, so text without a final newline counts one line fewer than it shows.
int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

class CheckCommand : public ToolTest {
  protected:
    // Two servers and a filter, as mavoctl writes them.
    void Populate() {
        // Init comes first so the later Ctl calls have a profile to write to; any failed step
        // stops Populate through ASSERT_EQ.
        Init();
        ASSERT_EQ(Ctl({"server", "add", "--local-port", "17110", "--protocol", "pop3", "--host",
                       "pop.example.org", "--name", "in"})
                      .status,
                  0);
        ASSERT_EQ(Ctl({"server", "add", "--local-port", "17111", "--protocol", "smtp", "--host",
                       "smtp.example.org", "--name", "caf\xE9"})
                      .status,
                  0);
        ASSERT_EQ(Ctl({"filter", "add", "--protocol", "pop3", "--kind", "add", "--pattern",
                       "X-Seen", "--value",
                       "Gr\xC3\xBC\xC3\x9F"
                       "e"})
                      .status,
                  0);
        ASSERT_EQ(Ctl({"option", "set", "ConnectTimeout", "6"}).status, 0);
    }
    // 1-based line of the first occurrence of text in the profile as it now is on disk, or -1 if
    // absent. Text found after two newlines gives Lines = 2, so it returns 3.
    int LineOf(const std::string& text) {
        std::string profile = ProfileText();
        size_t at = profile.find(text);
        return at == std::string::npos ? -1 : Lines(profile.substr(0, at)) + 1;
    }
};

TEST_F(CheckCommand, ACleanProfileReadsBackAsWritten) {
    Populate();
    ToolResult result = Ctl({"check"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, Path("registry.ini") + " and " + m_profile + " read back as written\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(CheckCommand, MistypedValuesAreListedWithWhatTheyReadAs) {
    Populate();
    std::string profile = ProfileText();
    auto replace = [&](const std::string& from, const std::string& to) {
        size_t at = profile.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        profile.replace(at, from.size(), to);
    };
    replace("Server0=17110", "Server0=1711O");
    replace("ConnectTimeout=6", "ConnectTimeout=6O");
    replace("[Common]", "[Common");
    WriteFileBytes(m_profile, profile);
    // Taken after the edited profile is written, since LineOf reads the file, so the numbers match
    // what check reports.
    const int server = LineOf("Server0="), timeout = LineOf("ConnectTimeout="),
              common = LineOf("[Common");

    ToolResult result = Ctl({"check"});
    EXPECT_EQ(result.status, 1);
    // Each expected line is searched for anywhere in the output, so their order and any further
    // lines do not matter.
    for (const std::string& expected :
         {m_profile + ":" + std::to_string(server) +
              ": Server0: local port '1711O' is not a number: reads as 1711\n",
          m_profile + ":" + std::to_string(timeout) +
              ": ConnectTimeout=6O is not a number: reads as 6\n",
          m_profile + ":" + std::to_string(common) +
              ": the section header [Common has no closing ']': it is ignored, so the keys "
              "below it count as part of [default]\n",
          m_profile + ":" + std::to_string(LineOf("Enabled=")) +
              ": Enabled belongs in [Common]: never read here\n"}) {
        EXPECT_NE(result.out.find(expected), std::string::npos) << expected << result.out;
    }

    // Any other command still works, after one line of warning.
    ToolResult list = Ctl({"server", "list"});
    EXPECT_EQ(list.status, 0);
    // The warning must be a single line of stderr, however many findings there are.
    EXPECT_EQ(Lines(list.err), 1) << list.err;
    // rfind with position 0 tests for a prefix. The count in the warning must equal the number of
    // lines check printed, one per finding.
    EXPECT_EQ(list.err.rfind("mavoctl: warning: " + std::to_string(Lines(result.out)) +
                                 " places in the settings do not read back as written (",
                             0),
              0u)
        << list.err;
    EXPECT_NE(list.err.find("); run 'mavoctl check'\n"), std::string::npos) << list.err;
}

TEST_F(CheckCommand, RepairUndoesAnEditorsUtf8Conversion) {
    Populate();
    const std::string original = ProfileText();
    // Without the high byte AsUtf8 would return the profile unchanged, and the repair would have
    // nothing to undo.
    ASSERT_NE(original.find(S), std::string::npos);
    const std::string mangled = AsUtf8(original);
    WriteFileBytes(m_profile, mangled);

    // What the server would read: every field ends in a stray C2 byte.
    ToolResult list = Ctl({"server", "list", "--json"});
    EXPECT_NE(list.out.find("\"host\": \"pop.example.org\\u00c2\""), std::string::npos) << list.out;
    ToolResult check = Ctl({"check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find(":" + std::to_string(LineOf("Server0=")) +
                             ": Server0: its field separators (the byte 0x87) were saved as "
                             "UTF-8 (C2 87) by an editor"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find(m_profile + ": an editor saved this file as UTF-8"), std::string::npos)
        << check.out;

    // The repair writes the mangled file to a .bak copy, restores the profile, and then runs the
    // same read-back check, which must now pass.
    ToolResult repair = Ctl({"check", "--repair"});
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    EXPECT_EQ(repair.out, "repaired " + m_profile + " (as it was: " + m_profile + ".bak)\n" +
                              Path("registry.ini") + " and " + m_profile +
                              " read back as written\n");
    EXPECT_EQ(ProfileText(), original) << "the original bytes";
    // The backup holds the bytes as they were before the repair, not the restored ones.
    EXPECT_EQ(ReadFileBytes(m_profile + ".bak"), mangled);
    EXPECT_NE(Ctl({"server", "list", "--json"}).out.find("\"host\": \"pop.example.org\""),
              std::string::npos);

    // A second repair finds nothing to do and keeps the file.
    ToolResult again = Ctl({"check", "--repair"});
    EXPECT_EQ(again.status, 0);
    // A second repair must report nothing and, as the next check shows, leave the restored bytes
    // unchanged.
    EXPECT_EQ(again.out.rfind("nothing to repair", 0), 0u) << again.out;
    EXPECT_EQ(ProfileText(), original);
}
