// What one filter does to a message's headers or to a client command line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "filter/filter.h"
#include "util/text.h"

class CHeaderField;

// Whether a header name matches the filter's pattern: equality, or with
// FF_SUBSTRING containment under the start/end anchors; FF_IGNORE_CASE lowers
// the name first (the pattern was lowered when read).
bool MatchName(std::string_view name, const CHeaderFilter& filter);

// The same test, with the filter's flags and anchors read once: a rule
// compares its pattern with every header of every message.
class CNameMatcher {
  public:
    explicit CNameMatcher(const CHeaderFilter& filter);
    bool Matches(std::string_view name) const {
        // Most names fail on their length alone, or on the one byte that
        // would face the pattern's telling byte, without a call.
        if (name.size() < m_strPattern.size())
            return false;
        if (m_place == Place::kWhole && name.size() != m_strPattern.size())
            return false;
        if (m_nTellingAt != kNoTellingByte) {
            const size_t at = m_place == Place::kEnd
                                  ? name.size() - m_strPattern.size() + m_nTellingAt
                                  : m_nTellingAt;
            const char c = m_bIgnoreCase ? LowerAscii(name[at]) : name[at];
            if (c != m_strPattern[m_nTellingAt])
                return false;
        }
        return MatchesLongEnough(name);
    }
    // Matches one name only, byte for byte: the fields can be found by name.
    bool IsExactName() const { return m_place == Place::kWhole && !m_bIgnoreCase; }
    std::string_view Pattern() const { return m_strPattern; }

  private:
    enum class Place { kWhole, kStart, kEnd, kAnywhere };
    bool MatchesLongEnough(std::string_view name) const;
    // `text` is as long as the pattern.
    bool SameAsPattern(std::string_view text) const;

    static constexpr size_t kNoTellingByte = static_cast<size_t>(-1);

    std::string_view m_strPattern;
    Place m_place;
    bool m_bIgnoreCase;
    // A byte of the pattern whose place in a matching name is known, checked
    // first: the last one of a start or a whole name (names sharing a prefix
    // such as "X-" part there), the first one of an end. None for a pattern
    // that may lie anywhere, or an empty one.
    size_t m_nTellingAt = kNoTellingByte;
};

// One walk of a kind 1, 2, 6 or 7 filter over the headers: set the value,
// delete, rename to the value, or keep. Handled headers are skipped; headers
// made during the walk are not visited.
void ApplyHeaderRule(CMailMessage& message, const CHeaderFilter& filter, std::string_view value);

// Replaces the bytes between the command word (with the one byte after it)
// and the next CR LF by the filter's value. False, and `block` unchanged, when
// there is no command word, no line end, no argument byte to keep, or the
// result would not fit in `capacity` bytes.
bool ReplaceArgument(std::string& block, size_t capacity, const CHeaderFilter& filter);

// Appends the value as one line to the filter's log file when it has FF_LOG
// and a log file; false when nothing was written.
bool AppendLog(const CHeaderFilter& filter, std::string_view value);
