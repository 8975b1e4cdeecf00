/*
 * Tests for the text helpers in util/text.h: a field reader and writer for separator-joined
 * records, a one-field split, saturating text-to-number conversion, a bounded substring search,
 * header-name trimming, per-byte bit reversal, ASCII lowering and command-word matching. Most
 * tests run a table of cases in a loop and tag each failure with the input text. The bounded
 * search is also compared with std::string_view::find on pseudo-random texts, so its fast path can
 * be changed against a plain reference. The tests share no state.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace std::string_literals;

// A separator at the very end adds no empty field, but separators between fields do: "a\x87" gives
// just "a", while "\x87\x87" gives exactly two empty fields. A two-byte separator must match
// whole, so a lone CR or LF stays inside a field, and embedded NULs are kept.
TEST(FieldReader, SplitsOnAnySeparator) {
    struct Case {
        std::string text, separator;
        std::vector<std::string> fields;  // then empty fields forever
    };
    const Case cases[] = {
        {"0\x87"
         "1\x87"
         "2\x87x-spam\x87\x87"
         "3",
         "\x87",
         {"0", "1", "2", "x-spam", "", "3"}},
        {"Subject: Hi: there", ": ", {"Subject", "Hi", "there"}},
        {"no separator here", "\x87", {"no separator here"}},
        {"a\x87", "\x87", {"a"}},
        {"\x87\x87", "\x87", {"", ""}},
        {"a\r\nb\r\n\r\nbody", "\r\n", {"a", "b", "", "body"}},
        {"lone\rcr\nlf", "\r\n", {"lone\rcr\nlf"}},
        {"with\0nul\x87z"s, "\x87", {"with\0nul"s, "z"}},
    };
    for (const Case& c : cases) {
        CFieldReader reader(c.text, c.separator);
        for (const std::string& expected : c.fields)
            EXPECT_EQ(reader.NextField(), expected) << c.text;
        // Seeding with "junk" shows that a failed read clears the out-parameter rather than
        // leaving the old value.
        std::string field = "junk";
        EXPECT_FALSE(reader.NextField(field)) << c.text;
        EXPECT_EQ(field, "");
        EXPECT_EQ(reader.NextField(), "");
    }
}

TEST(FieldReader, EmptyTextReportsFalseAndRestIsUnread) {
    CFieldReader empty("", "\x87");
    std::string field;
    EXPECT_FALSE(empty.NextField(field));

    // After three fields are taken, Rest returns the unread remainder with its inner separator
    // intact.
    CFieldReader reader(
        "0\x87"
        "1\x87"
        "5\x87pattern\x87value",
        "\x87");
    reader.NextField();
    reader.NextField();
    reader.NextField();
    EXPECT_EQ(reader.Rest(), "pattern\x87value");
}

// The trailing "::" is taken along with "b", leaving rest empty, so the third call fails and
// clears field.
TEST(SplitFirst, TakesOneFieldOff) {
    std::string rest = "a::b::", field;
    EXPECT_TRUE(SplitFirst(rest, "::", field));
    EXPECT_EQ(field, "a");
    EXPECT_EQ(rest, "b::");
    EXPECT_TRUE(SplitFirst(rest, "::", field));
    EXPECT_EQ(field, "b");
    EXPECT_EQ(rest, "");
    EXPECT_FALSE(SplitFirst(rest, "::", field));
    EXPECT_EQ(field, "");
}

// Text "0" is non-empty, so each Append adds a separator first: 1 gives "0\x871", the empty piece
// adds only a separator, and "x" adds another separator and the x.
TEST(FieldWriter, SeparatorOnlyAfterNonEmptyText) {
    CFieldWriter stored("0", "\x87");
    stored.Append(1).Append("").Append("x");
    EXPECT_EQ(stored.Text(),
              "0\x87"
              "1\x87\x87x");

    // Empty leading pieces leave no trace: a message without headers is its body.
    CFieldWriter message("", "\r\n");
    message.Append("").Append("").Append("body");
    EXPECT_EQ(message.Text(), "body");
}

// Leading whitespace and one sign are skipped, then digits are read until the first non-digit. "-
// 5" gives 0 because a space follows the sign. Values out of range clamp to the type's bounds, so
// 5000000000 becomes INT32_MAX but stays exact in 64 bits. A NUL ends the digits.
TEST(Numbers, AtoiRulesAndSaturation) {
    struct Case {
        std::string text;
        int32_t value32;
        int64_t value64;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 0, 0},
        {" -7", -7, -7},
        {"\t\n\v\f\r+42x", 42, 42},
        {"12abc", 12, 12},
        {"- 5", 0, 0},
        {"5000000000", std::numeric_limits<int32_t>::max(), 5000000000},
        {"-5000000000", std::numeric_limits<int32_t>::min(), -5000000000},
        {"-2147483648", std::numeric_limits<int32_t>::min(), -2147483648LL},
        {"99999999999999999999999", std::numeric_limits<int32_t>::max(),
         std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int32_t>::min(),
         std::numeric_limits<int64_t>::min()},
        {"7\0"
         "9"s,
         7, 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextToInt(c.text), c.value32) << c.text;
        EXPECT_EQ(TextToInt64(c.text), c.value64) << c.text;
    }
    // A hex prefix is not honoured: "0x1" reads as false, while any other non-zero value such as
    // "2" reads as true.
    EXPECT_TRUE(TextToBool("2"));
    EXPECT_FALSE(TextToBool("0x1"));
    EXPECT_EQ(IntToText(0), "0");
    EXPECT_EQ(IntToText(-5), "-5");
    EXPECT_EQ(IntToText(std::numeric_limits<int32_t>::min()), "-2147483648");
    EXPECT_EQ(Int64ToText(5000000000), "5000000000");
    EXPECT_EQ(Int64ToText(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

// A match counts only if it ends at or before the limit: "-ERR" at 0 needs a limit of 4, and the
// marker at 4 in "body\r\n.\r\n" ends at 9, so a limit of 8 misses it.
TEST(FindWithin, CountsOnlyOccurrencesEndingWithinTheLimit) {
    EXPECT_EQ(FindWithin("-ERR", "-ERR no such message", 3), std::nullopt);
    EXPECT_EQ(FindWithin("-ERR", "-ERR no such message", 4), 0u);
    EXPECT_EQ(FindWithin("\r\n.\r\n", "body\r\n.\r\n", 9), 4u);
    EXPECT_EQ(FindWithin("\r\n.\r\n", "body\r\n.\r\n", 8), std::nullopt);
    EXPECT_EQ(FindWithin("x", "", 10), std::nullopt);
    EXPECT_EQ(FindWithin("", "abc", 0), 0u);
    // A NUL in mail text does not hide a marker after it.
    EXPECT_EQ(FindWithin("\r\n.\r\n", "a\0b\r\n.\r\n"s, 100), 3u);
}

TEST(FindWithin, NeverReadsPastTheLimit) {
    // The buffer has no terminating zero; the view is all the search may see.
    std::vector<char> block(65536, 'a');
    std::string_view view(block.data(), block.size());
    EXPECT_EQ(FindWithin("RETR ", view, block.size()), std::nullopt);
    // A limit beyond the view's end acts as the view's length.
    EXPECT_EQ(FindWithin("RETR ", view, block.size() * 2), std::nullopt);
    std::copy_n("RETR ", 5, block.end() - 5);
    // The needle in the last five bytes is found at 65531 and lost once the limit is one byte
    // short.
    EXPECT_EQ(FindWithin("RETR ", view, block.size()), block.size() - 5);
    EXPECT_EQ(FindWithin("RETR ", view, block.size() - 1), std::nullopt);
}

TEST(FindWithin, FindsTheFirstPlaceAsAPlainSearchDoes) {
    // Texts of mail-like pieces at every length around the sixteen-byte steps
    // of the fast search, each needle's first place checked against a plain
    // search: near misses, overlaps, and places in the last few bytes.
    const std::string_view needles[] = {"\r\n.\r\n", "\r\n\r\n", "RETR ", "DATA\r\n", "-ERR",
                                        "\r\n",      ".",        "\n.",   "..\r\n"};
    const std::string_view pieces[] = {"\r\n", ".",    "a",     "\r", "\n",   "RE",
                                       "TR ",  "DATA", "\r\n.", "\0", "-ERR", "x\r\n\r\n"};
    // A fixed-seed linear congruential generator makes every run build the same texts, so a
    // failure reproduces. Taking the high bits avoids the short cycles of its low bits.
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const size_t length = next() % 600;
        while (text.size() < length)
            text += pieces[next() % std::size(pieces)];
        for (std::string_view needle : needles) {
            // The limit runs from 0 to size+1, so some checks pass a limit past the text's end.
            const size_t limit = next() % (text.size() + 2);
            const std::string_view window = std::string_view(text).substr(0, limit);
            // Searching the window cut at the limit gives exactly the rule that a match must end
            // within the limit.
            const size_t plain = window.find(needle);
            const std::optional<size_t> want =
                plain == std::string_view::npos ? std::nullopt : std::optional<size_t>(plain);
            ASSERT_EQ(FindWithin(needle, text, limit), want)
                << "needle " << needle.size() << " bytes, limit " << limit << ", text " << text;
        }
    }
}

// A name that starts with a colon loses only that colon and is kept whole, so "::a:b" gives
// ":a:b". Any other name is cut at its first colon.
TEST(NormalizeHeaderName, CutsAtTheFirstColon) {
    const std::pair<std::string, std::string> cases[] = {
        {"Subject:", "Subject"},
        {"X-Tag: urgent", "X-Tag"},
        {":Subject", "Subject"},
        {"Subject", "Subject"},
        {"", ""},
        {"::a:b", ":a:b"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(NormalizeHeaderName(in), out) << in;
}

// Each byte's bits are reversed: 0x01 becomes 0x80, and 'a' (0x61, 01100001) becomes 10000110,
// which is 0x86. Byte zero is left out of the round trip because input ends at the first NUL, as
// the last check shows.
TEST(ReverseBits, ScramblesBytewiseAndIsItsOwnInverse) {
    EXPECT_EQ(ReverseBits(""), "");
    EXPECT_EQ(ReverseBits("\x01"), "\x80");
    EXPECT_EQ(ReverseBits("a"), "\x86");
    std::string all;
    for (int c = 1; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    EXPECT_EQ(ReverseBits(ReverseBits(all)), all);
    EXPECT_EQ(ReverseBits("ab\0cd"s), ReverseBits("ab"));
}

// Only A to Z are lowered, and bytes at or above 0x80 pass through unchanged.
TEST(Lowering, AsciiOnly) {
    EXPECT_EQ(ToLowerAscii("X-Spam-\xC4\x87Z"), "x-spam-\xC4\x87z");
}

// The word must open the block and be followed by the block's end, a space, CR or LF. So
// "CAPABILITY" and "USERS" fail, and a word on a later line is not seen. kExact turns off case
// folding.
TEST(Text, CommandWordsMatchWholeWordsByTheirCaseRule) {
    struct Case {
        std::string block;
        const char* word;
        CaseRule rule;
        bool match;
    };
    constexpr CaseRule kAny = CaseRule::kIgnoreCase;
    constexpr CaseRule kExact = CaseRule::kExact;
    const std::vector<Case> cases = {
        {"CAPA\r\n", "CAPA", kAny, true},
        {"capa\r\n", "CAPA", kAny, true},
        {"CAPABILITY\r\n", "CAPA", kAny, false},
        {"EHLO client.example\r\n", "EHLO", kAny, true},
        {"ehlo x\r\nMAIL FROM:<a>\r\n", "EHLO", kAny, true},
        {"HELO x\r\n", "EHLO", kAny, false},
        {"STARTTLS", "STARTTLS", kAny, true},
        {"STLS\n", "STLS", kAny, true},
        {"NOOP\r\nCAPA\r\n", "CAPA", kAny, false},
        {"", "CAPA", kAny, false},
        {"CAP", "CAPA", kAny, false},
        {"capa\r\n", "CAPA", kExact, false},
        {"USER bob\r\n", "USER", kExact, true},
        {"USERS\r\n", "USER", kExact, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsCommandWord(c.block, c.word, c.rule), c.match) << c.block << " / " << c.word;
}
