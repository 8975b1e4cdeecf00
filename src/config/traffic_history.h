// Traffic per hour and per day, for the charts of `mavoctl ui`: a small text
// file beside the profile ("mavo.ini" -> "mavo.traffic", mode 0600) holding
// the totals of the last 48 hours and the last 60 days. The server adds to it
// whenever it writes its gathered counter increments, so it costs one small
// rewrite a second at most, and only while mail flows.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct CStatistics;

struct CTrafficTotals {
    int64_t m_nMessagesIn = 0;
    int64_t m_nMessagesOut = 0;
    int64_t m_nBytesIn = 0;
    int64_t m_nBytesOut = 0;
    bool IsZero() const {
        return m_nMessagesIn == 0 && m_nMessagesOut == 0 && m_nBytesIn == 0 && m_nBytesOut == 0;
    }
};

// The totals of one hour, or of one local day, from `start` (seconds since 1970).
struct CTrafficBucket {
    int64_t m_nStart = 0;
    CTrafficTotals m_totals;
};

struct CTrafficHistory {
    static constexpr size_t kHours = 48;
    static constexpr size_t kDays = 60;
    // Oldest first, each at most its bound long.
    std::vector<CTrafficBucket> m_hours;
    std::vector<CTrafficBucket> m_days;
};

// Beside the profile; empty for an empty profile path.
std::string TrafficHistoryPath(const std::string& profilePath);

std::string FormatTrafficHistory(const CTrafficHistory& history);
// Reads what FormatTrafficHistory wrote; lines it does not know are skipped
// and the bounds hold whatever the text says.
CTrafficHistory ParseTrafficHistory(std::string_view text);

// Adds to the hour and the local day of `now`, dropping buckets that have
// fallen out of the last 48 hours or 60 days.
void AddTraffic(CTrafficHistory& history, std::time_t now, const CTrafficTotals& delta);

// The history at `path` (empty when missing or unreadable).
CTrafficHistory ReadTrafficHistory(const std::string& path);
// Adds `delta` at `now` to the file at `path`; false when it cannot be written.
bool RecordTraffic(const std::string& path, std::time_t now, const CTrafficTotals& delta);
// The messages and bytes of gathered counter increments, into the history
// beside the current store's profile (nothing without one).
void RecordTrafficOfIncrements(const CStatistics& delta);
