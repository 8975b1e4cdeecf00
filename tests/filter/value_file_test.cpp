/*
 * Checks RandomLineOf and AppendLine, each test working in its own CTempDir. RandomLineOf draws
 * with std::rand, so the tests seed srand and their draws repeat from run to run. They check that
 * CR LF ends a line, that missing, empty or odd files give an empty string, and that a large file
 * yields whole lines read from one chunk of at most kValueChunk bytes. AppendLine tests check that
 * it creates a file with mode 0600, appends each text plus "\n", returns false on paths it cannot
 * open, and keeps lines of two threads apart.
 */
#include "filter/value_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filter_test_support.h"

using namespace std::string_literals;

TEST(RandomLineOf, SmallFileGivesEachOfItsLines) {
    CTempDir dir;
    std::string path = dir.Write("values", "alpha\r\nbeta\r\ngamma\r\n");
    // A fixed seed makes the sequence of draws the same on every run. The loop stops as soon as
    // all three lines have been seen; 300 draws only bound it.
    std::srand(7);
    std::set<std::string> seen;
    for (int i = 0; i < 300 && seen.size() < 3; ++i) {
        std::string line = RandomLineOf(path);
        EXPECT_TRUE(line == "alpha" || line == "beta" || line == "gamma") << line;
        seen.insert(line);
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST(RandomLineOf, UnreadableOrOddFiles) {
    CTempDir dir;
    struct Case {
        std::string path, expected;
    };
    // "lf-only" comes back whole because only CR LF ends a line here. "nul" stops at the zero
    // byte. The last path is built with the s literal so that its embedded NUL is really part of
    // the string, and it must give nothing.
    const Case cases[] = {
        {dir.File("missing"), ""},
        {"", ""},
        {dir.File(""), ""},  // a directory
        {dir.Write("empty", ""), ""},
        {dir.Write("no-line-end", "just text"), "just text"},
        {dir.Write("one-line", "only\r\n"), "only"},
        {dir.Write("lf-only", "a\nb\nc\n"), "a\nb\nc\n"},
        {dir.Write("nul", "a\0b\r\n"s), "a"},
        {dir.File("values") + "\0suffix"s, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RandomLineOf(c.path), c.expected) << c.path;
}

TEST(RandomLineOf, LargeFileGivesWholeLinesFromAChunk) {
    CTempDir dir;
    std::ostringstream content;
    // Each line is "line-" plus six digits (100000 to 104999) plus CR LF: 13 bytes. So 5000 lines
    // make 65000 bytes, and every whole line without its line end is exactly 11 characters.
    for (int i = 0; i < 5000; ++i)
        content << "line-" << 100000 + i << "\r\n";
    std::string path = dir.Write("large", content.str());
    std::srand(11);
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string line = RandomLineOf(path);
        // Never a partial line: the chunk's first line is dropped.
        ASSERT_EQ(line.size(), 11u) << line;
        EXPECT_EQ(line.substr(0, 5), "line-");
        seen.insert(line);
    }
    // Random offsets over a 65 KB file: the draws spread.
    EXPECT_GT(seen.size(), 100u);
}

TEST(RandomLineOf, ReadsAtMostOneChunk) {
    CTempDir dir;
    // Lines longer than a chunk can only come back cut to what one read gave.
    std::string longLine(3000, 'x');
    // Three lines of 3000 'x' plus CR LF each, 9006 bytes in all. Every result must be shorter
    // than kValueChunk, whatever offset is drawn.
    std::string path = dir.Write("long", longLine + "\r\n" + longLine + "\r\n" + longLine + "\r\n");
    std::srand(3);
    for (int i = 0; i < 50; ++i)
        EXPECT_LT(RandomLineOf(path).size(), kValueChunk);
}

TEST(AppendLine, CreatesPrivateFileAndAppends) {
    CTempDir dir;
    std::string path = dir.File("log");
    ASSERT_TRUE(AppendLine(path, "first"));
    // An empty text still appends its "\n", which yields the empty middle line in the expected
    // content.
    ASSERT_TRUE(AppendLine(path, ""));
    ASSERT_TRUE(AppendLine(path, "third"));
    EXPECT_EQ(dir.Read("log"), "first\n\nthird\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Only the permission bits are compared, so the file type bits in st_mode do not matter.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::string existing = dir.Write("existing", "kept\n");
    ASSERT_TRUE(AppendLine(existing, "more"));
    EXPECT_EQ(dir.Read("existing"), "kept\nmore\n");
}

TEST(AppendLine, UnopenablePathLosesOnlyTheLine) {
    CTempDir dir;
    // A missing folder, an empty path, a directory and a path with an embedded NUL each return
    // false. The last call shows that these failures leave later appends on a good path working.
    EXPECT_FALSE(AppendLine(dir.File("no/such/folder/log"), "x"));
    EXPECT_FALSE(AppendLine("", "x"));
    EXPECT_FALSE(AppendLine(dir.File(""), "x"));
    EXPECT_FALSE(AppendLine(dir.File("log") + "\0tail"s, "x"));
    EXPECT_TRUE(AppendLine(dir.File("log"), "after failures"));
}

TEST(AppendLine, ConcurrentWritersNeverInterleaveWithinALine) {
    CTempDir dir;
    std::string path = dir.File("shared-log");
    // Each thread appends 200 lines of 4000 bytes. Every line read back must be 4000 bytes of a
    // single letter, and there must be exactly 400 lines.
    constexpr int kLines = 200;
    auto writer = [&](char fill) {
        for (int i = 0; i < kLines; ++i)
            AppendLine(path, std::string(4000, fill));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    std::istringstream in(dir.Read("shared-log"));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_EQ(line.size(), 4000u);
        EXPECT_TRUE(line == std::string(4000, 'a') || line == std::string(4000, 'b'));
    }
    EXPECT_EQ(count, 2 * kLines);
}
