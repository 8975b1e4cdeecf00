// One side of an IMAP connection taken apart as it comes: line segments (text
// up to a line end, which may announce a literal) and literals, whose bytes
// are counted, never scanned. A segment too long to hold is handed on in
// parts; every buffer here is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/imap_syntax.h"

class CImapReader {
  public:
    // The longest segment held whole; longer ones go on in parts.
    static constexpr size_t kMaxSegment = 64 * 1024;

    struct Piece {
        enum class Kind : uint8_t {
            kNone,      // bytes held until the segment ends
            kSegment,   // a whole segment, with its line end
            kLongPart,  // part of a segment too long to hold
            kLiteral,   // bytes of a literal
        };
        Kind kind = Kind::kNone;
        // A view into the data given, unless `owned` holds the text.
        std::string_view text;
        std::string owned;
        bool first = false;  // begins a segment
        bool last = false;   // ends the segment or the literal
        // With `last` of a segment: the literal it announces. For a long
        // segment the position is that in its last bytes only.
        std::optional<ImapLiteral> marker;
    };

    // Takes the next piece from `data`; returns the bytes used.
    size_t Next(std::string_view data, Piece& piece);
    // The next `size` bytes are a literal.
    void BeginLiteral(uint64_t size) { m_nLiteral = size; }
    bool InLiteral() const { return m_nLiteral > 0; }
    // Bytes of the segment held so far (for a session that must know whether
    // the other side stopped inside one).
    bool MidSegment() const { return !m_strPartial.empty() || m_bLong; }

  private:
    static constexpr size_t kTail = 64;
    void KeepTail(std::string_view text);

    std::string m_strPartial;
    bool m_bLong = false;
    std::string m_strTail;
    CImapQuoteState m_quotes;
    uint64_t m_nLiteral = 0;
};
