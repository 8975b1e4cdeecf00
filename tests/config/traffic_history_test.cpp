/*
 * Tests the traffic history kept next to the profile: the file path derived from the profile path,
 * and the hour and day buckets that AddTraffic fills and trims. It also tests the text form
 * written by FormatTrafficHistory and read back by ParseTrafficHistory, and the file that
 * COptions::AddStatistics updates. The first three tests work on a CTrafficHistory in memory. The
 * last one uses the fixture's profile, so the file lands in the temporary folder as
 * profile.traffic.
 */
#include "config/traffic_history.h"

#include <sys/stat.h>

#include <string>

#include "config/settings_fixture.h"

namespace {

using TrafficHistoryTest = SettingsTest;

// This is one hour in seconds, the unit of time_t here.
constexpr std::time_t kHour = 3600;
// A Monday, 10:00 UTC.
constexpr std::time_t kMonday = 1700474400;

// The arguments follow the field order of CTrafficTotals: messages in, messages out, bytes in,
// bytes out.
CTrafficTotals Totals(int64_t messagesIn, int64_t messagesOut, int64_t bytesIn, int64_t bytesOut) {
    return CTrafficTotals{messagesIn, messagesOut, bytesIn, bytesOut};
}

// mavo.ini becomes mavo.traffic, and a name with no extension gets .traffic appended. A dot in a
// folder name, or a leading dot in a file name, is not treated as an extension. An empty profile
// path gives an empty history path.
TEST(TrafficHistory, SitsBesideTheProfile) {
    const struct {
        const char* profile;
        const char* history;
    } cases[] = {
        {"/home/u/.config/mavo/mavo.ini", "/home/u/.config/mavo/mavo.traffic"},
        {"/home/u/profile", "/home/u/profile.traffic"},
        {"/home/u.d/profile", "/home/u.d/profile.traffic"},
        {"/home/u/.hidden", "/home/u/.hidden.traffic"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrafficHistoryPath(c.profile), c.history) << c.profile;
}

TEST(TrafficHistory, AddsWithinTheHourAndTheDayAndForgetsWhatIsTooOld) {
    CTrafficHistory history;
    AddTraffic(history, kMonday, Totals(1, 0, 100, 0));
    AddTraffic(history, kMonday + 59 * 60, Totals(0, 2, 0, 50));
    // Two additions 59 minutes apart share one hour bucket, which starts at the first addition's
    // time, and also share one day bucket.
    ASSERT_EQ(history.m_hours.size(), 1u);
    EXPECT_EQ(history.m_hours[0].m_nStart, kMonday);
    EXPECT_EQ(history.m_hours[0].m_totals.m_nMessagesIn, 1);
    EXPECT_EQ(history.m_hours[0].m_totals.m_nMessagesOut, 2);
    EXPECT_EQ(history.m_hours[0].m_totals.m_nBytesOut, 50);
    ASSERT_EQ(history.m_days.size(), 1u);
    EXPECT_EQ(history.m_days[0].m_totals.m_nBytesIn, 100);

    // One addition an hour for three days: the last 48 hours stay, days add up.
    for (int h = 1; h <= 72; ++h)
        AddTraffic(history, kMonday + h * kHour, Totals(1, 0, 0, 0));
    // There are 73 hourly additions in all, and only the newest kHours remain. The front is
    // expected at hour 25, so 48 are kept: hours 25 to 72.
    ASSERT_EQ(history.m_hours.size(), CTrafficHistory::kHours);
    EXPECT_EQ(history.m_hours.back().m_nStart, kMonday + 72 * kHour);
    EXPECT_EQ(history.m_hours.front().m_nStart, kMonday + 25 * kHour);
    int64_t daySum = 0;
    for (const CTrafficBucket& day : history.m_days)
        daySum += day.m_totals.m_nMessagesIn;
    // That is 1 from the first addition plus 72 from the loop. None of the days is old enough to
    // be dropped, so every addition is still counted.
    EXPECT_EQ(daySum, 73);

    // After a long pause only the new hour is left; days go after 60.
    AddTraffic(history, kMonday + 100 * 24 * kHour, Totals(0, 0, 7, 0));
    // A jump of 100 days drops every older hour bucket and day bucket, leaving one of each.
    ASSERT_EQ(history.m_hours.size(), 1u);
    EXPECT_EQ(history.m_hours[0].m_totals.m_nBytesIn, 7);
    ASSERT_EQ(history.m_days.size(), 1u);
    for (int d = 1; d <= 70; ++d)
        AddTraffic(history, kMonday + (100 + d) * 24 * kHour, Totals(1, 0, 0, 0));
    // Seventy more daily additions leave only the newest kDays day buckets.
    EXPECT_EQ(history.m_days.size(), CTrafficHistory::kDays);
}

TEST(TrafficHistory, ReadsBackWhatItWroteAndNoMoreThanItsBounds) {
    CTrafficHistory history;
    // Five billion bytes in needs a 64-bit count to survive the round trip.
    AddTraffic(history, kMonday, Totals(3, 4, 5000000000, 6));
    const std::string text = FormatTrafficHistory(history);
    CTrafficHistory read = ParseTrafficHistory(text);
    ASSERT_EQ(read.m_hours.size(), 1u);
    EXPECT_EQ(read.m_hours[0].m_totals.m_nBytesIn, 5000000000);
    // Formatting the parsed history gives back the same text, so nothing is lost or reordered.
    EXPECT_EQ(FormatTrafficHistory(read), text);

    // Lines it does not know, cut lines and too many lines.
    std::string odd = "garbage\nhour 12 1 2\nweek 1 1 1 1 1\n";
    for (int i = 0; i < 500; ++i)
        odd += "hour " + std::to_string(i * kHour) + " 1 1 1 1\nday " + std::to_string(i) +
               " 1 1 1 1\n";
    read = ParseTrafficHistory(odd);
    ASSERT_EQ(read.m_hours.size(), CTrafficHistory::kHours);
    // The entries kept are the last ones read, so the newest hour starts at 499 hours.
    EXPECT_EQ(read.m_hours.back().m_nStart, 499 * kHour);
    EXPECT_EQ(read.m_days.size(), CTrafficHistory::kDays);
}

TEST_F(TrafficHistoryTest, GatheredCounterWritesAddToTheFileBesideTheProfile) {
    UseProfile();
    COptions& options = GetOptions();
    CStatistics delta;
    delta.m_nMessagesIn = 2;
    delta.m_nBytesIn = 300;
    delta.m_nConnectionsCount = 1;
    options.AddStatistics(delta);  // the first one is written at once

    const std::string path = (m_dir / "profile.traffic").string();
    // The file must exist right after the first AddStatistics, before any flush.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared, so the file type bits do not matter.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "traffic is the user's own business";
    CTrafficHistory history = ReadTrafficHistory(path);
    ASSERT_EQ(history.m_hours.size(), 1u);
    EXPECT_EQ(history.m_hours[0].m_totals.m_nMessagesIn, 2);
    EXPECT_EQ(history.m_hours[0].m_totals.m_nBytesIn, 300);
    ASSERT_EQ(history.m_days.size(), 1u);

    // A connection alone carries nothing to chart: the file is not rewritten.
    CStatistics connection;
    connection.m_nConnectionsCount = 1;
    options.AddStatistics(connection);
    // Reading after DestroyOptions checks the file as it stands once the options object is gone.
    DestroyOptions();
    EXPECT_EQ(ReadTrafficHistory(path).m_hours[0].m_totals.m_nMessagesIn, 2);

    // A file that is not ours (too large) is started afresh.
    WriteProfile("[Common]\n");
    {
        // 200 KiB of filler is written. The test expects the next write to drop it and start a new
        // history, not add to it.
        std::ofstream big(path, std::ios::binary | std::ios::trunc);
        big << std::string(200 * 1024, 'x');
    }
    // GetOptions makes a new options object after DestroyOptions, and its first addition is
    // written straight away.
    GetOptions().AddStatistics(delta);
    DestroyOptions();
    history = ReadTrafficHistory(path);
    ASSERT_EQ(history.m_hours.size(), 1u);
    // The count is 2, not 4, so nothing from before the oversized file carried over.
    EXPECT_EQ(history.m_hours[0].m_totals.m_nMessagesIn, 2);
}

}  // namespace
