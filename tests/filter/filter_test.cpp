/*
 * Tests filter creation by version and kind, and the stored text form. It covers the parse and
 * format round trip, which fields are read and how anchors and case are taken from the pattern,
 * where the extract filter's marker and cut fields sit after the optional log file, and that
 * malformed or out-of-range values give either no filter or one whose formatted text reads back
 * the same.
 */
#include "filter/filter.h"

#include <gtest/gtest.h>

#include <string>

#include "filter_test_support.h"

using namespace std::string_literals;

// Only version 0 creates a filter; kind 3 makes an extract filter, 5 a command filter, and every
// other kind, unknown and negative ones included, a header filter.
TEST(CreateFilter, ClassByKindAndVersion) {
    struct Case {
        int32_t version, kind;
        const char* cls;  // "" for no filter
    };
    const Case cases[] = {
        {0, 0, "header"}, {0, 1, "header"},  {0, 2, "header"}, {0, 3, "extract"},
        {0, 4, "header"}, {0, 5, "command"}, {0, 6, "header"}, {0, 7, "header"},
        {0, 9, "header"}, {0, -3, "header"}, {1, 0, ""},       {-1, 5, ""},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CFilter> filter = CreateFilter(c.version, c.kind, 1);
        std::string cls = !filter                                                  ? ""
                          : dynamic_cast<CExtractFilter*>(filter.get()) != nullptr ? "extract"
                          : dynamic_cast<CCommandFilter*>(filter.get()) != nullptr ? "command"
                          : dynamic_cast<CHeaderFilter*>(filter.get()) != nullptr  ? "header"
                                                                                   : "?";
        EXPECT_EQ(cls, c.cls) << c.version << "/" << c.kind;
        if (!filter)
            continue;
        EXPECT_EQ(filter->m_nKind, c.kind);
        EXPECT_EQ(filter->m_nProtocol, 1);
        EXPECT_EQ(filter->Version(), 0);
    }
    // A freshly created extract filter defaults to marker "#" and no cut, unlike one parsed
    // without those fields.
    auto extract = CreateFilter(0, FK_EXTRACT_TAG, 0);
    EXPECT_EQ(static_cast<CExtractFilter&>(*extract).m_strMarker, "#");
    EXPECT_FALSE(static_cast<CExtractFilter&>(*extract).m_bCut);
}

// Formatting a parsed value must reproduce its stored text exactly, including bare or doubled
// anchors, unknown kinds and protocols, negative and maximal flags, a log field present only
// through the flag bits, and raw bytes and CR LF in fields.
TEST(StoredFilter, WellFormedValuesRoundTrip) {
    const char* values[] = {
        "0|1|2|x-spam||3",
        "0|1|0|X-Filtered|yes|0",
        "0|0|1|^X-Spam$|new value|1",
        "0|1|1|^x-spam$|v|3",
        "0|1|6|$|X-New|1",
        "0|1|6|^|X-New|1",
        "0|1|6|^$|X-New|1",
        "0|1|6|$$|X-New|1",
        "0|1|6|^^a|X-New|1",
        "0|1|7|Received|x|16|/tmp/log",
        "0|1|7|Received|x|48|",
        "0|1|3|Subject|X-Tag:|0|#|1",
        "0|1|3|Subject|X-Tag:|16|log|[]|0",
        "0|1|3|Subject|X-Tag:|0||0",
        "0|1|5|USER|bob|0",
        "0|1|9|anything|kept|0",
        "0|7|-4|odd kind|and protocol|0",
        "0|1|2|a|b|-1|every bit, log included",
        "0|1|2|a|b|1024",
        "0|1|2|a|b|2147483647|log",
        "0|1|1|a\xff\x01 b|\r\n value|0",
    };
    for (const char* value : values) {
        std::string stored = Stored(value);
        std::unique_ptr<CFilter> filter = ParseFilter(stored);
        ASSERT_NE(filter, nullptr) << value;
        EXPECT_EQ(FormatFilter(*filter), stored) << value;
    }
}

