/*
 * Formats text for the terminal and for JSON. Printable and JsonString walk a text byte by byte,
 * copying printable ASCII and whole valid UTF-8 sequences and escaping every other byte. CTable
 * escapes each cell as it is added and pads the columns only when printed; CJsonObject joins its
 * members into one body string that Text wraps in braces.
 */
#include "tools/output.h"

#include <algorithm>
#include <cstdio>

namespace {

// Gives a backslash, x and two lowercase hex digits, e.g. byte 0x1b becomes \x1b.
std::string Hex(unsigned char byte) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", byte);
    return buf;
}

// Length of the UTF-8 sequence starting at `pos`, or 0 when it is not valid.
size_t Utf8Length(std::string_view text, size_t pos) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    // The length comes from the lead byte's top bits: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3,
    // 11110xxx 4, anything else (a continuation byte among them) 0. Example: 0xe2 is 1110 0010, so
    // 3.
    size_t len = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xe  ? 3
                 : (lead >> 3) == 0x1e ? 4
                                       : 0;
    // A sequence cut off by the end of the text counts as not valid.
    if (len == 0 || pos + len > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xc0) != 0x80) {
            return 0;
        }
    }
    return len;
}

}  // namespace

CTable::CTable(std::vector<std::string> headings) : m_headings(std::move(headings)) {}

void CTable::AddRow(std::vector<std::string> cells) {
    // Rows are cut or padded with empty cells to the number of headings, so Print can index the
    // widths by column.
    cells.resize(m_headings.size());
    for (auto& cell : cells) {
        cell = Printable(cell);
    }
    m_rows.push_back(std::move(cells));
}

void CTable::Print(std::ostream& out) const {
    std::vector<size_t> widths;
    for (const auto& heading : m_headings) {
        widths.push_back(heading.size());
    }
    for (const auto& row : m_rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            // Widths count bytes after escaping, so an escaped byte such as \x1b counts as 4.
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    auto printRow = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            line += cells[i];
            if (i + 1 < cells.size()) {
                // Two spaces separate columns; the last cell gets no padding.
                line.append(widths[i] - cells[i].size() + 2, ' ');
            }
        }
        // Drops trailing spaces left by empty cells; when every cell is empty, npos plus 1 wraps
        // to 0 and the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << '\n';
    };
    printRow(m_headings);
    for (const auto& row : m_rows) {
        printRow(row);
    }
}

std::string Printable(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7f) {
            out += text[i++];
        } else if (byte >= 0x80 && Utf8Length(text, i) > 1) {
            size_t len = Utf8Length(text, i);
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += Hex(byte);
            ++i;
        }
    }
    return out;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += text[i++];
        } else if (byte >= 0x20 && byte < 0x80) {
            out += text[i++];
        } else if (byte >= 0x80 && Utf8Length(text, i) > 1) {
            size_t len = Utf8Length(text, i);
            out.append(text.substr(i, len));
            i += len;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", byte);
            out += buf;
            ++i;
        }
    }
    return out + "\"";
}

void CJsonObject::Key(std::string_view key) {
    // A comma goes before every member but the first.
    if (!m_strBody.empty()) {
        m_strBody += ", ";
    }
    m_strBody += JsonString(key) + ": ";
}

CJsonObject& CJsonObject::Add(std::string_view key, std::string_view text) {
    Key(key);
    m_strBody += JsonString(text);
    return *this;
}

CJsonObject& CJsonObject::Add(std::string_view key, int64_t number) {
    Key(key);
    m_strBody += std::to_string(number);
    return *this;
}

CJsonObject& CJsonObject::AddBool(std::string_view key, bool value) {
    Key(key);
    m_strBody += value ? "true" : "false";
    return *this;
}

CJsonObject& CJsonObject::AddRaw(std::string_view key, std::string_view json) {
    Key(key);
    m_strBody += json;
    return *this;
}

std::string JsonArray(const std::vector<std::string>& elements) {
    std::string out = "[";
    for (size_t i = 0; i < elements.size(); ++i) {
        out += (i ? ", " : "") + elements[i];
    }
    return out + "]";
}
