/*
 * Keeps per-hour and per-local-day message and byte totals in a small text file next to the
 * profile. Each recording reads the whole file and parses it into two sorted, bounded bucket
 * lists. It adds the increment to the buckets of the current hour and day, formats the lists back
 * into text and replaces the file. Formatting and parsing are pure functions on text, so the
 * file's layout lives only in FormatTrafficHistory and ParseTrafficHistory.
 */
#include "config/traffic_history.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "config/options.h"
#include "config/settings_store.h"
#include "platform/atomic_file.h"
#include "platform/system_log.h"

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;
// The file holds about a hundred short lines; anything much larger is not ours.
constexpr size_t kMaxFileSize = 64 * 1024;
// Starts with '#', so ParseTrafficHistory skips it like any other line that begins with neither
// "hour " nor "day ".
constexpr std::string_view kHeading =
    "# Mavo traffic: hour|day, start (seconds since 1970), messages in, messages out, "
    "bytes in, bytes out\n";

int64_t HourStart(std::time_t now) {
    // Rounds down to the whole hour in seconds since 1970; for example now = 7300 gives 7300 - 100
    // = 7200.
    return static_cast<int64_t>(now) - static_cast<int64_t>(now) % kHour;
}

// Local midnight, so that a day is the user's day.
int64_t DayStart(std::time_t now) {
    std::tm local{};
    // If the local time cannot be had, the day falls back to a midnight counted in whole
    // 86400-second steps from 1970.
    if (localtime_r(&now, &local) == nullptr)
        return static_cast<int64_t>(now) - static_cast<int64_t>(now) % kDay;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Lets mktime decide whether daylight saving applies at midnight instead of reusing the flag
    // of `now`, which would put midnight an hour off on a changeover day.
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

void AddTo(CTrafficTotals& to, const CTrafficTotals& delta) {
    to.m_nMessagesIn += delta.m_nMessagesIn;
    to.m_nMessagesOut += delta.m_nMessagesOut;
    to.m_nBytesIn += delta.m_nBytesIn;
    to.m_nBytesOut += delta.m_nBytesOut;
}

// Adds to the bucket starting at `start`, keeps the list in order, and drops
// what began before `oldest` or exceeds `bound`.
void AddToBuckets(std::vector<CTrafficBucket>& buckets, int64_t start, int64_t oldest, size_t bound,
                  const CTrafficTotals& delta) {
    // A linear search is enough: the list never holds more than its bound plus the one bucket
    // being added.
    auto it = std::find_if(buckets.begin(), buckets.end(),
                           [&](const CTrafficBucket& b) { return b.m_nStart == start; });
    if (it == buckets.end()) {
        buckets.push_back(CTrafficBucket{start, {}});
        it = buckets.end() - 1;
    }
    AddTo(it->m_totals, delta);
    // Sorting after the push keeps the list oldest first even when the new bucket is older than
    // existing ones, as happens when the clock was set back.
    std::sort(buckets.begin(), buckets.end(), [](const CTrafficBucket& a, const CTrafficBucket& b) {
        return a.m_nStart < b.m_nStart;
    });
    std::erase_if(buckets, [&](const CTrafficBucket& b) { return b.m_nStart < oldest; });
    // Keeps the newest `bound` buckets; with bound 48 and 50 buckets the first two are erased.
    if (buckets.size() > bound)
        buckets.erase(buckets.begin(), buckets.end() - static_cast<std::ptrdiff_t>(bound));
}

// Skips leading spaces and consumes one signed decimal from the front of `line`; "  12 7" gives 12
// and leaves " 7".
bool ReadNumber(std::string_view& line, int64_t& value) {
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // Fails on an empty or non-numeric rest and on a value that does not fit in 64 bits, leaving
    // `value` and `line` unusable for the caller's line.
    if (ec != std::errc() || end == line.data())
        return false;
    line.remove_prefix(static_cast<size_t>(end - line.data()));
    return true;
}

}  // namespace

std::string TrafficHistoryPath(const std::string& profilePath) {
    if (profilePath.empty())
        return "";
    size_t slash = profilePath.rfind('/');
    size_t dot = profilePath.rfind('.');
    // Strips the extension only when the last dot is past the last slash and is not the first
    // character of the file name: "dir/name.ini" becomes "dir/name.traffic", "dir/.profile"
    // becomes "dir/.profile.traffic" and "a.b/c" becomes "a.b/c.traffic".
    std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)
                           ? profilePath.substr(0, dot)
                           : profilePath;
    return stem + ".traffic";
}

