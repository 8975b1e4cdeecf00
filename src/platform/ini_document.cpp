/*
 * Parses INI text into classified lines, answers lookups and applies edits while keeping every
 * other line's bytes, and serializes the lines back with the line end seen on the first line.
 * Parse splits the text on LF and hands each line to Classify, which records the line's kind, its
 * trimmed name and where a key's value starts. Find, Lines, Remove and SectionEnd walk the lines
 * in order, tracking whether the current header matches the section without regard to ASCII case.
 * Set builds on Remove and SectionEnd: it deletes old copies of the key, then inserts one new line
 * after the section's last header or key. Values pass through EncodeIniValue on write and
 * DecodeIniValue on read.
 */
#include "platform/ini_document.h"

#include <algorithm>

namespace mavo::platform {
namespace {

// A CR counts as a blank at the edges of names and values: files edited on
// several systems mix line ends, and a CR kept in a line must not reach a value.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only ASCII letters are folded, so bytes of other encodings must match exactly: "Käse" and "KÄSE"
// are different names.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return LowerAscii(x) == LowerAscii(y);
           });
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n", 2)) != std::string_view::npos;
}

}  // namespace

std::string EncodeIniValue(std::string_view value) {
    // A value that already has quotes at both ends is quoted again, so DecodeIniValue strips only
    // the outer pair and gives back the value's own quotes. Backslashes are escaped only inside
    // quotes: an unquoted value holding a backslash is stored raw and read raw.
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    const bool needsQuotes = HasLineBreak(value) || quoted ||
                             (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back())));
    if (!needsQuotes)
        return std::string(value);
    std::string out;
    out.reserve(value.size() + 8);
    out += '"';
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string DecodeIniValue(std::string_view stored) {
    // Text not wrapped in a pair of quotes is returned unchanged, and so is a lone quote
    // character.
    if (stored.size() < 2 || stored.front() != '"' || stored.back() != '"') {
        return std::string(stored);
    }
    std::string_view inner = stored.substr(1, stored.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        // An unknown escape or a backslash at the very end is kept as written: a backslash
        // followed by t stays those two bytes.
        if (inner[i] == '\\' && i + 1 < inner.size()) {
            const char next = inner[i + 1];
            const char* known = nullptr;
            switch (next) {
                case '\\':
                    known = "\\";
                    break;
                case '"':
                    known = "\"";
                    break;
                case 'n':
                    known = "\n";
                    break;
                case 'r':
                    known = "\r";
                    break;
                default:
                    break;
            }
            if (known != nullptr) {
                out += *known;
                ++i;
                continue;
            }
        }
        out += inner[i];
    }
    return out;
}

// An empty name passes, and Set then writes the header [].
bool IniDocument::IsValidSectionName(std::string_view section) {
    return !HasLineBreak(section) && section.find(']') == std::string_view::npos;
}

// The name is checked trimmed. One starting with '[' or ';' would read back as a header or a
// comment. One holding '=' would be cut short, because Classify splits at the first '='.
bool IniDocument::IsValidKeyName(std::string_view key) {
    std::string_view name = Trim(key);
    return !name.empty() && !HasLineBreak(name) && name.find('=') == std::string_view::npos &&
           name.front() != '[' && name.front() != ';';
}

IniDocument::Line IniDocument::Classify(std::string text) {
    Line line;
    std::string_view body = Trim(text);
    if (!body.empty() && body.front() == '[') {
        // A header without its closing bracket is not trusted as a header: the
        // keys below it stay where they were.
        const size_t close = body.rfind(']');
        if (close != std::string_view::npos) {
            line.kind = LineKind::kSection;
            // close is an index into body, so substr(1, close - 1) takes what lies between '[' and
            // the last ']'. For example, "[ a ] ;x" gives the name "a", and the text after the
            // bracket is ignored.
            line.name = std::string(Trim(body.substr(1, close - 1)));
        }
    } else if (!body.empty() && body.front() != ';') {
        // The '=' is searched in the untrimmed text, so valueAt indexes line.text directly. A line
        // such as "=x", with an empty name, stays kOther.
        const size_t equals = text.find('=');
        if (equals != std::string::npos) {
            std::string_view name = Trim(std::string_view(text).substr(0, equals));
            if (!name.empty()) {
                line.kind = LineKind::kKey;
                line.name = std::string(name);
                line.valueAt = equals + 1;
            }
        }
    }
    line.text = std::move(text);
    return line;
}

