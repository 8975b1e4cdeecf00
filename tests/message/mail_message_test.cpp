#include "message/mail_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

std::string Rebuild(std::string_view text) {
    CMailMessage message;
    EXPECT_TRUE(message.Parse(text));
    return message.ToString();
}

std::vector<std::string> NamesByName(const CHeaderList& list) {
    std::vector<std::string> names;
    for (CHeaderList::Position at : list.ByName())
        names.push_back(list.At(at)->m_strName + "=" + list.At(at)->m_strValue);
    return names;
}

}  // namespace

TEST(HeaderField, SplitsLineAtFirstNameSeparator) {
    struct Case {
        std::string line, name, value;
    };
    const Case cases[] = {
        {"Subject: Hi", "Subject", "Hi"},
        {"Subject:Hi", "Subject:Hi", ""},
        {"X-A: ", "X-A", " "},
        {"To: a: b", "To", "a: b"},
        {"+OK 1234 octets", "+OK 1234 octets", ""},
        {": value", "", "value"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        CHeaderField field(c.line);
        EXPECT_EQ(field.m_strName, c.name) << c.line;
        EXPECT_EQ(field.m_strValue, c.value) << c.line;
        EXPECT_FALSE(field.m_bHandled);
    }
}

TEST(HeaderField, NameAndValueConstructorCutsNameAtColon) {
    EXPECT_EQ(CHeaderField("X-Tag: urgent", "v").m_strName, "X-Tag");
    EXPECT_EQ(CHeaderField(":Subject", "v").m_strName, "Subject");
    EXPECT_EQ(CHeaderField("X-New", " keep: as is").ToString(), "X-New:  keep: as is");
}

TEST(MailMessage, HeaderBlockEndingInEmptyLineComesBackByteForByte) {
    const std::string blocks[] = {
        "Subject: Hi\r\n\r\n",
        "From: a@b\r\nTo: c@d\r\nSubject: Hi\r\n\r\nbody line\r\n.\r\n",
        "Received: from a\r\n\tby b\r\n (c)\r\nX-B: 1\r\n\r\n",
        "X-A: 1\r\nX-A: 2\r\nX-B: 3\r\n\r\n\r\n\r\nbody after blank lines",
        "X-1: \x87\xff\x01\r\n\r\n",
    };
    for (const std::string& block : blocks)
        EXPECT_EQ(Rebuild(block), block) << block;
}

TEST(MailMessage, WriteBackRules) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        // A line without ": " gains one.
        {"Subject:Hi\r\n\r\n", "Subject:Hi: \r\n\r\n"},
        {"+OK 5 octets\r\nA: b\r\n\r\nx", "+OK 5 octets: \r\nA: b\r\n\r\nx"},
        // An empty value gains a blank.
        {"X-A: \r\n\r\n", "X-A:  \r\n\r\n"},
        // Same-named headers are written together at the first place.
        {"X-A: 1\r\nX-B: 2\r\nX-A: 3\r\n\r\n", "X-A: 1\r\nX-A: 3\r\nX-B: 2\r\n\r\n"},
        // No headers: the body alone, without the leading empty line.
        {"\r\nbody\r\n", "body\r\n"},
        {"\r\n", ""},
        {"", ""},
        // No empty line: all headers, and the empty line is added.
        {"A: 1\r\nB: 2", "A: 1\r\nB: 2\r\n\r\n"},
        {"A: 1\r\nB: 2\r\n", "A: 1\r\nB: 2\r\n\r\n"},
        // A continuation before any header is a header line of its own.
        {" early: x\r\nA: 1\r\n\r\n", " early: x\r\nA: 1\r\n\r\n"},
        {"\tonly\r\n\tmore\r\n\r\n", "\tonly: \r\n\tmore\r\n\r\n"},
        // A white-space-only line continues the header before it.
        {"A: 1\r\n \r\nB: 2\r\n\r\n", "A: 1\r\n \r\nB: 2\r\n\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Rebuild(c.in), c.out) << c.in;
}

TEST(MailMessage, HeaderLinesEndWhereMailProgramsEndThem) {
    // Mail programs that take a bare LF as a line end showed a header the
    // filters never saw; a zero byte stopped the parse. Every line end of the
    // rebuilt block is CR LF, and it holds no zero byte and no lone CR, so
    // every reader sees the headers the filters saw.
    struct Case {
        const char* what;
        std::string in, out;
        // The header the filters must see as a header of its own.
        std::string seen;
    };
    const Case cases[] = {
        {"bare LF ends a line", "Subject: ab\nX-Spam: yes\r\n\r\nbody",
         "Subject: ab\r\nX-Spam: yes\r\n\r\nbody", "X-Spam"},
        {"LF only, body untouched", "A: 1\nX-Spam: 2\n\nbody\nline\n",
         "A: 1\r\nX-Spam: 2\r\n\r\nbody\nline\n", "X-Spam"},
        {"folded with LF", "Received: a\n\tb\nX-Spam: 1\r\n\r\n",
         "Received: a\r\n\tb\r\nX-Spam: 1\r\n\r\n", "X-Spam"},
        {"LF then CR LF ends the block", "X-Spam: 1\n\r\nB: body", "X-Spam: 1\r\n\r\nB: body",
         "X-Spam"},
        {"CR LF then LF ends the block", "X-Spam: 1\r\n\nB: body", "X-Spam: 1\r\n\r\nB: body",
         "X-Spam"},
        {"leading empty LF line: no headers", "\nX-Spam: body", "X-Spam: body", ""},
        {"zero byte in a value", "Subject: a\0b\r\nX-Spam: yes\r\n\r\nbo\0dy"s,
         "Subject: ab\r\nX-Spam: yes\r\n\r\nbo\0dy"s, "X-Spam"},
        {"zero byte in a name", "X-Sp\0am: yes\r\n\r\n"s, "X-Spam: yes\r\n\r\n", "X-Spam"},
        {"zero bytes only: an empty line", "A: 1\r\n\0\0\r\nX-Spam: body\r\n"s,
         "A: 1\r\n\r\nX-Spam: body\r\n", ""},
        {"lone CR is a blank", "Subject: a\rX-Spam: yes\r\n\r\n", "Subject: a X-Spam: yes\r\n\r\n",
         ""},
        {"CR CR LF", "A: 1\r\r\nX-Spam: 2\r\n\r\n", "A: 1 \r\nX-Spam: 2\r\n\r\n", "X-Spam"},
        {"lone CR and LF together", "X-Odd: lone\rCR and lone\nLF\r\n\r\nbody\r\n",
         "X-Odd: lone CR and lone\r\nLF: \r\n\r\nbody\r\n", "LF"},
        {"text ending in CR", "A: 1\r", "A: 1\r\n\r\n", "A"},
    };
    for (const Case& c : cases) {
        CMailMessage message;
        message.Parse(c.in);
        if (!c.seen.empty()) {
            EXPECT_NE(message.m_headers.FindHeader(c.seen), nullptr) << c.what;
        } else {
            EXPECT_EQ(message.m_headers.FindHeader("X-Spam"), nullptr) << c.what;
        }
        EXPECT_EQ(message.ToString(), c.out) << c.what;
    }
}

TEST(MailMessage, ParseHeadersGivesWhereTheBodyBegins) {
    struct Case {
        std::string text;
        size_t bodyAt;
        size_t headers;
    };
    const Case cases[] = {
        {"A: 1\r\n\r\nB", 8, 1}, {"A: 1\n\nB", 6, 1},         {"A: 1\n\r\nB", 7, 1},
        {"A: 1\r\n\nB", 7, 1},   {"A: 1\r\n\0\r\nB"s, 9, 1},  {"A: 1\rB: 2\n\nC", 11, 1},
        {"A: 1", 4, 1},          {"A: 1\r\nB: 2\r\n", 12, 2}, {"\r\nB", 2, 0},
        {"\nB", 1, 0},
    };
    for (const Case& c : cases) {
        CMailMessage message;
        EXPECT_EQ(message.ParseHeaders(c.text), c.bodyAt) << c.text;
        EXPECT_EQ(message.m_headers.GetCount(), c.headers) << c.text;
    }
}

TEST(MailMessage, ParseSplitsHeadersFromBody) {
    CMailMessage message;
    message.Parse("Received: from a\r\n\tby b\r\nSubject: Hi\r\n\r\nline 1\r\n\r\nline 2\r\n");
    EXPECT_EQ(message.m_headers.GetCount(), 2u);
    ASSERT_NE(message.m_headers.FindHeader("Received"), nullptr);
    EXPECT_EQ(message.m_headers.FindHeader("Received")->m_strValue, "from a\r\n\tby b");
    EXPECT_EQ(message.m_body.Text(), "line 1\r\n\r\nline 2\r\n");
}

TEST(MailMessage, WritingTwiceGivesHeadersOnlyOnce) {
    CMailMessage message;
    message.Parse("A: 1\r\n\r\nbody");
    EXPECT_EQ(message.ToString(), "A: 1\r\n\r\nbody");
    EXPECT_EQ(message.ToString(), "body");
    EXPECT_EQ(message.m_headers.GetCount(), 0u);
}

TEST(HeaderList, FindHeaderIsExactAfterCuttingAtColon) {
    CMailMessage message;
    message.Parse("Subject: Hi\r\nX-A: 1\r\nX-A: 2\r\n\r\n");
    const CHeaderList& headers = message.m_headers;
    EXPECT_EQ(headers.FindHeader("subject"), nullptr);
    ASSERT_NE(headers.FindHeader("Subject:"), nullptr);
    EXPECT_EQ(headers.FindHeader("Subject: ignored")->m_strValue, "Hi");
    EXPECT_EQ(headers.FindHeader("X-A")->m_strValue, "1");
    EXPECT_EQ(headers.FindHeader("X-"), nullptr);

    EXPECT_TRUE(message.m_headers.SetHeaderValue("X-A", "new"));
    EXPECT_FALSE(message.m_headers.SetHeaderValue("X-Missing", "new"));
    EXPECT_EQ(message.ToString(), "Subject: Hi\r\nX-A: new\r\nX-A: 2\r\n\r\n");
}

TEST(HeaderList, IteratesByNameThenInOrderAdded) {
    CMailMessage message;
    message.Parse("b: 1\r\nA: 2\r\nb: 3\r\na: 4\r\n\r\n");
    EXPECT_EQ(NamesByName(message.m_headers),
              (std::vector<std::string>{"A=2", "a=4", "b=1", "b=3"}));
}

TEST(HeaderList, AddedAndRenamedHeadersAreWrittenAtTheirNamesFirstPlace) {
    CMailMessage message;
    message.Parse("X-A: 1\r\nX-Old: 2\r\nX-B: 3\r\n\r\nbody");
    CHeaderList& headers = message.m_headers;

    headers.AddHeader(CHeaderField("X-A", "added"));
    headers.AddHeader(CHeaderField("X-New-One", "tail"));
    CHeaderField* old = headers.FindHeader("X-Old");
    headers.ReplaceHeader(old, "X-B: ignored");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->m_strName, "X-B");
    EXPECT_EQ(headers.FindHeader("X-Old"), nullptr);
    EXPECT_EQ(headers.FindHeader("X-New-One")->m_bHandled, true);
    EXPECT_EQ(headers.GetCount(), 5u);

    EXPECT_EQ(message.ToString(),
              "X-A: 1\r\nX-A: added\r\nX-B: 3\r\nX-B: 2\r\nX-New-One: tail\r\n\r\nbody");
}

