// The filter objects and their stored form: one text of fields joined by the
// byte 0x87 (version, protocol, kind, pattern, value, flags, then the log file
// when logging, then marker and cut for the tag extractor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/protocol.h"

class CFieldReader;
class CFieldWriter;
class CMailMessage;

enum FilterKind : int32_t {
    FK_ADD_HEADER = 0,
    FK_SET_VALUE = 1,
    FK_DELETE_HEADER = 2,
    FK_EXTRACT_TAG = 3,
    FK_RESERVED = 4,
    FK_REWRITE_COMMAND = 5,
    FK_RENAME_HEADER = 6,
    FK_KEEP_HEADER = 7,
};

enum FilterFlags : int32_t {
    FF_SUBSTRING = 0x01,
    FF_IGNORE_CASE = 0x02,
    FF_VALUE_FROM_FILE = 0x04,
    FF_KEEP_OPEN = 0x08,
    FF_LOG = 0x10,
    FF_LOG_AFTER = 0x20,
    FF_DISABLED = 0x40,
};


class CFilter {
  public:
    CFilter(int32_t kind, int32_t protocol) : m_nKind(kind), m_nProtocol(protocol) {}
    CFilter(const CFilter&) = delete;
    CFilter& operator=(const CFilter&) = delete;
    virtual ~CFilter() = default;

    // Appends / reads this class's own fields (everything after the kind).
    virtual void FormatParams(CFieldWriter& writer) const = 0;
    virtual void ParseParams(CFieldReader& reader) = 0;
    // Format version of the stored record.
    virtual int32_t Version() const { return 0; }
    // Applies the filter to a parsed message; the result means nothing.
    virtual bool ApplyToMessage(CMailMessage& message) = 0;
    // Rewrites a client command held in `block` (exactly the valid bytes); a
    // rewrite that would make it longer than `capacity` is not made.
    virtual bool RewriteCommand(std::string& block, size_t capacity);

    int32_t m_nKind;
    int32_t m_nProtocol;
};

// Kinds 0, 1, 2, 4, 6, 7 and every kind outside 0..7.
class CHeaderFilter : public CFilter {
  public:
    using CFilter::CFilter;

    void FormatParams(CFieldWriter& writer) const override;
    void ParseParams(CFieldReader& reader) override;
    bool ApplyToMessage(CMailMessage& message) override;

    bool HasFlag(int32_t flag) const { return (m_nFlags & flag) != 0; }

    // Header-name pattern without its anchors (lowered with FF_IGNORE_CASE);
    // the command word for kind 5, the source header for kind 3.
    std::string m_strPattern;
    // Value to set or add; the new name for kind 6, the target header for
    // kind 3, the new argument for kind 5; a file name with FF_VALUE_FROM_FILE.
    std::string m_strValue;
    std::string m_strLogFile;
    int32_t m_nFlags = 0;
    bool m_bAnchorStart = false;
    bool m_bAnchorEnd = false;
};

// Kind 3: moves a tag bracketed by markers out of a header into its own header.
class CExtractFilter : public CHeaderFilter {
  public:
    using CHeaderFilter::CHeaderFilter;

    void FormatParams(CFieldWriter& writer) const override;
    void ParseParams(CFieldReader& reader) override;
    bool ApplyToMessage(CMailMessage& message) override;

    std::string m_strMarker = "#";
    bool m_bCut = false;
};

// Kind 5: replaces the argument of a client command; leaves messages alone.
class CCommandFilter : public CHeaderFilter {
  public:
    using CHeaderFilter::CHeaderFilter;

    bool ApplyToMessage(CMailMessage& message) override;
    bool RewriteCommand(std::string& block, size_t capacity) override;
};

// Null when the version is not 0 (or memory ran out).
std::unique_ptr<CFilter> CreateFilter(int32_t version, int32_t kind, int32_t protocol);
// Null for an empty value or a version other than 0.
std::unique_ptr<CFilter> ParseFilter(std::string_view value);
std::string FormatFilter(const CFilter& filter);
