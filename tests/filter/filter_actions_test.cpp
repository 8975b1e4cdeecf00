#include "filter/filter_actions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "filter_test_support.h"
#include "message/mail_message.h"
#include "util/text.h"

using namespace std::string_literals;

namespace {

std::string Apply(const std::string& stored, const std::string& text) {
    std::unique_ptr<CFilter> filter = ParseFilter(Stored(stored));
    EXPECT_NE(filter, nullptr) << stored;
    CMailMessage message;
    message.Parse(text);
    if (filter)
        filter->ApplyToMessage(message);
    return message.ToString();
}

}  // namespace

TEST(MatchName, PatternsFlagsAndAnchors) {
    struct Case {
        std::string pattern;
        int flags;
        std::string name;
        bool match;
    };
    const Case cases[] = {
        {"Subject", 0, "Subject", true},
        {"Subject", 0, "subject", false},
        {"Subject", 0, "Subject-X", false},
        {"^Subject$", 0, "Subject", true},  // anchors need FF_SUBSTRING
        {"subject", 2, "SUBJECT", true},
        {"x-spam", 3, "X-Spam-Flag", true},
        {"x-spam", 3, "X-SPAM-Level", true},
        {"x-spam", 3, "Subject", false},
        {"x-spam", 1, "X-Spam-Flag", false},
        {"test$", 3, "X-Test-Test", true},
        {"test$", 3, "X-Tester", false},
        {"^x-", 3, "X-Mailer", true},
        {"^x-", 3, "Y-X-Mailer", false},
        {"^x-a$", 3, "X-A", true},
        {"^x-a$", 3, "X-AB", false},
        {"", 1, "Anything", true},
        {"", 0, "Anything", false},
        {"", 0, "", true},
        {"^$", 1, "", true},
        {"^$", 1, "a", false},
    };
    for (const Case& c : cases) {
        auto filter = MakeFilter("0|1|1|" + c.pattern + "|v|" + std::to_string(c.flags));
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(MatchName(c.name, *filter), c.match)
            << c.pattern << " flags " << c.flags << " on " << c.name;
    }
}

// The matcher's shortcuts (lengths, one telling byte, a lowered compare
// without a copy) against the plain reading of the rule: lower both when
// case does not count, then equality, start, end or containment.
TEST(MatchName, AgreesWithThePlainRuleOnRandomNamesAndPatterns) {
    const char alphabet[] = "aAzZxX-@[`{\xC1\xE1";
    unsigned seed = 4242;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    auto randomText = [&](size_t most) {
        std::string text;
        for (size_t n = next() % (most + 1); n > 0; --n)
            text.push_back(alphabet[next() % (sizeof alphabet - 1)]);
        return text;
    };
    for (int round = 0; round < 50000; ++round) {
        const std::string name = randomText(20);
        // Mostly the whole name, its start, its end or a piece of it, with the
        // case of some bytes flipped and now and then one byte changed, so
        // that matches and near misses are both frequent.
        std::string pattern = randomText(18);
        if (next() % 4 != 0 && !name.empty()) {
            const size_t from = next() % 2 ? 0 : next() % name.size();
            const size_t length = next() % 2 ? name.size() : next() % (name.size() + 1);
            pattern = name.substr(from, length);
            for (char& c : pattern) {
                if (next() % 3 == 0)
                    c = static_cast<char>(c ^ 0x20);
            }
            if (next() % 2 && !pattern.empty())
                pattern[next() % pattern.size()] = alphabet[next() % (sizeof alphabet - 1)];
        }
        if (next() % 2)
            pattern.insert(0, "^");
        if (next() % 2)
            pattern += "$";
        const int flags = static_cast<int>(next() % 4);
        auto filter = MakeFilter("0|1|1|" + pattern + "|v|" + std::to_string(flags));
        ASSERT_NE(filter, nullptr) << pattern;
        const auto& rule = dynamic_cast<const CHeaderFilter&>(*filter);
        const bool ignoreCase = (flags & FF_IGNORE_CASE) != 0;
        const std::string seen = ignoreCase ? ToLowerAscii(name) : name;
        const std::string& sought = rule.m_strPattern;
        bool expected;
        if ((flags & FF_SUBSTRING) == 0 || (rule.m_bAnchorStart && rule.m_bAnchorEnd))
            expected = seen == sought;
        else if (rule.m_bAnchorStart)
            expected = seen.starts_with(sought);
        else if (rule.m_bAnchorEnd)
            expected = seen.ends_with(sought);
        else
            expected = seen.find(sought) != std::string::npos;
        ASSERT_EQ(MatchName(name, rule), expected)
            << "pattern " << pattern << " flags " << flags << " name " << name;
    }
}