TEST(HeaderList, RemoveOperations) {
    CMailMessage message;
    message.Parse("X-A: 1\r\nX-B: 2\r\nX-A: 3\r\nX-A: 4\r\nX-C: 5\r\n\r\n");
    CHeaderList& headers = message.m_headers;

    EXPECT_TRUE(headers.RemoveFirst("X-A"));
    EXPECT_EQ(headers.FindHeader("X-A")->m_strValue, "3");
    EXPECT_FALSE(headers.RemoveFirst("X-Missing"));

    headers.RemoveHeader(headers.FindHeader("X-C"));
    headers.RemoveHeader(static_cast<CHeaderField*>(nullptr));
    EXPECT_EQ(headers.RemoveAll("X-A"), 2u);
    EXPECT_EQ(headers.RemoveAll("X-A"), 0u);
    EXPECT_EQ(headers.GetCount(), 1u);
    EXPECT_EQ(message.ToString(), "X-B: 2\r\n\r\n");
}

TEST(HeaderList, ContinuationAfterRemovingLastHeaderStartsANewOne) {
    // The header that continuation lines go to may be removed by a filter;
    // a later line must not reach the destroyed field.
    CHeaderList headers;
    headers.AddHeaderLine("A: 1");
    headers.RemoveFirst("A");
    EXPECT_TRUE(headers.AddHeaderLine(" folded"));
    EXPECT_EQ(headers.GetCount(), 1u);
    EXPECT_EQ(headers.ToString(), " folded: ");
}

