// What is installed besides the programs: the man pages render without a
// warning and say what the programs say; the bash completion offers commands,
// options and the names the settings hold; `make install` puts every file
// under PREFIX.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "mavo_version.h"
#include "tools/tool_harness.h"

namespace {

// This is the source tree root; man pages, the completion script and the install script are all
// read from it.
const std::string kSource = MAVO_SOURCE_DIR;

// Output of a shell command run with a time limit, and its exit status.
ToolResult Shell(const std::string& command, const std::string& input = "") {
    // The command runs under bash -c with `input` on its standard input, and gets up to thirty
    // seconds. A status of -1 means it did not end in that time.
    ChildProcess child;
    EXPECT_TRUE(child.Start({"/bin/bash", "-c", command}, input));
    ToolResult result = child.Wait(std::chrono::seconds(30));
    EXPECT_NE(result.status, -1) << command << " did not end in time";
    return result;
}

}  // namespace

// This fixture adds a way to call the bash completion function directly, without an interactive
// shell.
class Docs : public ToolTest {
  protected:
    // What the completion offers for the words typed so far (the last one
    // being completed), one word a line.
    std::string Complete(const std::vector<std::string>& words) {
        // Each word is put in single quotes to form the COMP_WORDS array. For example, {"mavoctl",
        // "server", ""} gives " 'mavoctl' 'server' ''" and COMP_CWORD=2, so the empty last word is
        // the one completed.
        std::string array;
        for (const std::string& word : words)
            array += " '" + word + "'";
        // The build directory is put first on PATH, so any mavoctl the completion script runs is
        // the one just built. _mavoctl fills COMPREPLY, and printf prints one entry per line,
        // which is the form the tests compare against.
        ToolResult result = Shell("PATH='" + std::string(MAVO_BUILD_DIR) + "':$PATH; source '" +
                                  kSource + "/packaging/mavoctl.bash-completion'; COMP_WORDS=(" +
                                  array + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                                  "; _mavoctl; printf '%s\\n' \"${COMPREPLY[@]}\"");
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
};

TEST_F(Docs, ManPagesRenderWithoutWarnings) {
    // Each page is paired with the title its rendered output must start with.
    const std::map<std::string, std::string> pages = {{"man/rozediz.8", "ROZEDIZ(8)"},
                                                      {"man/mavoctl.1", "MAVOCTL(1)"},
                                                      {"man/mavo.5", "MAVO(5)"}};
    for (const auto& [page, title] : pages) {
        // A fixed locale and an 80-column width keep the rendering the same on every machine.
        // --warnings makes the formatter report problems on stderr, which must stay empty.
        ToolResult result = Shell("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l '" +
                                  kSource + "/" + page + "'");
        EXPECT_EQ(result.status, 0) << page << result.err;
        EXPECT_EQ(result.err, "") << page;
        // rfind(title, 0) returning 0 means the rendered text begins with the title.
        EXPECT_EQ(result.out.rfind(title, 0), 0u) << page;
        for (const char* section : {"\nNAME\n", "\nDESCRIPTION\n", "\nSEE ALSO\n"})
            EXPECT_NE(result.out.find(section), std::string::npos) << page << section;
        // The page's first source line must name the current version as "Mavo <version>" in
        // quotes.
        std::ifstream in(kSource + "/" + page);
        std::string first;
        std::getline(in, first);
        EXPECT_NE(first.find(std::string("\"Mavo ") + MAVO_VERSION + "\""), std::string::npos)
            << page << " names another version: " << first;
    }
}

// mavo(5) and `mavoctl option get` give every option the same meaning.
TEST_F(Docs, EveryOptionMeansInTheManPageWhatMavoctlSays) {
    Init();
    // The plain table has one heading row, then one row per option, with the meaning in a fixed
    // column.
    ToolResult table = Ctl({"option", "get"});
    ASSERT_EQ(table.status, 0) << table.err;
    std::ifstream in(kSource + "/man/mavo.5");
    std::stringstream page;
    page << in.rdbuf();
    std::istringstream rows(table.out);
    std::string row;
    std::getline(rows, row);  // the headings
    // The column where MEANING starts in the heading is where every row's meaning starts. This
    // works only because the table is padded to fixed widths.
    const size_t meaningAt = row.find("MEANING");
    ASSERT_NE(meaningAt, std::string::npos) << row;
    int options = 0;
    while (std::getline(rows, row)) {
        // The key is the text before the row's first space.
        const std::string key = row.substr(0, row.find(' '));
        const std::string meaning = row.substr(meaningAt);
        // In the page: ".B Key", then the meaning, then its default and range.
        const std::string entry = ".TP\n.B " + key + "\n" + meaning + "\n.br\nDefault ";
        EXPECT_NE(page.str().find(entry), std::string::npos) << "mavo.5 lacks:\n" << entry;
        ++options;
    }
    // The table must have seventeen option rows, no more and no fewer.
    EXPECT_EQ(options, 17);
}

TEST_F(Docs, CompletionOffersCommandsOptionsAndNames) {
    Init();
    // A name with a space checks that the completion offers it as one word. The second server has
    // no name, so its host is offered instead.
    ASSERT_EQ(Ctl({"server", "add", "--local-port", "1110", "--protocol", "pop3", "--host", "a",
                   "--name", "mail in"})
                  .status,
              0);
    ASSERT_EQ(Ctl({"server", "add", "--local-port", "1025", "--protocol", "smtp", "--host",
                   "smtp.example.org"})
                  .status,
              0);
    ASSERT_EQ(Ctl({"schema", "add", "Work"}).status, 0);
    struct Case {
        std::vector<std::string> words;
        std::string offered;
    };
    // Each case gives the words typed and the exact output, one offer per line in the order
    // expected. The --server offers follow stored order, which is ascending local port, so 1025's
    // host comes before "mail in" at 1110.
    const std::vector<Case> cases = {
        {{"mavoctl", "s"}, "status\nstart\nstop\nstate\nserver\nschema\nstats\n"},
        {{"mavoctl", "ch"}, "check\n"},
        {{"mavoctl", "u"}, "ui\n"},
        {{"mavoctl", "ui", "--"}, "--port\n--no-browser\n--idle-timeout\n"},
        {{"mavoctl", "filter", ""}, "list\nadd\nedit\nenable\ndisable\nremove\nmove\ntest\n"},
        {{"mavoctl", "server", ""}, "list\nadd\nremove\n"},
        {{"mavoctl", "server", "add", "--pro"}, "--protocol\n"},
        {{"mavoctl", "server", "add", "--protocol", ""}, "smtp\npop3\nrelay\n"},
        {{"mavoctl", "filter", "add", "--protocol", ""}, "smtp\npop3\n"},
        {{"mavoctl", "filter", "add", "--flags", "substring,ig"}, "substring,ignore-case\n"},
        {{"mavoctl", "autoselect", "add", "--server", ""}, "smtp.example.org\nmail in\n"},
        {{"mavoctl", "autoselect", "add", "--server", "m"}, "mail in\n"},
        {{"mavoctl", "schema", "use", ""}, "default\nWork\n"},
        {{"mavoctl", "filter", "list", "--schema", "W"}, "Work\n"},
        {{"mavoctl", "option", "set", "Default"},
         "DefaultPort0\nDefaultPort1\nDefaultServer0\nDefaultServer1\n"},
        {{"mavoctl", "toggle", ""}, "pop-cycle\nauto-select\n"},
    };
    for (const Case& c : cases) {
        std::string typed;
        for (const std::string& word : c.words)
            typed += word + " ";
        EXPECT_EQ(Complete(c.words), c.offered) << typed;
    }
    // Every option mavoctl knows, and no other.
    std::string options = Complete({"mavoctl", "option", "get", ""});
    ToolResult json = Ctl({"option", "get", "--json"});
    std::string keys;
    // The pattern captures each JSON key made of letters and digits that is followed by a colon,
    // in the order they appear. The completion must list exactly those keys, in that order.
    std::regex key("\"([A-Za-z0-9]+)\":");
    for (auto it = std::sregex_iterator(json.out.begin(), json.out.end(), key);
         it != std::sregex_iterator(); ++it)
        keys += (*it)[1].str() + "\n";
    EXPECT_EQ(options, keys);
}

// Everything goes under PREFIX (and DESTDIR); the unit runs the installed
// server; --uninstall takes every file away again.
TEST_F(Docs, InstallPutsEveryFileUnderThePrefix) {
    // The prefix sits inside the test's own directory, so the count over m_dir below can see every
    // installed file.
    const std::string prefix = Path("prefix");
    const std::string install = kSource + "/scripts/install.sh";
    // The installer is given the build directory to install from. Its stdout must list each
    // installed path, in the order of `expected`.
    ToolResult result =
        Shell("PREFIX='" + prefix + "' '" + install + "' '" + std::string(MAVO_BUILD_DIR) + "'");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> expected = {
        "bin/rozediz",
        "bin/mavoctl",
        "share/man/man8/rozediz.8",
        "share/man/man1/mavoctl.1",
        "share/man/man5/mavo.5",
        "share/bash-completion/completions/mavoctl",
        "lib/systemd/user/rozediz.service",
        "share/doc/mavo/README.md",
    };
    std::string listed;
    for (const std::string& file : expected)
        listed += prefix + "/" + file + "\n";
    EXPECT_EQ(result.out, listed);
    size_t files = 0;
    // Regular files and symlinks found under the prefix are counted. Matching the length of
    // `expected` shows that nothing else was installed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir)) {
        if (!entry.is_regular_file() && !entry.is_symlink())
            continue;
        const std::string path = entry.path().string();
        // rfind(..., 0) == 0 is a starts-with test. The trailing slash keeps a sibling such as
        // "prefix2" from counting.
        if (path.rfind(prefix + "/", 0) == 0)
            ++files;
    }
    EXPECT_EQ(files, expected.size());
    // The installed unit must start the server from the prefix, not from the build tree.
    EXPECT_NE(ReadFileBytes(prefix + "/lib/systemd/user/rozediz.service")
                  .find("\nExecStart=" + prefix + "/bin/rozediz\n"),
              std::string::npos);
    // Only the permission bits are compared: the program must be 0755 and the page 0644.
    struct stat st {};
    ASSERT_EQ(::stat((prefix + "/bin/rozediz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((prefix + "/share/man/man5/mavo.5").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The uninstall run is given the same PREFIX. Every listed file must be gone afterwards.
    ToolResult removed = Shell("PREFIX='" + prefix + "' '" + install + "' --uninstall");
    EXPECT_EQ(removed.status, 0) << removed.err;
    for (const std::string& file : expected)
        EXPECT_FALSE(std::filesystem::exists(prefix + "/" + file)) << file;
}