TEST(HeaderFilter, ActionsByKind) {
    struct Case {
        std::string filter, in, out;
    };
    const std::string msg =
        "Subject: Hi\r\nX-Spam-Flag: YES\r\nX-SPAM-Level: ***\r\nX-Old: 1\r\n\r\nb";
    const Case cases[] = {
        // 0: added once, name normalized, lowered with FF_IGNORE_CASE.
        {"0|1|0|X-Filtered:|yes|0", "A: 1\r\n\r\n", "A: 1\r\nX-Filtered: yes\r\n\r\n"},
        {"0|1|0|X-Filtered|yes|2", "A: 1\r\n\r\n", "A: 1\r\nx-filtered: yes\r\n\r\n"},
        {"0|1|0|A|2|0", "A: 1\r\nB: 3\r\n\r\n", "A: 1\r\nA: 2\r\nB: 3\r\n\r\n"},
        // 1: every matching header.
        {"0|1|1|x-spam|no|3", msg,
         "Subject: Hi\r\nX-Spam-Flag: no\r\nX-SPAM-Level: no\r\nX-Old: 1\r\n\r\nb"},
        {"0|1|1|Missing|v|0", msg, msg},
        // 2: delete.
        {"0|1|2|x-spam||3", msg, "Subject: Hi\r\nX-Old: 1\r\n\r\nb"},
        {"0|1|2|A||0", "A: 1\r\nB: 2\r\nA: 3\r\n\r\n", "B: 2\r\n\r\n"},
        {"0|1|2|X-A||0", "X-A: 1\r\nx-a: 2\r\nX-A: 3\r\n\r\n", "x-a: 2\r\n\r\n"},
        // 6: rename keeps the value; the new name goes at its first place.
        {"0|1|6|X-Old|X-New|0", msg,
         "Subject: Hi\r\nX-Spam-Flag: YES\r\nX-SPAM-Level: ***\r\nX-New: 1\r\n\r\nb"},
        {"0|1|6|X-Old|Subject|0", msg,
         "Subject: Hi\r\nSubject: 1\r\nX-Spam-Flag: YES\r\nX-SPAM-Level: ***\r\n\r\nb"},
        {"0|1|6|A|B|0", "A: 1\r\nA: 2\r\n\r\n", "B: 1\r\nB: 2\r\n\r\n"},
        // 7, 4 and kinds without a pass change nothing by themselves.
        {"0|1|7|Subject|x|0", msg, msg},
        {"0|1|4|Subject|x|0", msg, msg},
        {"0|1|9|Subject|x|0", msg, msg},
        {"0|1|-1|Subject|x|0", msg, msg},
        // 5 leaves messages alone.
        {"0|1|5|Subject|x|0", msg, msg},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Apply(c.filter, c.in), c.out) << c.filter;
}

TEST(HeaderFilter, HandledMarkStopsLaterFiltersUnlessKeptOpen) {
    struct Case {
        int keepFlags, setFlags;
        std::string out;
    };
    const Case cases[] = {
        {0, 0, "X-A: 1\r\n\r\n"},    // kept: the set filter leaves it
        {8, 0, "X-A: set\r\n\r\n"},  // kept open
        {8, 8, "X-A: set\r\n\r\n"},
    };
    for (const Case& c : cases) {
        CMailMessage message;
        message.Parse("X-A: 1\r\n\r\n");
        MakeFilter("0|1|7|X-A||" + std::to_string(c.keepFlags))->ApplyToMessage(message);
        MakeFilter("0|1|1|X-A|set|" + std::to_string(c.setFlags))->ApplyToMessage(message);
        EXPECT_EQ(message.ToString(), c.out) << c.keepFlags;
    }
    // A rename marks the new field, so a second rename in the same message
    // does not chain; kept open it does.
    EXPECT_EQ(
        [&] {
            CMailMessage message;
            message.Parse("A: 1\r\n\r\n");
            MakeFilter("0|1|6|A|B|0")->ApplyToMessage(message);
            MakeFilter("0|1|6|B|C|0")->ApplyToMessage(message);
            return message.ToString();
        }(),
        "B: 1\r\n\r\n");
    EXPECT_EQ(
        [&] {
            CMailMessage message;
            message.Parse("A: 1\r\n\r\n");
            MakeFilter("0|1|6|A|B|8")->ApplyToMessage(message);
            MakeFilter("0|1|6|B|C|0")->ApplyToMessage(message);
            return message.ToString();
        }(),
        "C: 1\r\n\r\n");
}

