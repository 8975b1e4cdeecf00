/*
 * Tests the INI layer at two levels: IniDocument parsing, lookup, editing and value encoding on
 * text in memory, then the profile functions that read and rewrite files on disk. The file tests
 * share a fixture that holds one profile path in a temporary folder, and they clear the profile
 * cache after each test so cached contents never carry over. They check what a write must keep
 * (file mode, symbolic links, every byte of a damaged file) and what it must refuse (oversized
 * files, FIFOs, folders, devices). Forked writer processes check that concurrent writers lose no
 * update and that a killed writer leaves no torn file.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/bounded_call.h"
#include "platform/ini_document.h"
#include "platform/temp_folder.h"

using mavo::platform::DecodeIniValue;
using mavo::platform::EncodeIniValue;
using mavo::platform::IniDocument;

namespace {

// One lookup case: Find on the parsed text must give expected, where nullopt means the key is
// absent, and what labels any failure.
struct FindCase {
    const char* what;
    std::string text;
    std::string section;
    std::string key;
    std::optional<std::string> expected;
};

// Each line probes one parser rule: the first occurrence of a key wins over later duplicates,
// lines starting with ';' or lacking '=' or a name are skipped, an unclosed bracket is no header,
// and the last value holds raw high and control bytes.
const std::string kSample =
    "; settings\n"
    "orphan=before any section\n"
    "[Common]\n"
    "  Enabled =  1  \n"
    "Enabled=2\n"
    "; Enabled=3\n"
    "junk line without equals\n"
    "=no name\n"
    "[Work\n"
    "Hidden=under a damaged header\n"
    "[ Work ]\n"
    "Quoted=\"  padded  \"\n"
    "Escaped=\"a\\nb\\\\c\"\n"
    "Half=\"open\n"
    "Empty=\n"
    "Bytes=\x87\xff\x01z\n";

TEST(IniDocumentTest, FindsWhatUsersOfIniFilesExpect) {
    // Worked examples: Common/Enabled gives "1" from the first line after trimming "  1  ", not
    // "2" from the duplicate; Hidden stays in Common because "[Work" has no closing bracket; a
    // lone opening quote with no closing one is kept as it is.
    const std::vector<FindCase> cases = {
        {"trimmed key and value", kSample, "Common", "Enabled", "1"},
        {"names ignore ASCII case", kSample, "COMMON", "enabled", "1"},
        {"comment is not a key", kSample, "Common", "; Enabled", std::nullopt},
        {"keys before any section are unreachable", kSample, "", "orphan", std::nullopt},
        {"line without '=' is no key", kSample, "Common", "junk line without equals", std::nullopt},
        {"damaged header leaves keys in the section above", kSample, "Common", "Hidden",
         "under a damaged header"},
        {"damaged header is no section", kSample, "Work", "Hidden", std::nullopt},
        {"blanks around section names", kSample, "Work", "Quoted", "  padded  "},
        {"escapes inside quotes", kSample, "Work", "Escaped", "a\nb\\c"},
        {"a lone quote stays", kSample, "Work", "Half", "\"open"},
        {"empty value is present", kSample, "Work", "Empty", ""},
        {"bytes pass through", kSample, "Work", "Bytes", "\x87\xff\x01z"},
        {"missing key", kSample, "Work", "Nothing", std::nullopt},
        {"missing section", kSample, "Other", "Enabled", std::nullopt},
        {"CR LF lines", "[A]\r\nK=v\r\n", "A", "K", "v"},
        {"last line without end", "[A]\nK=v", "A", "K", "v"},
        {"empty document", "", "A", "K", std::nullopt},
        {"empty section name", "[]\nK=v\n", "", "K", "v"},
        {"CR LF lines in an LF file", "[A]\nK=v\r\n[B]\r\nL=w\n", "B", "L", "w"},
        {"CR before LF kept off the value", "[A]\nK=v\r\n[B]\r\nL=w\n", "A", "K", "v"},
    };
    for (const FindCase& c : cases) {
        IniDocument doc = IniDocument::Parse(c.text);
        // Each case parses its own text afresh, so no case sees another's state.
        EXPECT_EQ(doc.Find(c.section, c.key), c.expected) << c.what;
    }
}

TEST(IniDocumentTest, SetMovesTheKeyToTheEndOfItsSectionAndKeepsEverythingElse) {
    // Section A appears twice, as [A] and [a], because section names match without regard to case;
    // K and k are likewise one key.
    IniDocument doc = IniDocument::Parse(
        "; top comment\n[A]\nx=1\nK=old\nk=older\ny=2\n\n; about B\n[B]\nz=3\n[a]\nw=4\n");
    ASSERT_TRUE(doc.Set("A", "K", "new"));
    // Every copy of the key goes; the new line follows the last key of the
    // section's last block.
    EXPECT_EQ(doc.Serialize(),
              "; top comment\n[A]\nx=1\ny=2\n\n; about B\n[B]\nz=3\n[a]\nw=4\nK=new\n");
    // A section that does not exist yet is appended after a blank line, and Find reaches it with
    // differently cased section and key names.
    ASSERT_TRUE(doc.Set("New", "n", "5"));
    EXPECT_EQ(doc.Find("new", "N"), "5");
    EXPECT_NE(doc.Serialize().find("w=4\nK=new\n\n[New]\nn=5\n"), std::string::npos);

    // The added line copies the document's CR LF ending, and the old B line is dropped before B=2
    // is appended after A=1.
    IniDocument crlf = IniDocument::Parse("[A]\r\nB=1\r\nA=1\r\n");
    ASSERT_TRUE(crlf.Set("A", "B", "2"));
    EXPECT_EQ(crlf.Serialize(), "[A]\r\nA=1\r\nB=2\r\n");
}

TEST(IniDocumentTest, RewritingMixedLineEndsIsStable) {
    // Each rewrite of a damaged file must give the same bytes back, not lose one
    // stray CR per round.
    const std::string texts[] = {
        "[A]\nK=v\n\r\r\r\njunk\r\r\n",
        "[A]\r\nK=v\r\n\r\r\r\njunk\r\r\n",
        "[A]\nlast line\r",
    };
    for (const std::string& text : texts) {
        // The first round may change the bytes; the test only requires that a parsed serialisation
        // serialises back unchanged.
        const std::string once = IniDocument::Parse(text).Serialize();
        EXPECT_EQ(IniDocument::Parse(once).Serialize(), once);
        // value_or lets a document where K is not found pass, but any value that is found must be
        // exactly "v", with no CR attached.
        EXPECT_EQ(IniDocument::Parse(text).Find("A", "K").value_or("v"), "v");
    }
}

TEST(IniDocumentTest, RefusesNamesThatCannotBeALine) {
    IniDocument doc = IniDocument::Parse("[A]\nK=v\n");
    const std::string before = doc.Serialize();
    // Each refused key would not read back as itself: '=' splits it, a newline starts a new line,
    // a leading '[' or ';' makes a header or comment, and a blank key trims to nothing; section
    // names may not hold ']' or a newline.
    EXPECT_FALSE(doc.Set("A", "a=b", "v"));
    EXPECT_FALSE(doc.Set("A", "line\nbreak", "v"));
    EXPECT_FALSE(doc.Set("A", "[x]", "v"));
    EXPECT_FALSE(doc.Set("A", ";x", "v"));
    EXPECT_FALSE(doc.Set("A", "  ", "v"));
    EXPECT_FALSE(doc.Set("x]y", "K", "v"));
    EXPECT_FALSE(doc.Set("x\ny", "K", "v"));
    // A refused Set must leave the document byte for byte as it was.
    EXPECT_EQ(doc.Serialize(), before);
}

TEST(IniDocumentTest, EveryValueRoundTrips) {
    // The values include leading and trailing blanks, quotes, line breaks, backslashes, an
    // embedded NUL (the length 6 keeps it in the string), and text that looks like a comment or a
    // header.
    const std::vector<std::string> values = {
        "",         "plain",          " lead",           "trail\t",  "\"quoted\"",
        "\"",       "a\"b",           "line\nbreak",     "cr\rhere", "back\\slash",
        "\\n",      "C:\\new\\table", "\x87\x0a\x87",    "=x=",      std::string("nul\0in", 6),
        "\"\\\"\"", ";not a comment", "[not a section]",
    };
    for (const std::string& value : values) {
        // Checked twice: the codec alone, then through Set, Serialize and Parse, so the document's
        // quoting agrees with the codec.
        EXPECT_EQ(DecodeIniValue(EncodeIniValue(value)), value);
        IniDocument doc;
        ASSERT_TRUE(doc.Set("S", "K", value));
        EXPECT_EQ(IniDocument::Parse(doc.Serialize()).Find("S", "K"), value);
    }
    // Values that need nothing are stored as they are.
    EXPECT_EQ(EncodeIniValue("C:\\new"), "C:\\new");
    EXPECT_EQ(EncodeIniValue("a b"), "a b");
}

// Each test gets a fresh temporary folder with the profile path inside it; m_path can use m_folder
// because members are built in declaration order.
class IniFileTest : public ::testing::Test {
  protected:
    // Clears the process-wide profile cache so a later test never reads contents cached here.
    void TearDown() override { mavo::platform::ClearProfileCache(); }
    TempFolder m_folder;
    std::string m_path = m_folder.File("profile.ini");
};

// Returns only the permission and special bits, or 0 when stat fails, so a missing file fails any
// mode check.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

TEST_F(IniFileTest, WritesCreateAPrivateFileAndKeepTheModeOfAnExistingOne) {
    ASSERT_TRUE(mavo::platform::WriteProfileString(m_path, "A", "K", "v"));
    // A newly created profile is readable and writable by its owner only.
    EXPECT_EQ(ModeOf(m_path), 0600u);
    EXPECT_EQ(ReadAll(m_path), "[A]\nK=v\n");

    // After chmod, the rewrite must carry 0640 over to the new contents rather than fall back to
    // 0600.
    chmod(m_path.c_str(), 0640);
    ASSERT_TRUE(mavo::platform::WriteProfileString(m_path, "A", "K", "w"));
    EXPECT_EQ(ModeOf(m_path), 0640u);
    // No temporary file is left behind; the lock file stays beside the profile.
    size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(m_folder.Path())) {
        ++files;
        EXPECT_TRUE(item.path().filename() == "profile.ini" ||
                    item.path().filename() == "profile.ini.lock")
            << item.path();
    }
    EXPECT_EQ(files, 2u);
}

TEST_F(IniFileTest, MissingFolderOrEmptyPathFailsWritesAndGivesDefaults) {
    const std::string deep = m_folder.File("no/such/profile.ini");
    // Without createFolders the write fails and creates no part of the missing path.
    EXPECT_FALSE(mavo::platform::WriteProfileString(deep, "A", "K", "v"));
    EXPECT_FALSE(std::filesystem::exists(m_folder.File("no")));
    EXPECT_TRUE(mavo::platform::WriteProfileString(
        deep, "A", "K", "v", mavo::platform::ProfileWriteOptions{.createFolders = true}));
    EXPECT_EQ(mavo::platform::ReadProfileString(deep, "A", "K", "d"), "v");

    // An empty path fails every write and makes reads return the caller's default, as does a path
    // with no file yet.
    EXPECT_FALSE(mavo::platform::WriteProfileString("", "A", "K", "v"));
    EXPECT_FALSE(mavo::platform::WriteProfileStrings("", "A", {{"K", "v"}}));
    EXPECT_EQ(mavo::platform::ReadProfileString("", "A", "K", "d"), "d");
    EXPECT_EQ(mavo::platform::ReadProfileString(m_path, "A", "K", "d"), "d");
}

TEST_F(IniFileTest, LongValuesReadCutButAreStoredWhole) {
    const std::string longValue(3000, 'x');
    ASSERT_TRUE(mavo::platform::WriteProfileString(m_path, "A", "K", longValue));
    // ReadProfileString cuts at 1023 characters (3000 in, 1023 out), while the file and
    // FindProfileValue keep all 3000.
    EXPECT_EQ(mavo::platform::ReadProfileString(m_path, "A", "K", ""), std::string(1023, 'x'));
    EXPECT_EQ(mavo::platform::FindProfileValue(m_path, "A", "K"), longValue);
    // ReadProfileValues applies the same cut and gives nullopt, not a default, for a key that is
    // absent.
    auto values = mavo::platform::ReadProfileValues(m_path, "A", {"K", "none"});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], std::string(1023, 'x'));
    EXPECT_EQ(values[1], std::nullopt);
}

TEST_F(IniFileTest, BatchWriteIsOneRewriteInOrder) {
    WriteAll(m_path, "[S]\nB=0\nC=0\n[T]\nB=t\n");
    // The pairs are applied in list order within one rewrite: B=0 is removed, then A=1 and B=2 are
    // appended after C=0; the B under [T] is untouched.
    ASSERT_TRUE(mavo::platform::WriteProfileStrings(m_path, "S", {{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(ReadAll(m_path), "[S]\nC=0\nA=1\nB=2\n[T]\nB=t\n");
    // Deletion matches section and key names without regard to case; deleting an absent key still
    // succeeds and changes nothing.
    ASSERT_TRUE(mavo::platform::DeleteProfileKey(m_path, "s", "c"));
    ASSERT_TRUE(mavo::platform::DeleteProfileKey(m_path, "S", "gone"));
    EXPECT_EQ(ReadAll(m_path), "[S]\nA=1\nB=2\n[T]\nB=t\n");
}

TEST_F(IniFileTest, DamagedProfileLoadsWhatCanBeReadAndIsNotMadeWorse) {
    std::string junk;
    // 256 generated bytes, followed by a 10 MiB line, an unclosed header and a last line with no
    // newline.
    for (int i = 0; i < 256; ++i)
        junk += static_cast<char>((i * 37 + 11) & 0xFF);
    const std::string hugeLine = "Huge=" + std::string(10 * 1024 * 1024, 'h');
    const std::string damaged = "[Common]\nEnabled=1\n" + junk + "\n" + hugeLine +
                                "\n[Broken\nno equals here\nAfter=2\n[Other]\nKeep=3";
    WriteAll(m_path, damaged);

    // Enabled, before the junk, and Keep, after it, still parse; the huge line reads back cut to
    // 1023 characters.
    EXPECT_EQ(mavo::platform::ReadProfileString(m_path, "Common", "Enabled", ""), "1");
    EXPECT_EQ(mavo::platform::ReadProfileString(m_path, "Common", "Huge", ""),
              std::string(1023, 'h'));
    // After is found in Common because "[Broken" is not a header.
    EXPECT_EQ(mavo::platform::ReadProfileString(m_path, "Common", "After", ""), "2");
    EXPECT_EQ(mavo::platform::ReadProfileString(m_path, "Other", "Keep", ""), "3");

    // The original ends with Keep=3 and no newline, so the expected text adds one before New=4.
    ASSERT_TRUE(mavo::platform::WriteProfileString(m_path, "Other", "New", "4"));
    // Every byte that was there is still there, in order, with the new key
    // added at the end of its section.
    EXPECT_EQ(ReadAll(m_path), damaged + "\nNew=4\n");
    EXPECT_EQ(mavo::platform::ReadProfileString(m_path, "Common", "After", ""), "2");
}

TEST_F(IniFileTest, OversizedFileIsNeitherReadNorReplaced) {
    {
        // Seeking one byte past kMaxSettingsFileSize and writing one byte makes a sparse file two
        // bytes over the limit without writing the whole size.
        std::ofstream out(m_path, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(mavo::platform::kMaxSettingsFileSize) + 1);
        out << "x";
    }
    // Neither call accepts an oversized file: the read gives the default and the write fails, so
    // the size stays above the limit.
    EXPECT_EQ(mavo::platform::ReadProfileString(m_path, "A", "K", "d"), "d");
    EXPECT_FALSE(mavo::platform::WriteProfileString(m_path, "A", "K", "v"));
    EXPECT_GT(std::filesystem::file_size(m_path), mavo::platform::kMaxSettingsFileSize);
}

TEST_F(IniFileTest, WhatIsNoRegularFileIsNeitherWaitedOnNorReplaced) {
    // A FIFO in place of the profile held every read until a writer came,
    // and with it the server's only thread.
    int heldWriter = -1;
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<bool()> kept;
    };
    const Case cases[] = {
        {"FIFO nobody writes", [&] { ASSERT_EQ(mkfifo(m_path.c_str(), 0600), 0); },
         [&] { return std::filesystem::is_fifo(m_path); }},
        {"FIFO a writer holds open",
         [&] {
             ASSERT_EQ(mkfifo(m_path.c_str(), 0600), 0);
             // On Linux, opening a FIFO with O_RDWR does not wait for another end, and the
             // descriptor keeps a writer attached.
             heldWriter = open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(heldWriter, 0);
         },
         [&] { return std::filesystem::is_fifo(m_path); }},
        {"folder", [&] { ASSERT_TRUE(std::filesystem::create_directory(m_path)); },
         [&] { return std::filesystem::is_directory(m_path); }},
        {"link to a device", [&] { std::filesystem::create_symlink("/dev/null", m_path); },
         [&] { return std::filesystem::is_character_file(m_path); }},
    };
    for (const Case& c : cases) {
        // Clears the previous case's entry and any cached result for the path.
        std::filesystem::remove(m_path);
        mavo::platform::ClearProfileCache();
        c.make();
        std::string read;
        // These start as the opposite of the expected outcomes, so the checks fail if the body
        // never finished.
        bool written = true;
        mavo::platform::ReadStatus status = mavo::platform::ReadStatus::kOk;
        const bool inTime = EndsWithin(
            std::chrono::milliseconds(2000),
            [&] {
                read = mavo::platform::ReadProfileString(m_path, "A", "K", "d");
                written = mavo::platform::WriteProfileString(m_path, "A", "K", "v");
                std::string contents;
                status = mavo::platform::ReadWholeFile(m_path, contents);
            },
            [&] {
                if (heldWriter >= 0)
                    close(std::exchange(heldWriter, -1));
                ReleaseFifoReaders(m_path);
            });
        EXPECT_TRUE(inTime) << c.what;
        EXPECT_EQ(read, "d") << c.what;
        EXPECT_FALSE(written) << c.what;
        EXPECT_TRUE(c.kept()) << c.what;
        EXPECT_EQ(status, mavo::platform::ReadStatus::kError) << c.what;
        // If the body finished in time, the writer is still open; it is closed before the next
        // case makes a new entry.
        if (heldWriter >= 0)
            close(std::exchange(heldWriter, -1));
    }
}

// Sets both the access time and the modification time to now minus secondsAgo; failures are
// ignored.
void SetMtime(const std::string& path, int secondsAgo) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= secondsAgo;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST_F(IniFileTest, ChangesByAnotherWriterAreSeenByTheNextRead) {
    // Same size each time, so only the identity of the file tells the versions apart.
    WriteAll(m_path, "[A]\nK=1\n");
    EXPECT_EQ(mavo::platform::ReadProfileString(m_path, "A", "K", ""), "1");
    WriteAll(m_path, "[A]\nK=2\n");
    EXPECT_EQ(mavo::platform::ReadProfileString(m_path, "A", "K", ""), "2");

    // 60 seconds back, then 30 seconds back after the in-place rewrite, so the second timestamp
    // differs from the one the earlier read saw.
    SetMtime(m_path, 60);
    EXPECT_EQ(mavo::platform::ReadProfileString(m_path, "A", "K", ""), "2");
    WriteAll(m_path, "[A]\nK=3\n");  // in place: same inode and size
    SetMtime(m_path, 30);
    EXPECT_EQ(mavo::platform::ReadProfileString(m_path, "A", "K", ""), "3");

    // Once the file is gone, no cached value may be returned.
    std::filesystem::remove(m_path);
    EXPECT_EQ(mavo::platform::ReadProfileString(m_path, "A", "K", "gone"), "gone");
}

TEST_F(IniFileTest, SymbolicLinkIsFollowedNotReplaced) {
    const std::string target = m_folder.File("real.ini");
    WriteAll(target, "[A]\nK=1\n");
    std::filesystem::create_symlink(target, m_path);
    // The write goes through the link: the target gets the new text and the path stays a symbolic
    // link.
    ASSERT_TRUE(mavo::platform::WriteProfileString(m_path, "A", "K", "2"));
    EXPECT_TRUE(std::filesystem::is_symlink(m_path));
    EXPECT_EQ(ReadAll(target), "[A]\nK=2\n");
}

// Runs `body` in a child process; returns its exit status.
template <typename Body>
pid_t Spawn(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // alarm ends a stuck child with SIGALRM after 60 seconds, which Reaped counts as a
        // failure.
        alarm(60);  // a hung child must not hang the test
        // _exit skips atexit handlers and stdio flushing of the copy inherited from the parent;
        // status 0 means body returned true.
        _exit(body() ? 0 : 1);
    }
    return pid;
}

// True only when the child exited normally with status 0; a signal, including the alarm, makes it
// false.
bool Reaped(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(IniFileTest, TwoProcessesWritingAtOnceLoseNoUpdate) {
    constexpr int kRounds = 150;
    // Builds one child's body: each round writes its own key, prefix plus i, then increments the
    // shared counter.
    auto writer = [this](const char* prefix, const char* counter) {
        return [this, prefix, counter] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string key = prefix + std::to_string(i);
                if (!mavo::platform::WriteProfileString(m_path, "S", key, std::to_string(i))) {
                    return false;
                }
                // A read-modify-write of a key both processes change.
                mavo::platform::ProfileUpdateLock hold(m_path);
                const int value =
                    std::stoi(mavo::platform::ReadProfileString(m_path, "S", counter, "0"));
                if (!mavo::platform::WriteProfileString(m_path, "S", counter,
                                                        std::to_string(value + 1))) {
                    return false;
                }
            }
            return true;
        };
    };
    const pid_t first = Spawn(writer("a", "Shared"));
    ASSERT_GT(first, 0);
    const pid_t second = Spawn(writer("b", "Shared"));
    ASSERT_GT(second, 0);
    EXPECT_TRUE(Reaped(first));
    EXPECT_TRUE(Reaped(second));

    // The parent's cache is cleared so the checks read the file as the children left it.
    mavo::platform::ClearProfileCache();
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(mavo::platform::FindProfileValue(m_path, "S", "a" + std::to_string(i)),
                  std::to_string(i));
        EXPECT_EQ(mavo::platform::FindProfileValue(m_path, "S", "b" + std::to_string(i)),
                  std::to_string(i));
    }
    // Each child adds 150, so the total is 300 only if no increment was lost.
    EXPECT_EQ(mavo::platform::FindProfileValue(m_path, "S", "Shared"), std::to_string(2 * kRounds));
}

TEST_F(IniFileTest, AKilledWriterLeavesTheOldOrTheNewFile) {
    // Half-megabyte values make each rewrite long enough for the kill to land during a write.
    const std::string big(512 * 1024, 'v');
    const std::string versionA = "[A]\nK=a" + big + "\n";
    const std::string versionB = "[A]\nK=b" + big + "\n";
    WriteAll(m_path, versionA);
    for (int round = 0; round < 5; ++round) {
        // The child alternates a b value and an a value, each a full rewrite; return values go
        // unchecked because only the file's final state is tested.
        const pid_t child = Spawn([&] {
            for (int i = 0; i < 1000; ++i) {
                mavo::platform::WriteProfileString(m_path, "A", "K", (i % 2 ? "a" : "b") + big);
            }
            return true;
        });
        ASSERT_GT(child, 0);
        // Waits 5, 12, 19, 26, then 33 ms, so the kills land at different points.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        const std::string now = ReadAll(m_path);
        // Only a complete old or new file passes; any mix or truncation fails.
        EXPECT_TRUE(now == versionA || now == versionB)
            << "round " << round << " size " << now.size();
    }
}

}  // namespace
