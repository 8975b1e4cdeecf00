/*
 * Checks the tab-separated line written to the event-log mirror: the event type's number, the
 * category, the id, then the text with each newline escaped as a backslash and n. The second test
 * points the mirror at a temporary file through the MAVO_EVENT_LOG environment variable, writes
 * two entries and expects them appended one per line.
 */
#include "platform/system_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/temp_folder.h"

using mavo::platform::FormatEventLine;
using mavo::platform::LogEventType;

TEST(SystemLog, MirrorLineFields) {
    struct Case {
        LogEventType type;
        uint16_t category;
        uint32_t id;
        std::string text, line;
    };
    // The expected lines show kError as 1 and kInformation as 4; an empty text still gets its
    // field's leading tab.
    const Case cases[] = {
        {LogEventType::kError, 1, 1, "Everything's cool!!", "1\t1\t1\tEverything's cool!!"},
        {LogEventType::kInformation, 0, 0, "Unable to listen on port(s): 25, 110",
         "4\t0\t0\tUnable to listen on port(s): 25, 110"},
        {LogEventType::kError, 1, 5, "two\nlines\n", "1\t1\t5\ttwo\\nlines\\n"},
        {LogEventType::kInformation, 0, 0, "", "4\t0\t0\t"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatEventLine(c.type, c.category, c.id, c.text), c.line) << c.text;
}

TEST(SystemLog, EntriesAreAppendedToTheMirrorFile) {
    TempFolder folder;
    std::string path = folder.File("events.log");
    setenv("MAVO_EVENT_LOG", path.c_str(), 1);
    EXPECT_TRUE(mavo::platform::WriteSystemLog("Mavo", LogEventType::kError, 1, 1, "first"));
    EXPECT_TRUE(
        mavo::platform::WriteSystemLog("Mavo", LogEventType::kInformation, 0, 0, "second\nline"));
    unsetenv("MAVO_EVENT_LOG");
    EXPECT_EQ(ReadAll(path), "1\t1\t1\tfirst\n4\t0\t0\tsecond\\nline\n");
}