TEST(HeaderFilter, PlainNameReachesTheFieldsACaseBlindWalkReaches) {
    // A plain name finds its fields through the list's index of names; the
    // case-blind rule looks at every field. On blocks without names that
    // differ in case only, both must act on the same fields in the same order.
    const std::string names[] = {"X-A", "X-B", "Received", "X-New"};
    const int kinds[] = {1, 2, 6, 7};
    unsigned seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 300; ++round) {
        std::string block;
        const unsigned lines = next() % 100;
        for (unsigned i = 0; i < lines; ++i)
            block += names[next() % std::size(names)] + ": v" + std::to_string(i) + "\r\n";
        block += "\r\nbody";
        std::vector<std::string> stored;
        for (int f = 0; f < 3; ++f) {
            stored.push_back("0|1|" + std::to_string(kinds[next() % std::size(kinds)]) + "|" +
                             names[next() % std::size(names)] + "|" +
                             names[next() % std::size(names)] + "|" + (next() % 2 ? "8" : "0"));
        }
        auto run = [&](int extraFlags) {
            CMailMessage message;
            message.Parse(block);
            for (const std::string& text : stored) {
                std::unique_ptr<CFilter> filter = MakeFilter(text);
                auto* header = dynamic_cast<CHeaderFilter*>(filter.get());
                header->m_nFlags |= extraFlags;
                if (extraFlags != 0)
                    LowerAsciiInPlace(header->m_strPattern);
                filter->ApplyToMessage(message);
            }
            return message.ToString();
        };
        ASSERT_EQ(run(0), run(FF_IGNORE_CASE)) << block << stored[0] << stored[1] << stored[2];
    }
}

TEST(HeaderFilter, RenameToSameNameDoesNotLoop) {
    // The renamed field sorts after the current one under the same name; the
    // walk must not reach it again even when it stays open.
    EXPECT_EQ(Apply("0|1|6|A|A|8", "A: 1\r\nA: 2\r\n\r\n"), "A: 1\r\nA: 2\r\n\r\n");
    EXPECT_EQ(Apply("0|1|6|A|AA|9", "A: 1\r\n\r\n"), "AA: 1\r\n\r\n");
}

TEST(HeaderFilter, RenameToNameWithColonIsFoundByItsName) {
    CMailMessage message;
    message.Parse("X-Old: 1\r\n\r\n");
    MakeFilter("0|1|6|X-Old|X-New: junk|0")->ApplyToMessage(message);
    CHeaderField* renamed = message.m_headers.FindHeader("X-New");
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->m_strName, "X-New");
    EXPECT_EQ(message.m_headers.FindHeader(renamed->m_strName), renamed);
    EXPECT_EQ(message.ToString(), "X-New: 1\r\n\r\n");
}

TEST(HeaderFilter, LogLinesBeforeAndAfter) {
    struct Case {
        std::string kindAndPattern, value;
        int flags;
        std::string log, out;
    };
    const Case cases[] = {
        {"1|X-A", "new", 16, "old\n", "X-A: new\r\n\r\n"},
        {"1|X-A", "new", 48, "new\n", "X-A: new\r\n\r\n"},
        {"7|X-A", "", 16, "old\n", "X-A: old\r\n\r\n"},
        {"6|X-A", "X-B", 48, "old\n", "X-B: old\r\n\r\n"},
        // A delete logs the value it removes, before or after.
        {"2|X-A", "", 16, "old\n", ""},
        {"2|X-A", "", 48, "old\n", ""},
        // No match, no line.
        {"1|X-Other", "new", 16, "", "X-A: old\r\n\r\n"},
    };
    for (const Case& c : cases) {
        CTempDir dir;
        std::string stored = "0|1|" + c.kindAndPattern + "|" + c.value + "|" +
                             std::to_string(c.flags) + "|" + dir.File("log");
        EXPECT_EQ(Apply(stored, "X-A: old\r\n\r\n"), c.out) << stored;
        EXPECT_EQ(dir.Read("log"), c.log) << stored;
    }
}