// A leading ^ and trailing $ are stripped and recorded, inner ones stay in the pattern, and flag 2
// lowers it; " 16xyz" still reads as 16, but with no field after it the log file stays empty.
TEST(StoredFilter, FieldsAndAnchorsAreRead) {
    struct Case {
        std::string value, pattern, fieldB, log;
        int32_t flags;
        bool start, end;
    };
    const Case cases[] = {
        {"0|1|2|^X-Spam$|v|1", "X-Spam", "v", "", 1, true, true},
        {"0|1|2|^X-Spam$|v|3", "x-spam", "v", "", 3, true, true},
        {"0|1|2|$|v|0", "", "v", "", 0, false, true},
        {"0|1|2|^|v|0", "", "v", "", 0, true, false},
        {"0|1|2|a^b$c|v|0", "a^b$c", "v", "", 0, false, false},
        {"0|1|2|MiXeD|v|2", "mixed", "v", "", 2, false, false},
        // The log file is read only with FF_LOG.
        {"0|1|2|a|v|16|/var/log/x", "a", "v", "/var/log/x", 16, false, false},
        {"0|1|2|a|v|0|/var/log/x", "a", "v", "", 0, false, false},
        // Missing trailing fields read as empty text or 0.
        {"0|1|1", "", "", "", 0, false, false},
        {"0|1|1|p", "p", "", "", 0, false, false},
        {"0|1|1|p|v| 16xyz", "p", "v", "", 16, false, false},
    };
    for (const Case& c : cases) {
        auto filter = MakeFilter(c.value);
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(filter->m_strPattern, c.pattern) << c.value;
        EXPECT_EQ(filter->m_strValue, c.fieldB) << c.value;
        EXPECT_EQ(filter->m_strLogFile, c.log) << c.value;
        EXPECT_EQ(filter->m_nFlags, c.flags) << c.value;
        EXPECT_EQ(filter->m_bAnchorStart, c.start) << c.value;
        EXPECT_EQ(filter->m_bAnchorEnd, c.end) << c.value;
    }
}

// The marker follows the log field only when FF_LOG is set, and any nonzero last field sets cut,
// as "7" shows; with both fields missing the marker is empty and cut is false.
TEST(StoredFilter, ExtractFilterReadsMarkerAfterOptionalLogFile) {
    struct Case {
        std::string value, log, marker;
        bool cut;
    };
    const Case cases[] = {
        {"0|1|3|Subject|X-Tag|0|#|1", "", "#", true},
        {"0|1|3|Subject|X-Tag|16|log|[|0", "log", "[", false},
        {"0|1|3|Subject|X-Tag|0|%%|7", "", "%%", true},
        {"0|1|3|Subject|X-Tag|0", "", "", false},
    };
    for (const Case& c : cases) {
        auto filter = MakeFilter<CExtractFilter>(c.value);
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(filter->m_strLogFile, c.log) << c.value;
        EXPECT_EQ(filter->m_strMarker, c.marker) << c.value;
        EXPECT_EQ(filter->m_bCut, c.cut) << c.value;
    }
}

TEST(StoredFilter, HostileValuesMakeNoFilterOrAHarmlessOne) {
    struct Case {
        std::string value;
        bool made;
    };
    const Case cases[] = {
        {"", false},
        {"1|1|2|a|b|0", false},
        {"-1|1|2|a|b|0", false},
        {"99999999999999999999|1|2", false},
        {"x", true},  // reads as version 0, kind 0
        {"|", true},
        {"||||||||||||", true},
        {"0|99999999999999999999|-99999999999999999999|a|b|99999999999999999999", true},
        {"0|1|2|pattern\0with nul|b|0"s, true},
        {"\0"s, true},
        {"0|1|3|" + std::string(1 << 20, 'A') + "|b|16", true},
        {"0|1|2|a|b|16", true},  // FF_LOG without a log field
    };
    for (const Case& c : cases) {
        std::unique_ptr<CFilter> filter = ParseFilter(Stored(c.value));
        // Only the first 40 bytes go into the message, since one value carries a 1 MiB pattern.
        EXPECT_EQ(filter != nullptr, c.made) << c.value.substr(0, 40);
        if (!filter)
            continue;
        // Whatever was read is written in a form that reads back the same.
        std::string written = FormatFilter(*filter);
        std::unique_ptr<CFilter> again = ParseFilter(written);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(FormatFilter(*again), written);
    }
    // Numbers beyond int32 saturate: the protocol to INT32_MAX and the kind to INT32_MIN.
    auto saturated = MakeFilter("0|99999999999999999999|-99999999999999999999|a|b|9999999999999");
    EXPECT_EQ(saturated->m_nProtocol, INT32_MAX);
    EXPECT_EQ(saturated->m_nKind, INT32_MIN);
}
