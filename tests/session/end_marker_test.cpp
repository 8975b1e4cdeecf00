// The end-line search must give exactly what a plain substring search gives.
#include "session/proxy_connection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

// Just past the line that ends a message, as the sessions look for it.
std::optional<size_t> FindAfterEndLine(std::string_view text) {
    return CProxyConnection::FindAfter("\r\n.\r\n", text);
}

std::optional<size_t> PlainSearch(std::string_view text) {
    const size_t at = text.find("\r\n.\r\n");
    if (at == std::string_view::npos)
        return std::nullopt;
    return at + 5;
}

TEST(FindAfterEndLine, MarkedCases) {
    struct Case {
        std::string text;
        std::optional<size_t> expected;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"\r\n.\r", std::nullopt},
        {"\r\n.\r\n", 5},
        {"body\r\n.\r\nQUIT\r\n", 9},
        // Full stops that do not end the message.
        {"a.b.\r\n..\r\n.x\r\n", std::nullopt},
        {"\r\n..\r\n.\r\n", 9},
        {".\r\n.\r\n", 6},
        {"\r\n.\r\n\r\n.\r\n", 5},
        // Bytes of every kind around it, a zero byte among them.
        {std::string("x\0y\r\n.\r\n", 8), 8},
        {"\r\n.\n\r\n.\r\n", 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindAfterEndLine(c.text), c.expected) << c.text;
    }
}

TEST(FindAfterEndLine, AgreesWithAPlainSearchOnEveryShortText) {
    // Every text of up to eight bytes over the bytes the marker is made of
    // and one other: every overlap and near miss.
    constexpr char kAlphabet[] = {'\r', '\n', '.', 'a'};
    constexpr size_t kMaxLength = 8;
    size_t checked = 0;
    for (size_t length = 0; length <= kMaxLength; ++length) {
        size_t combinations = 1;
        for (size_t i = 0; i < length; ++i)
            combinations *= 4;
        std::string text(length, ' ');
        for (size_t n = 0; n < combinations; ++n) {
            size_t digits = n;
            for (size_t i = 0; i < length; ++i, digits /= 4)
                text[i] = kAlphabet[digits % 4];
            ASSERT_EQ(FindAfterEndLine(text), PlainSearch(text)) << testing::PrintToString(text);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 87381u);
}

TEST(FindAfterEndLine, FindsTheMarkerAnywhereInALongBlock) {
    // Mail-like lines, each ending in a full stop; the marker at every place
    // near the start, the middle and the end.
    std::string lines;
    while (lines.size() < 20000)
        lines += "The quick brown fox jumps over the lazy dog, line after line.\r\n";
    EXPECT_EQ(FindAfterEndLine(lines), std::nullopt);
    for (size_t at : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, lines.size() / 2,
                      lines.size() - 2, lines.size()}) {
        std::string text = lines;
        text.insert(at, "\r\n.\r\n");
        EXPECT_EQ(FindAfterEndLine(text), PlainSearch(text)) << at;
    }
}

}  // namespace