std::string FormatTrafficHistory(const CTrafficHistory& history) {
    std::string text(kHeading);
    auto put = [&](std::string_view kind, const CTrafficBucket& b) {
        char line[160];
        // One line holds a kind word, five numbers of at most 20 characters each, spaces and a
        // newline, well under 160 bytes.
        std::snprintf(line, sizeof line, "%.*s %lld %lld %lld %lld %lld\n",
                      static_cast<int>(kind.size()), kind.data(),
                      static_cast<long long>(b.m_nStart),
                      static_cast<long long>(b.m_totals.m_nMessagesIn),
                      static_cast<long long>(b.m_totals.m_nMessagesOut),
                      static_cast<long long>(b.m_totals.m_nBytesIn),
                      static_cast<long long>(b.m_totals.m_nBytesOut));
        text += line;
    };
    for (const CTrafficBucket& b : history.m_hours)
        put("hour", b);
    for (const CTrafficBucket& b : history.m_days)
        put("day", b);
    return text;
}

CTrafficHistory ParseTrafficHistory(std::string_view text) {
    CTrafficHistory history;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still read, and the loop ends after it.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::vector<CTrafficBucket>* into = nullptr;
        if (line.substr(0, 5) == "hour ") {
            into = &history.m_hours;
            line.remove_prefix(5);
        } else if (line.substr(0, 4) == "day ") {
            into = &history.m_days;
            line.remove_prefix(4);
        } else {
            continue;
        }
        CTrafficBucket b;
        CTrafficTotals& t = b.m_totals;
        // A line with fewer than five readable numbers is dropped whole; text after the fifth
        // number is ignored, and two lines with the same start stay two buckets.
        if (ReadNumber(line, b.m_nStart) && ReadNumber(line, t.m_nMessagesIn) &&
            ReadNumber(line, t.m_nMessagesOut) && ReadNumber(line, t.m_nBytesIn) &&
            ReadNumber(line, t.m_nBytesOut))
            into->push_back(b);
    }
    // The same order and bound that AddToBuckets keeps, applied to whatever the file held; the
    // oldest surplus is dropped.
    auto order = [](std::vector<CTrafficBucket>& buckets, size_t bound) {
        std::sort(buckets.begin(), buckets.end(),
                  [](const CTrafficBucket& a, const CTrafficBucket& b) {
                      return a.m_nStart < b.m_nStart;
                  });
        if (buckets.size() > bound)
            buckets.erase(buckets.begin(), buckets.end() - static_cast<std::ptrdiff_t>(bound));
    };
    order(history.m_hours, CTrafficHistory::kHours);
    order(history.m_days, CTrafficHistory::kDays);
    return history;
}

void AddTraffic(CTrafficHistory& history, std::time_t now, const CTrafficTotals& delta) {
    const int64_t hour = HourStart(now);
    // The oldest hour kept is 47 hours before the current one, so together with it at most 48
    // hours remain.
    AddToBuckets(history.m_hours, hour, hour - (CTrafficHistory::kHours - 1) * kHour,
                 CTrafficHistory::kHours, delta);
    const int64_t day = DayStart(now);
    // A day or two of slack for the days that daylight saving makes 23 or 25 hours long.
    AddToBuckets(history.m_days, day,
                 day - static_cast<int64_t>(CTrafficHistory::kDays) * kDay + kDay / 2,
                 CTrafficHistory::kDays, delta);
}

CTrafficHistory ReadTrafficHistory(const std::string& path) {
    auto stamp = mavo::platform::StatFile(path);
    // A missing file gives an empty history, so the first recording starts a new file; a file over
    // 64 KiB is treated the same way.
    if (!stamp || static_cast<size_t>(stamp->size) > kMaxFileSize)
        return {};
    std::string text;
    if (mavo::platform::ReadWholeFile(path, text) != mavo::platform::ReadStatus::kOk)
        return {};
    return ParseTrafficHistory(text);
}

bool RecordTraffic(const std::string& path, std::time_t now, const CTrafficTotals& delta) {
    if (path.empty())
        return false;
    // Read, add and rewrite: a file that cannot be read or parsed is replaced by a history holding
    // only this delta.
    CTrafficHistory history = ReadTrafficHistory(path);
    AddTraffic(history, now, delta);
    // The whole text replaces the file in one call with mode 0600; its result is this function's
    // result.
    return mavo::platform::ReplaceFile(path, FormatTrafficHistory(history), 0600);
}

void RecordTrafficOfIncrements(const CStatistics& delta) {
    CTrafficTotals totals{delta.m_nMessagesIn, delta.m_nMessagesOut, delta.m_nBytesIn,
                          delta.m_nBytesOut};
    if (totals.IsZero())
        return;
    // Only a profile-based settings store has a profile path; any other store records nothing.
    auto* store = dynamic_cast<CProfileStore*>(GetSettingsStore());
    if (store == nullptr)
        return;
    const std::string path = TrafficHistoryPath(store->ProfilePath());
    if (!RecordTraffic(path, std::time(nullptr), totals)) {
        // Said once: a full disk would otherwise say it every second.
        static bool told = false;
        if (!told)
            mavo::platform::WriteSystemLog("Mavo", mavo::platform::LogEventType::kInformation, 0, 0,
                                           "cannot write the traffic history " + path);
        told = true;
    }
}
