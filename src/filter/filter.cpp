/*
 * Turns filter records into their stored text and back, and builds the filter object for a kind.
 * ParseFilter reads version, protocol and kind, lets CreateFilter pick the class, then passes the
 * same reader on to that class's ParseParams. FormatFilter writes the same three fields and then
 * calls FormatParams, so each class must read its fields in the order it writes them.
 */
#include "filter/filter.h"

#include <new>

#include "util/text.h"

// This is the default for filters that rewrite no commands, and it leaves the block as it is.
bool CFilter::RewriteCommand(std::string& /*block*/, size_t /*capacity*/) {
    return false;
}

void CHeaderFilter::FormatParams(CFieldWriter& writer) const {
    std::string pattern;
    // The anchors are put back around the stored pattern, so a record read by ParseParams and
    // written again keeps them; with FF_IGNORE_CASE the pattern comes back lowered.
    pattern.reserve(m_strPattern.size() + 2);
    if (m_bAnchorStart)
        pattern += '^';
    pattern += m_strPattern;
    if (m_bAnchorEnd)
        pattern += '$';
    writer.Append(pattern).Append(m_strValue).Append(m_nFlags);
    if (HasFlag(FF_LOG))
        writer.Append(m_strLogFile);
}

void CHeaderFilter::ParseParams(CFieldReader& reader) {
    m_strPattern = reader.NextField();
    m_strValue = reader.NextField();
    m_nFlags = TextToInt(reader.NextField());
    // The log file field is present only when the flags just read include FF_LOG.
    if (HasFlag(FF_LOG))
        m_strLogFile = reader.NextField();

    // The end anchor first, so that "^" alone and "$" alone each give the
    // empty pattern with one anchor.
    if (!m_strPattern.empty() && m_strPattern.back() == '$') {
        m_strPattern.pop_back();
        m_bAnchorEnd = true;
    }
    // For example, "^X-$" ends as the pattern "X-" with both anchors set.
    if (!m_strPattern.empty() && m_strPattern.front() == '^') {
        m_strPattern.erase(0, 1);
        m_bAnchorStart = true;
    }
    if (HasFlag(FF_IGNORE_CASE))
        LowerAsciiInPlace(m_strPattern);
}

void CExtractFilter::FormatParams(CFieldWriter& writer) const {
    CHeaderFilter::FormatParams(writer);
    writer.Append(m_strMarker).Append(m_bCut ? 1 : 0);
}

void CExtractFilter::ParseParams(CFieldReader& reader) {
    CHeaderFilter::ParseParams(reader);
    m_strMarker = reader.NextField();
    m_bCut = TextToBool(reader.NextField());
}

// Kind 4 and any kind outside 0..7 get the plain header class.
std::unique_ptr<CFilter> CreateFilter(int32_t version, int32_t kind, int32_t protocol) {
    if (version != 0)
        return nullptr;
    try {
        switch (kind) {
            case FK_EXTRACT_TAG:
                return std::make_unique<CExtractFilter>(kind, protocol);
            case FK_REWRITE_COMMAND:
                return std::make_unique<CCommandFilter>(kind, protocol);
            default:
                return std::make_unique<CHeaderFilter>(kind, protocol);
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::unique_ptr<CFilter> ParseFilter(std::string_view value) {
    if (value.empty())
        return nullptr;
    try {
        CFieldReader reader(value, kFieldSeparator);
        int32_t version = TextToInt(reader.NextField());
        int32_t protocol = TextToInt(reader.NextField());
        int32_t kind = TextToInt(reader.NextField());
        std::unique_ptr<CFilter> filter = CreateFilter(version, kind, protocol);
        if (filter)
            filter->ParseParams(reader);
        return filter;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::string FormatFilter(const CFilter& filter) {
    CFieldWriter writer(std::string(), kFieldSeparator);
    writer.Append(filter.Version()).Append(filter.m_nProtocol).Append(filter.m_nKind);
    filter.FormatParams(writer);
    return writer.Take();
}