TEST(HeaderFilter, UnwritableLogStillActs) {
    CTempDir dir;
    std::string stored = "0|1|1|X-A|new|16|" + dir.File("missing-folder/log");
    EXPECT_EQ(Apply(stored, "X-A: old\r\n\r\n"), "X-A: new\r\n\r\n");
    EXPECT_EQ(Apply("0|1|1|X-A|new|16|", "X-A: old\r\n\r\n"), "X-A: new\r\n\r\n");
}

TEST(HeaderFilter, ValueFromFileDrawnOncePerMessage) {
    CTempDir dir;
    std::string path = dir.Write("values", "one\r\ntwo\r\nthree\r\n");
    std::srand(5);
    std::set<std::string> seen;
    for (int i = 0; i < 60; ++i) {
        CMailMessage message;
        std::string text;
        for (int h = 0; h < 30; ++h)
            text += "X-H" + std::to_string(h) + ": x\r\n";
        message.Parse(text + "\r\n");
        MakeFilter("0|1|1|X-H|" + path + "|5")->ApplyToMessage(message);
        std::set<std::string> values;
        for (CHeaderList::Position at : message.m_headers.ByName())
            values.insert(message.m_headers.At(at)->m_strValue);
        // Every header of one message got the same draw.
        ASSERT_EQ(values.size(), 1u);
        seen.insert(*values.begin());
    }
    EXPECT_EQ(seen, (std::set<std::string>{"one", "two", "three"}));

    EXPECT_EQ(Apply("0|1|0|X-A|" + dir.File("missing") + "|4", "B: 1\r\n\r\n"),
              "B: 1\r\nX-A: \r\n\r\n");
    EXPECT_EQ(Apply("0|1|1|B|" + dir.File("missing") + "|4", "B: 1\r\n\r\n"), "B: \r\n\r\n");
}

