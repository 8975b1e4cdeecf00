// An INI text held in memory: the lines as they were, with the sections and
// keys found in them. Lines that are neither a section header nor a key (comments,
// junk, damaged headers) are kept byte for byte, so a rewrite never loses them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavo::platform {

class IniDocument {
  public:
    IniDocument() = default;
    // Never fails: whatever cannot be understood stays as an opaque line.
    static IniDocument Parse(std::string_view text);
    std::string Serialize() const;

    // The decoded value of the first `key` of `section` (names without regard
    // to ASCII case), or none.
    std::optional<std::string> Find(std::string_view section, std::string_view key) const;
    // Drops every `key` of `section`, then appends it at the end of the section
    // (made at the end of the document when missing). False, and nothing
    // changed, for a section or key name that cannot be written as a line.
    bool Set(std::string_view section, std::string_view key, std::string_view value);
    // True when there was something to remove.
    bool Remove(std::string_view section, std::string_view key);

    static bool IsValidSectionName(std::string_view section);
    static bool IsValidKeyName(std::string_view key);

    enum class LineKind { kOther, kSection, kKey };
    // One line as the reader takes it, for checks that report by line number.
    struct LineView {
        LineKind kind;
        std::string_view text;  // the raw line, without its end-of-line bytes
        std::string_view name;  // section or key name, trimmed
        std::string value;      // for a key: the value as Find() returns it
    };
    // In file order; valid while the document is unchanged.
    std::vector<LineView> Lines() const;

  private:
    struct Line {
        std::string text;  // the raw line, without its end-of-line bytes
        LineKind kind = LineKind::kOther;
        std::string name;    // section or key name, trimmed
        size_t valueAt = 0;  // for a key: where the value starts in `text`
    };
    static Line Classify(std::string text);
    // Index of the line after the last line of the section's last block, or
    // none when the document has no such section.
    std::optional<size_t> SectionEnd(std::string_view section) const;

    std::vector<Line> m_lines;
    std::string m_eol = "\n";
};

// Values are stored as they are, unless they hold a line break, begin or end
// with a blank or tab, or are themselves wrapped in double quotes: those are
// written in double quotes with C-style escapes (\\ \" \n \r), which the reader
// undoes. Any other value reads back byte for byte.
std::string EncodeIniValue(std::string_view value);
std::string DecodeIniValue(std::string_view stored);

}  // namespace mavo::platform