IniDocument IniDocument::Parse(std::string_view text) {
    IniDocument doc;
    // The line end is chosen once, from the first line. It is CRLF only when the first LF follows
    // a CR, so a text with no LF at all keeps LF.
    const size_t firstBreak = text.find('\n');
    if (firstBreak != std::string_view::npos && firstBreak > 0 && text[firstBreak - 1] == '\r') {
        doc.m_eol = "\r\n";
    }
    size_t pos = 0;
    // A final LF adds no empty line, because the loop ends when pos reaches the end. Serialize
    // then puts m_eol after every line, so "a\nb" comes back as "a\nb\n".
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        // Only the document's own line end is taken off: a stray CR in a file of
        // LF lines stays in the line, so a rewrite gives the same bytes back.
        if (doc.m_eol.size() == 2 && !raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);
        doc.m_lines.push_back(Classify(std::string(raw)));
        pos = next;
    }
    return doc;
}

std::string IniDocument::Serialize() const {
    size_t total = 0;
    for (const Line& line : m_lines)
        total += line.text.size() + m_eol.size();
    std::string out;
    out.reserve(total);
    for (const Line& line : m_lines) {
        out += line.text;
        out += m_eol;
    }
    return out;
}

std::optional<std::string> IniDocument::Find(std::string_view section, std::string_view key) const {
    section = Trim(section);
    key = Trim(key);
    bool inSection = false;
    // Keys above the first header belong to no section and are never found, not even under an
    // empty section name. A section split into several blocks is searched in all of them, and the
    // first match wins.
    for (const Line& line : m_lines) {
        if (line.kind == LineKind::kSection) {
            inSection = SameName(line.name, section);
        } else if (inSection && line.kind == LineKind::kKey && SameName(line.name, key)) {
            // The value is trimmed before decoding, so blanks at the edges survive only inside
            // quotes.
            return DecodeIniValue(Trim(std::string_view(line.text).substr(line.valueAt)));
        }
    }
    return std::nullopt;
}

std::vector<IniDocument::LineView> IniDocument::Lines() const {
    std::vector<LineView> views;
    views.reserve(m_lines.size());
    for (const Line& line : m_lines) {
        LineView view{line.kind, line.text, line.name, {}};
        if (line.kind == LineKind::kKey)
            view.value = DecodeIniValue(Trim(std::string_view(line.text).substr(line.valueAt)));
        views.push_back(std::move(view));
    }
    return views;
}

bool IniDocument::Remove(std::string_view section, std::string_view key) {
    section = Trim(section);
    key = Trim(key);
    bool inSection = false;
    const size_t before = m_lines.size();
    // The predicate carries inSection from line to line. Headers are never removed, and every
    // matching key in every block of the section goes.
    std::erase_if(m_lines, [&](const Line& line) {
        if (line.kind == LineKind::kSection) {
            inSection = SameName(line.name, section);
            return false;
        }
        return inSection && line.kind == LineKind::kKey && SameName(line.name, key);
    });
    return m_lines.size() != before;
}

// Each matching header or key moves the end past itself. For example, the lines [a], x=1, [b], [a]
// give 4. The lines [a], x=1, ;c give 2, so a trailing comment stays below the inserted key.
std::optional<size_t> IniDocument::SectionEnd(std::string_view section) const {
    std::optional<size_t> end;
    bool inSection = false;
    for (size_t i = 0; i < m_lines.size(); ++i) {
        const Line& line = m_lines[i];
        if (line.kind == LineKind::kSection) {
            inSection = SameName(line.name, section);
            if (inSection)
                end = i + 1;
        } else if (inSection && line.kind == LineKind::kKey) {
            end = i + 1;
        }
    }
    return end;
}

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
    // Names are checked before anything is touched, so a refused name leaves the document as it
    // was.
    if (!IsValidSectionName(section) || !IsValidKeyName(key))
        return false;
    section = Trim(section);
    key = Trim(key);
    // After removal the new line is the only copy, and it lands at the end of the section's last
    // block, not where the old copy stood.
    Remove(section, key);
    // Classify parses the built line, so name and valueAt are set exactly as for a line that was
    // read.
    Line line = Classify(std::string(key) + "=" + EncodeIniValue(value));
    std::optional<size_t> end = SectionEnd(section);
    if (end) {
        m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(*end), std::move(line));
        return true;
    }
    // A blank line separates a new section from the line before it, unless that line is already
    // blank. An empty document gets no leading blank line.
    if (!m_lines.empty() && !Trim(m_lines.back().text).empty())
        m_lines.push_back(Classify(""));
    m_lines.push_back(Classify("[" + std::string(section) + "]"));
    m_lines.push_back(std::move(line));
    return true;
}

}  // namespace mavo::platform
