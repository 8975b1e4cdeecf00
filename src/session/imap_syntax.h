// The pieces of IMAP syntax the proxy reads (RFC 9051, RFC 3501): where a
// line announces a literal, what a FETCH response item before a literal is,
// capability lists, the strings of a LOGIN command, and the cut of a header
// block back to the fields a client asked for. Pure functions over text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A literal announced at the end of a line: "{n}", "{n+}" (RFC 7888) or
// "~{n}" (RFC 3516), then the line end.
struct ImapLiteral {
    uint64_t size = 0;
    bool sync = true;     // "{n}": a client waits for "+" before sending it
    bool binary = false;  // "~{n}"
    size_t at = 0;        // where the marker starts in the line
};

// Follows quoted strings through a line, byte by byte, so that a "{n}" inside
// one is not taken for a literal.
class CImapQuoteState {
  public:
    void Reset() { m_bQuoted = m_bEscaped = false; }
    void Feed(std::string_view text);
    bool InQuotes() const { return m_bQuoted; }

  private:
    bool m_bQuoted = false;
    bool m_bEscaped = false;
};

// The literal that `line` (ending with its line end) announces; nothing for a
// line without one, a count that is not a number or does not fit 64 bits, or
// a marker inside an open quoted string.
std::optional<ImapLiteral> FindLiteralMarker(std::string_view line, bool inQuotes);

// `line` with the count of its literal marker replaced.
std::string WithLiteralSize(std::string_view line, const ImapLiteral& literal, uint64_t size);

// What a FETCH response item announced right before a literal is, for the
// filters: the whole message, its header block, some of its header fields, or
// its text after the header block (not filtered; it completes a message
// fetched in two parts).
enum class ImapSection : uint8_t { kOther, kMessage, kHeader, kFields, kFieldsNot, kText };
struct ImapSectionInfo {
    ImapSection kind = ImapSection::kOther;
    std::vector<std::string> fields;  // kFields, kFieldsNot: the names asked for
};
// `head` is the response text before the marker. Partial fetches
// ("BODY[]<0>"), body parts and anything unknown are kOther.
ImapSectionInfo SectionBefore(std::string_view head);

// The first blank-separated word of `text` and the rest after its blank.
std::string_view FirstWord(std::string_view text, std::string_view* rest = nullptr);

// What the real server offers, gathered from every capability list it shows.
struct ImapServerOffers {
    bool literalPlus = false;  // LITERAL+ or LITERAL-
    bool saslIr = false;
    std::string mechanisms;  // AUTH= mechanisms, upper case, blank-separated
};
// A response line whose capability list (an untagged CAPABILITY response or a
// "[CAPABILITY ...]" response code) loses STARTTLS and COMPRESS=, and, when
// the proxy takes the login, LOGINDISABLED and the server's mechanisms in
// favour of AUTH=PLAIN and AUTH=LOGIN. What the server offers goes to
// `offers`. Lines without a list come back unchanged.
std::string CleanCapabilities(std::string_view line, bool proxyLogin, ImapServerOffers* offers);

// The astrings (atoms and quoted strings) of `text`, in order; false when one
// is malformed.
bool ParseAstrings(std::string_view text, std::vector<std::string>* out);
// `text` as an IMAP quoted string; nothing when it cannot be one (CR, LF, NUL).
std::optional<std::string> QuoteAstring(std::string_view text);

// A filtered header block (ending with its blank line) cut back to the fields
// named (`keep` true) or to those not named (`keep` false), names in any case.
std::string CutBackFields(std::string_view header, const std::vector<std::string>& names,
                          bool keep);
