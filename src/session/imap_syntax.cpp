/*
 * Reads and rewrites the parts of IMAP lines the proxy watches, each function working on one line
 * or block of text with no state of its own apart from CImapQuoteState. A caller feeds each line
 * through CImapQuoteState before asking FindLiteralMarker about it, then passes the returned
 * ImapLiteral to WithLiteralSize, which finds the marker again from its `at` position.
 * SectionBefore builds on FirstWord and ParseAstrings to name what a FETCH item delivers, and its
 * field list is what CutBackFields cuts a header block to.
 */
#include "session/imap_syntax.h"

#include <charconv>

#include "util/text.h"

namespace {

std::string_view WithoutLineEnd(std::string_view line) {
    if (line.ends_with("\r\n"))
        return line.substr(0, line.size() - 2);
    if (line.ends_with("\n"))
        return line.substr(0, line.size() - 1);
    return line;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string UpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// The state carries over from one call to the next, so a quoted string may span several pieces.
// Outside quotes only '"' matters; inside, a backslash makes the next byte plain. Example: after
// feeding a "x\"y" the state is outside quotes again.
void CImapQuoteState::Feed(std::string_view text) {
    for (const char c : text) {
        if (!m_bQuoted) {
            m_bQuoted = c == '"';
        } else if (m_bEscaped) {
            m_bEscaped = false;
        } else if (c == '\\') {
            m_bEscaped = true;
        } else if (c == '"') {
            m_bQuoted = false;
        }
    }
}

// Example: "A1 LOGIN u p\r\n" gives "A1" with rest "LOGIN u p". Text without a blank comes back
// whole with an empty rest, and a leading blank gives an empty word.
std::string_view FirstWord(std::string_view text, std::string_view* rest) {
    text = WithoutLineEnd(text);
    const size_t blank = text.find(' ');
    if (rest != nullptr)
        *rest = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    return text.substr(0, blank);
}

std::optional<ImapLiteral> FindLiteralMarker(std::string_view line, bool inQuotes) {
    if (inQuotes)
        return std::nullopt;
    const std::string_view text = WithoutLineEnd(line);
    // Equal sizes mean no line end was removed, so a marker counts only at the very end of a
    // complete line.
    if (text.size() == line.size() || !text.ends_with('}'))
        return std::nullopt;
    const size_t open = text.rfind('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    // The count lies between the braces. Example: "A1 APPEND INBOX ~{12+}\r\n" gives "12+", so the
    // literal is non-sync, 12 bytes and binary, with `at` on the '~'.
    std::string_view count = text.substr(open + 1, text.size() - open - 2);
    ImapLiteral literal;
    if (count.ends_with('+')) {
        literal.sync = false;
        count.remove_suffix(1);
    }
    // No uint64_t value has more than 20 digits, and from_chars still rejects a 20-digit count
    // that overflows. Only plain digits pass, so "{ 5}" or "{-5}" is no marker.
    if (count.empty() || count.size() > 20)
        return std::nullopt;
    for (const char c : count) {
        if (!IsDigit(c))
            return std::nullopt;
    }
    const auto [end, error] =
        std::from_chars(count.data(), count.data() + count.size(), literal.size);
    if (error != std::errc() || end != count.data() + count.size())
        return std::nullopt;
    literal.at = open;
    if (open > 0 && text[open - 1] == '~') {
        literal.binary = true;
        literal.at = open - 1;
    }
    return literal;
}

// The search for '{' starts at `at`, which skips a '~', and the '+' or '}' after the digits is
// kept. Example: "X {12+}\r\n" with size 9 gives "X {9+}\r\n".
std::string WithLiteralSize(std::string_view line, const ImapLiteral& literal, uint64_t size) {
    const size_t open = line.find('{', literal.at);
    const size_t close = line.find_first_of("+}", open);
    std::string out(line.substr(0, open + 1));
    out += std::to_string(size);
    out += line.substr(close);
    return out;
}

ImapSectionInfo SectionBefore(std::string_view head) {
    ImapSectionInfo info;
    while (!head.empty() && head.back() == ' ')
        head.remove_suffix(1);
    if (head.empty() || head.back() == '>')
        return info;  // a partial fetch goes on as it is
    std::string_view section;
    bool hasSection = false;
    if (head.back() == ']') {
        const size_t open = head.rfind('[');
        if (open == std::string_view::npos)
            return info;
        section = head.substr(open + 1, head.size() - open - 2);
        head = head.substr(0, open);
        hasSection = true;
    }
    size_t start = head.size();
    while (start > 0 && head[start - 1] != ' ' && head[start - 1] != '(')
        --start;
    const std::string_view name = head.substr(start);
    if (!hasSection) {
        if (EqualsIgnoringCase(name, "RFC822"))
            info.kind = ImapSection::kMessage;
        else if (EqualsIgnoringCase(name, "RFC822.HEADER"))
            info.kind = ImapSection::kHeader;
        else if (EqualsIgnoringCase(name, "RFC822.TEXT"))
            info.kind = ImapSection::kText;
        return info;
    }
    if (!EqualsIgnoringCase(name, "BODY") && !EqualsIgnoringCase(name, "BODY.PEEK"))
        return info;
    if (section.empty()) {
        info.kind = ImapSection::kMessage;
        return info;
    }
    if (EqualsIgnoringCase(section, "HEADER") || EqualsIgnoringCase(section, "TEXT")) {
        info.kind = EqualsIgnoringCase(section, "HEADER") ? ImapSection::kHeader : ImapSection::kText;
        return info;
    }
    // Example: "BODY[HEADER.FIELDS (FROM TO)]" arrives here with section "HEADER.FIELDS (FROM
    // TO)", word "HEADER.FIELDS" and rest "(FROM TO)", giving kFields with the fields FROM and TO.
    // An empty or malformed list stays kOther.
    std::string_view rest;
    const std::string_view word = FirstWord(section, &rest);
    const bool fields = EqualsIgnoringCase(word, "HEADER.FIELDS");
    if (!fields && !EqualsIgnoringCase(word, "HEADER.FIELDS.NOT"))
        return info;
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')')
        return info;
    if (!ParseAstrings(rest.substr(1, rest.size() - 2), &info.fields) || info.fields.empty())
        return info;
    info.kind = fields ? ImapSection::kFields : ImapSection::kFieldsNot;
    return info;
}

std::string CleanCapabilities(std::string_view line, bool proxyLogin, ImapServerOffers* offers) {
    size_t from = 0;
    size_t to = 0;
    const std::string_view text = WithoutLineEnd(line);
    // 13 is the length of "* CAPABILITY " and 12 is the length of "[CAPABILITY ". The upper-case
    // copy is as long as the text, so its offsets index the original, and the response code ends
    // at its first ']'.
    if (StartsWithNoCase(text, "* CAPABILITY ")) {
        from = 13;
        to = text.size();
    } else {
        const std::string upper = UpperAscii(text);
        const size_t code = upper.find("[CAPABILITY ");
        if (code == std::string::npos)
            return std::string(line);
        from = code + 12;
        to = text.find(']', from);
        if (to == std::string_view::npos)
            return std::string(line);
    }
    // Offers are taken from every word, including the ones dropped below; words that pass keep
    // their case.
    ImapServerOffers seen;
    std::string list;
    std::string_view rest = text.substr(from, to - from);
    while (!rest.empty()) {
        const std::string_view word = FirstWord(rest, &rest);
        if (word.empty())
            continue;
        const std::string upper = UpperAscii(word);
        if (upper == "LITERAL+" || upper == "LITERAL-")
            seen.literalPlus = true;
        if (upper == "SASL-IR")
            seen.saslIr = true;
        const bool auth = upper.starts_with("AUTH=");
        if (auth)
            seen.mechanisms += (seen.mechanisms.empty() ? "" : " ") + upper.substr(5);
        // TLS or compression with the proxy would hide every message from it.
        if (upper == "STARTTLS" || upper.starts_with("COMPRESS="))
            continue;
        if (proxyLogin && (auth || upper == "LOGINDISABLED"))
            continue;
        list += (list.empty() ? "" : " ") + std::string(word);
    }
    // Example with proxyLogin: "* CAPABILITY IMAP4rev1 STARTTLS AUTH=GSSAPI\r\n" becomes "*
    // CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=LOGIN\r\n", and the offers list the mechanism "GSSAPI".
    if (proxyLogin)
        list += std::string(list.empty() ? "" : " ") + "AUTH=PLAIN AUTH=LOGIN";
    if (offers != nullptr)
        *offers = seen;
    // Prefix and suffix come from the original line, so the line end and any text after a response
    // code stay as they were.
    std::string out(line.substr(0, from));
    out += list;
    out += line.substr(to);
    return out;
}

bool ParseAstrings(std::string_view text, std::vector<std::string>* out) {
    text = WithoutLineEnd(text);
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        std::string value;
        if (text[at] == '"') {
            ++at;
            bool closed = false;
            while (at < text.size()) {
                const char c = text[at++];
                // A backslash takes the next byte as it is. Example: "a\"b" c gives a"b and c. A
                // quoted string with no closing quote, including one whose last byte is a
                // backslash, returns false.
                if (c == '\\' && at < text.size()) {
                    value.push_back(text[at++]);
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value.push_back(c);
                }
            }
            if (!closed)
                return false;
        } else {
            const size_t end = text.find(' ', at);
            value.assign(text.substr(at, end - at));
            at = end == std::string_view::npos ? text.size() : end;
        }
        out->push_back(std::move(value));
    }
    return true;
}

std::optional<std::string> QuoteAstring(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == '\0')
            return std::nullopt;
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string CutBackFields(std::string_view header, const std::vector<std::string>& names,
                          bool keep) {
    std::string out;
    out.reserve(header.size());
    bool keeping = false;
    while (!header.empty()) {
        const size_t lf = header.find('\n');
        const size_t length = lf == std::string_view::npos ? header.size() : lf + 1;
        const std::string_view line = header.substr(0, length);
        header.remove_prefix(length);
        // Only the first blank line ends the block, and anything after it is dropped. A last line
        // without LF is taken whole.
        if (WithoutLineEnd(line).empty()) {
            // The blank line ends the block.
            out.append(line);
            break;
        }
        if (line.front() != ' ' && line.front() != '\t') {
            // The name runs to the first ':' (or the whole line without one), less trailing
            // blanks; continuation lines follow the field before them.
            std::string_view name = line.substr(0, line.find(':'));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.remove_suffix(1);
            bool named = false;
            for (const std::string& wanted : names)
                named = named || EqualsIgnoringCase(name, wanted);
            // keep true keeps named fields and false keeps the others. Example: names {Subject}
            // with keep true turn "From: a\r\nSubject: b\r\n c\r\n\r\n" into "Subject: b\r\n
            // c\r\n\r\n".
            keeping = named == keep;
        }
        if (keeping)
            out.append(line);
    }
    return out;
}