TEST(ExtractFilter, MovesTagIntoItsOwnHeader) {
    struct Case {
        std::string filter, subject, out;
    };
    const Case cases[] = {
        {"0|1|3|Subject|X-Tag:|0|#|1", "#X-Tag: urgent# Meeting",
         "Subject:  Meeting\r\nX-Tag:  urgent\r\n\r\n"},
        {"0|1|3|Subject|X-Tag:|0|#|0", "#X-Tag: urgent# Meeting",
         "Subject: #X-Tag: urgent# Meeting\r\nX-Tag:  urgent\r\n\r\n"},
        {"0|1|3|Subject|Tag|0|[[|1", "Re: [[Tag:a]] [[b]] rest",
         "Subject: Re: b]] rest\r\nTag: a]] \r\n\r\n"},
        // A tag that ends right at the last marker is empty.
        {"0|1|3|Subject|T|0|#|0", "#T:# x", "Subject: #T:# x\r\nT: \r\n\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Apply(c.filter, "Subject: " + c.subject + "\r\n\r\n"), c.out) << c.subject;
    }
}

TEST(ExtractFilter, LeavesMessageAloneWhenNoTagFits) {
    const char* filters[] = {
        "0|1|3|Subject|X-Tag|0|#|1",
        "0|1|3|Subject|X-Tag|0||1",  // empty marker
    };
    const char* subjects[] = {
        "no markers",
        "one # marker",
        "# two markers # without key",
        "#X-Tag#",  // tag would start past the last marker
        "##X-Tag",  // key after the last marker
        "X-Tag: starts with key #a#",
        "",
    };
    for (const char* filter : filters) {
        for (const char* subject : subjects) {
            std::string text = "Subject: "s + subject + "\r\n\r\n";
            CMailMessage unfiltered;
            unfiltered.Parse(text);
            EXPECT_EQ(Apply(filter, text), unfiltered.ToString()) << filter << " on " << subject;
        }
    }
    // Handled source or lowered pattern against a capitalised name: nothing.
    EXPECT_EQ(Apply("0|1|3|Subject|T|2|#|1", "Subject: #T: a#\r\n\r\n"), "Subject: #T: a#\r\n\r\n");
    CMailMessage message;
    message.Parse("Subject: #T: a#\r\n\r\n");
    message.m_headers.FindHeader("Subject")->m_bHandled = true;
    MakeFilter("0|1|3|Subject|T|0|#|1")->ApplyToMessage(message);
    EXPECT_EQ(message.ToString(), "Subject: #T: a#\r\n\r\n");
}

TEST(CommandFilter, ReplacesArgument) {
    struct Case {
        std::string filter, block;
        size_t capacity;
        bool changed;
        std::string out;
    };
    const Case cases[] = {
        {"0|1|5|USER|bob|0", "USER alice\r\n", 64, true, "USER bob\r\n"},
        {"0|1|5|PASS|a much longer secret|0", "PASS x\r\n", 64, true,
         "PASS a much longer secret\r\n"},
        {"0|1|5|USER|bob|0", "NOOP\r\nUSER alice\r\nLIST\r\n", 64, true,
         "NOOP\r\nUSER bob\r\nLIST\r\n"},
        // Anywhere in the block, first occurrence only.
        {"0|1|5|USER|bob|0", "XUSER a\r\nUSER b\r\n", 64, true, "XUSER bob\r\nUSER b\r\n"},
        {"0|1|5|user|bob|2", "UsEr alice\r\n", 64, true, "UsEr bob\r\n"},
        // Case-blind: a stored pattern in capitals matches too, after a false
        // start, and not when the block ends inside the word.
        {"0|1|5|USER|bob|2", "usUSER a\r\n", 64, true, "usUSER bob\r\n"},
        {"0|1|5|PASS|x|2", "NOOP\r\npAsS secret\r\n", 64, true, "NOOP\r\npAsS x\r\n"},
        {"0|1|5|user|bob|2", "NOOP\r\nUSE", 64, false, "NOOP\r\nUSE"},
        {"0|1|5|x-[1]|y|2", "X-[1] a\r\n", 64, true, "X-[1] y\r\n"},
        {"0|1|5|USER|bob|0", "user alice\r\n", 64, false, "user alice\r\n"},
        {"0|1|5|USER||0", "USER alice\r\n", 64, true, "USER \r\n"},
        {"0|1|5|USER|bob|0", "USER \r\n", 64, true, "USER bob\r\n"},
        // No line end yet, or none after the word.
        {"0|1|5|USER|bob|0", "USER alice", 64, false, "USER alice"},
        {"0|1|5|USER|bob|0", "USER alice\n", 64, false, "USER alice\n"},
        {"0|1|5|USER|bob|0", "", 64, false, ""},
        // The word directly before CR LF: no argument to replace.
        {"0|1|5|USER|bob|0", "USER\r\n", 64, false, "USER\r\n"},
        {"0|1|5|USER|bob|0", "USER\r\r\n", 64, true, "USER\rbob\r\n"},
        // Growth beyond the caller's capacity is refused; shrinking always fits.
        {"0|1|5|USER|bobby|0", "USER al\r\n", 12, true, "USER bobby\r\n"},
        {"0|1|5|USER|bobby|0", "USER al\r\n", 11, false, "USER al\r\n"},
        {"0|1|5|USER|b|0", "USER alice\r\n", 8, true, "USER b\r\n"},
    };
    for (const Case& c : cases) {
        auto filter = MakeFilter<CCommandFilter>(c.filter);
        ASSERT_NE(filter, nullptr);
        std::string block = c.block;
        EXPECT_EQ(filter->RewriteCommand(block, c.capacity), c.changed) << c.filter << c.block;
        EXPECT_EQ(block, c.out) << c.filter;
    }
    // Only the command class rewrites.
    std::string block = "USER alice\r\n";
    EXPECT_FALSE(MakeFilter("0|1|1|USER|bob|0")->RewriteCommand(block, 64));
    EXPECT_EQ(block, "USER alice\r\n");
}
