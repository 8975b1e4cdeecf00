// Small byte-string operations the stored formats, the message model and the
// protocol handlers rest on. Texts are bytes: no character-set conversion, and
// lowering maps ASCII capitals only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Separator of the fields of a stored list item (filters, servers, auto-select).
inline constexpr std::string_view kFieldSeparator = "\x87";

// Splits a text into the pieces between separators. Reading past the end gives
// empty fields, never a failure. Linear in the text: fields are cut off a
// moving offset, not by copying the remainder.
class CFieldReader {
  public:
    CFieldReader(std::string_view text, std::string_view separator);

    // The next field; empty once the text is used up.
    std::string NextField();
    // The same, telling whether there was anything left to read.
    bool NextField(std::string& field);
    // What has not been read yet.
    std::string Rest() const;
    std::string_view RestView() const { return std::string_view(m_strText).substr(m_nPos); }

  private:
    std::string m_strText;
    std::string m_strSeparator;
    size_t m_nPos = 0;
};

// Takes the first field off `remainder`; false (and an empty field) when the
// remainder was empty.
bool SplitFirst(std::string& remainder, std::string_view separator, std::string& field);

// Joins fields with a separator, which is written only after a non-empty text.
class CFieldWriter {
  public:
    CFieldWriter(std::string initial, std::string_view separator);

    CFieldWriter& Append(std::string_view field);
    CFieldWriter& Append(int32_t number);

    const std::string& Text() const { return m_strText; }
    std::string Take() { return std::move(m_strText); }

  private:
    std::string m_strText;
    std::string m_strSeparator;
};

// atoi-style: leading white space, optional sign, digits up to the first
// non-digit; no digits gives 0. Out-of-range values saturate.
int32_t TextToInt(std::string_view text);
int64_t TextToInt64(std::string_view text);
bool TextToBool(std::string_view text);
std::string IntToText(int32_t value);
std::string Int64ToText(int64_t value);

// Position of the first occurrence of `needle` that lies wholly within the
// first `limit` bytes of `text` (and within the text). Never looks past
// min(limit, text.size()); zero bytes are ordinary bytes here, so a marker
// after a stray NUL in mail text is still found.
std::optional<size_t> FindWithin(std::string_view needle, std::string_view text, size_t limit);

// "Subject:" -> "Subject", ":Subject" -> "Subject", "X-Tag: urgent" -> "X-Tag".
std::string NormalizeHeaderName(std::string_view name);

// Reverses the bit order of every byte; cut at the first zero byte of the result.
std::string ReverseBits(std::string_view text);

// ASCII capitals to small letters; every other byte unchanged.
constexpr char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ToLowerAscii(std::string_view text);
void LowerAsciiInPlace(std::string& text);

// The same text but for ASCII case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// How a protocol word is compared with what a peer sent.
enum class CaseRule { kExact, kIgnoreCase };
// True when `line` starts with the command or keyword `word` (compared by
// `rule`), alone or followed by a blank or the line end.
bool IsCommandWord(std::string_view line, std::string_view word, CaseRule rule);
