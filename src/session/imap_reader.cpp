/*
 * Splits incoming bytes into literal bytes, counted down from BeginLiteral, and line segments
 * ending at a newline. A partial line waits in m_strPartial until its newline arrives or it passes
 * kMaxSegment. After that the line streams out as long parts, keeping only its last kTail bytes
 * for finding a literal marker.
 */
#include "session/imap_reader.h"

#include <algorithm>

void CImapReader::KeepTail(std::string_view text) {
    // Holds the last kTail bytes seen across calls, so a marker split between two parts is still
    // found.
    if (text.size() >= kTail) {
        m_strTail.assign(text.substr(text.size() - kTail));
        return;
    }
    m_strTail.append(text);
    if (m_strTail.size() > kTail)
        m_strTail.erase(0, m_strTail.size() - kTail);
}

size_t CImapReader::Next(std::string_view data, Piece& piece) {
    piece = Piece();
    if (m_nLiteral > 0) {
        // With 10 literal bytes left and 4 given, 4 are handed on, 6 remain, and last stays false.
        const size_t size = static_cast<size_t>(std::min<uint64_t>(m_nLiteral, data.size()));
        m_nLiteral -= size;
        piece.kind = Piece::Kind::kLiteral;
        piece.text = data.substr(0, size);
        piece.last = m_nLiteral == 0;
        return size;
    }
    const size_t lf = data.find('\n');
    const size_t taken = lf == std::string_view::npos ? data.size() : lf + 1;
    const std::string_view chunk = data.substr(0, taken);
    m_quotes.Feed(chunk);
    if (m_bLong) {
        piece.kind = Piece::Kind::kLongPart;
        piece.text = chunk;
        KeepTail(chunk);
        if (lf != std::string_view::npos) {
            piece.last = true;
            piece.marker = FindLiteralMarker(m_strTail, m_quotes.InQuotes());
            m_bLong = false;
            m_strTail.clear();
            m_quotes.Reset();
        }
        return taken;
    }
    if (lf == std::string_view::npos) {
        m_strPartial.append(chunk);
        if (m_strPartial.size() > kMaxSegment) {
            piece.kind = Piece::Kind::kLongPart;
            piece.first = true;
            KeepTail(m_strPartial);
            piece.owned = std::move(m_strPartial);
            // A moved-from string's contents are unspecified; clearing it keeps MidSegment and
            // later appends correct.
            m_strPartial.clear();
            m_bLong = true;
        }
        return taken;
    }
    piece.kind = Piece::Kind::kSegment;
    piece.first = piece.last = true;
    if (m_strPartial.empty()) {
        piece.text = chunk;
    } else {
        m_strPartial.append(chunk);
        piece.owned = std::move(m_strPartial);
        m_strPartial.clear();
    }
    piece.marker =
        FindLiteralMarker(piece.owned.empty() ? piece.text : piece.owned, m_quotes.InQuotes());
    m_quotes.Reset();
    return taken;
}