TEST(HeaderList, PlacesSurviveChangesDuringAWalk) {
    CMailMessage message;
    message.Parse("X-A: 1\r\nX-A: 2\r\nX-B: 3\r\nX-C: 4\r\n\r\n");
    CHeaderList& headers = message.m_headers;
    std::vector<std::string> visited;
    const CHeaderList::Position end = headers.End();
    for (CHeaderList::Position at = 0; at < end; ++at) {
        CHeaderField* field = headers.At(at);
        ASSERT_NE(field, nullptr);
        visited.push_back(field->m_strValue);
        if (field->m_strName == "X-A") {
            headers.RemoveHeader(at);
            EXPECT_EQ(headers.At(at), nullptr);
        } else if (field->m_strName == "X-B") {
            // Added after the walk began: beyond its end, never visited.
            headers.AddHeader(CHeaderField("X-0", "new"));
            headers.AddHeader(CHeaderField("X-Z", "new"));
            const CHeaderList::Position renamed = headers.ReplaceHeader(at, "X-BB");
            EXPECT_GE(renamed, end);
            EXPECT_EQ(headers.At(renamed)->m_strValue, "3");
        }
    }
    EXPECT_EQ(visited, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(headers.GetCount(), 4u);
    EXPECT_EQ(message.ToString(), "X-C: 4\r\nX-0: new\r\nX-Z: new\r\nX-BB: 3\r\n\r\n");
}

TEST(HeaderList, RemovedNameKeepsItsPlaceForLaterHeadersOfThatName) {
    CHeaderList headers;
    headers.AddHeaderLine("X-A: 1");
    headers.AddHeaderLine("X-B: 2");
    headers.RemoveFirst("X-A");
    headers.AddHeader(CHeaderField("X-C", "3"));
    headers.AddHeader(CHeaderField("X-A", "4"));
    EXPECT_EQ(headers.ToString(), "X-A: 4\r\nX-B: 2\r\nX-C: 3");
}

TEST(MailMessage, ReusedMessageKeepsNothingOfTheOneBefore) {
    // The filtering path keeps one message for its room: marks, removed
    // places, name chains and the body of a message must not reach the next.
    std::string first;
    for (int i = 0; i < 80; ++i)
        first += "X-" + std::to_string(i % 7) + ": " + std::string(i * 30, 'v') + "\r\n";
    first += "\r\nfirst body";
    const std::string second = "X-3: new\r\nB: 2\r\nX-3: again\r\n\r\nsecond body";
    CMailMessage reused;
    reused.Parse(first);
    reused.m_headers.RemoveAll("X-3");
    reused.m_headers.At(0)->m_bHandled = true;
    reused.m_headers.AddHeader(CHeaderField("X-New", "1"));
    reused.ToString();
    reused.Clear();
    reused.Parse(second);
    EXPECT_EQ(reused.m_headers.GetCount(), 3u);
    EXPECT_FALSE(reused.m_headers.At(0)->m_bHandled);
    EXPECT_EQ(reused.m_headers.FindHeader("X-New"), nullptr);
    EXPECT_EQ(reused.m_headers.RemoveAll("X-3"), 2u);
    EXPECT_EQ(reused.ToString(), "B: 2\r\n\r\nsecond body");
}

TEST(MailMessage, HostileInputNeitherCrashesNorHangs) {
    const std::string megabyte(1 << 20, 'x');
    const std::string inputs[] = {
        ""s,
        "\0"s,
        "\0\0\r\n\r\n"s,
        "\r"s,
        "\n"s,
        "\r\r\r\n\n\n"s,
        "\r\n\r\n\r\n"s,
        "\x87\x87: \x87\r\n\r\n"s,
        ": \r\n: \r\n:\r\n"s,
        " \r\n\t\r\n \r\n"s,
        megabyte,
        "A: " + megabyte + "\r\n\r\n",
        "A: 1\r\n " + megabyte,
        std::string(100000, '\n'),
        std::string(100000, '\r'),
        [] {
            std::string s;
            for (int i = 0; i < 256; ++i)
                s += static_cast<char>(i);
            return s + s;
        }(),
    };
    for (const std::string& input : inputs) {
        CMailMessage message;
        message.Parse(input);
        const std::string body = message.m_body.Text();
        std::string first = message.ToString();
        // Rebuilding adds at most ": " and a CR per line plus the empty
        // line: bounded.
        EXPECT_LE(first.size(), input.size() * 3 + 4);
        // The body after the first empty line leaves untouched.
        EXPECT_TRUE(std::string_view(input).ends_with(body));
        EXPECT_TRUE(std::string_view(first).ends_with(body));
    }
}

namespace {

std::string HeaderBlockOfSize(size_t bytes) {
    // Many headers of one name is the worst case for grouping on write.
    std::string block;
    for (int i = 0; block.size() < bytes; ++i) {
        block += (i % 4 == 0) ? "Received: from host" : "X-Same: value";
        block += std::to_string(i) + "\r\n";
        if (i % 7 == 0)
            block += "\tfolded continuation\r\n";
    }
    return block + "\r\nbody\r\n";
}

// Best of several rounds, each parsing and rebuilding `repeat` times.
double SecondsFor(const std::string& text, int repeat) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        size_t sink = 0;
        for (int i = 0; i < repeat; ++i)
            sink += Rebuild(text).size();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_GT(sink, 0u);
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

TEST(MailMessage, ParseAndRebuildAreLinearInSize) {
    // Sizes a thousand times apart, with the same total bytes on both sides.
    // Linear work costs a few times more per byte on the large side only
    // because it leaves the caches; a copy of the remainder per line or a
    // rescan per header makes it a hundred times slower or worse.
    const std::string small = HeaderBlockOfSize(4 * 1024);
    const std::string large = HeaderBlockOfSize(4 * 1024 * 1024);
    EXPECT_EQ(Rebuild(large).size(), large.size());
    double smallTime = SecondsFor(small, 1024);
    double largeTime = SecondsFor(large, 1);
    EXPECT_LT(largeTime, smallTime * 16) << largeTime << " s vs " << smallTime << " s";
}
