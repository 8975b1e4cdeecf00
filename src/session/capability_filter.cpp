#include "session/capability_filter.h"

#include <array>
#include <vector>

#include "util/text.h"

namespace {

// A line with its end (LF, or CR LF); the last piece of a text may lack one.
struct Line {
    std::string_view text;  // without the line end
    std::string_view end;   // "\r\n", "\n" or empty
};

std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    while (!text.empty()) {
        const size_t lf = text.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back({text, {}});
            break;
        }
        const size_t body = lf > 0 && text[lf - 1] == '\r' ? lf - 1 : lf;
        lines.push_back({text.substr(0, body), text.substr(body, lf + 1 - body)});
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// The first word of a capability line: up to a blank, a tab or '='
// (old servers wrote "AUTH=LOGIN").
std::string_view Keyword(std::string_view line) {
    const size_t end = line.find_first_of(" \t=");
    return line.substr(0, end);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool HasReplyCode(std::string_view line) {
    return line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
}

// "250-..." continues a reply; "250 ...", "250" end it.
bool IsContinuation(std::string_view line) {
    return HasReplyCode(line) && line.size() > 3 && line[3] == '-';
}

}  // namespace

std::optional<size_t> Pop3ReplyLength(std::string_view text, bool multiLine) {
    const size_t first = text.find('\n');
    if (first == std::string_view::npos)
        return std::nullopt;
    if (!multiLine || text.substr(0, 3) != "+OK")
        return first + 1;
    // Lines after the status line up to the one that is only "." (a line
    // that starts with a dot and goes on is dot-stuffed text).
    size_t at = first + 1;
    for (;;) {
        const size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos)
            return std::nullopt;
        std::string_view line = text.substr(at, lf - at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line == ".")
            return lf + 1;
        at = lf + 1;
    }
}

std::optional<size_t> SmtpReplyLength(std::string_view text) {
    size_t at = 0;
    for (;;) {
        const size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos)
            return std::nullopt;
        // Only "ddd-" goes on; anything else ends the reply, so a garbled
        // line cannot make the proxy wait for ever.
        if (!IsContinuation(text.substr(at, lf - at)))
            return lf + 1;
        at = lf + 1;
    }
}

std::string FilterPop3Capabilities(std::string_view reply) {
    if (reply.substr(0, 3) != "+OK")
        return std::string(reply);
    std::vector<Line> lines = SplitLines(reply);
    std::string out;
    out.reserve(reply.size());
    bool ended = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        // The status line and the final "." stay, and nothing after the end
        // belongs to this reply.
        const bool capability = i > 0 && !ended && line.text != ".";
        if (i > 0 && line.text == ".")
            ended = true;
        if (capability && EqualsIgnoringCase(Keyword(line.text), "STLS"))
            continue;
        out.append(line.text).append(line.end);
    }
    return out;
}

std::string FilterSmtpExtensions(std::string_view reply) {
    static constexpr std::array<std::string_view, 3> kRemoved = {"STARTTLS", "CHUNKING",
                                                                 "BINARYMIME"};
    std::vector<Line> lines = SplitLines(reply);
    if (lines.empty() || !HasReplyCode(lines[0].text) || lines[0].text[0] != '2')
        return std::string(reply);
    // The reply ends at its first line that does not continue it.
    size_t last = 0;
    while (last < lines.size() && IsContinuation(lines[last].text) && last + 1 < lines.size())
        ++last;
    std::vector<bool> keep(lines.size(), true);
    bool removed = false;
    for (size_t i = 1; i <= last; ++i) {
        const std::string_view keyword =
            Keyword(lines[i].text.substr(std::min<size_t>(4, lines[i].text.size())));
        for (std::string_view word : kRemoved) {
            if (EqualsIgnoringCase(keyword, word)) {
                keep[i] = false;
                removed = true;
            }
        }
    }
    if (!removed)
        return std::string(reply);
    // When the final line went, the last kept line of the reply ends it in
    // its place ("250 "), so the client still sees where the reply ends.
    size_t newLast = last;
    while (!keep[newLast])
        --newLast;
    std::string out;
    out.reserve(reply.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!keep[i])
            continue;
        if (i == newLast && newLast != last && lines[newLast].text.size() > 3) {
            const std::string_view finalLine = lines[last].text;
            out.append(lines[i].text.substr(0, 3));
            out.push_back(IsContinuation(finalLine) ? '-' : ' ');
            out.append(lines[i].text.substr(4));
            out.append(lines[i].end);
            continue;
        }
        out.append(lines[i].text).append(lines[i].end);
    }
    return out;
}

namespace {
// The mechanisms after a keyword ("SASL X Y", "AUTH X Y", "AUTH=X Y"), upper case.
std::string Mechanisms(std::string_view rest) {
    std::string out;
    for (char c : rest) {
        if (c == '=' || c == '\t')
            c = ' ';
        out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    }
    const size_t first = out.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : out.substr(first);
}
}  // namespace

std::string AdvertisePop3Login(std::string_view reply, std::string* serverMechanisms) {
    if (reply.substr(0, 3) != "+OK")
        return std::string(reply);
    std::vector<Line> lines = SplitLines(reply);
    std::string out;
    bool user = false;
    bool sasl = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        const bool capability = i > 0 && line.text != ".";
        if (capability && EqualsIgnoringCase(Keyword(line.text), "SASL")) {
            if (serverMechanisms)
                *serverMechanisms = Mechanisms(line.text.substr(4));
            if (!sasl)
                out.append("SASL PLAIN LOGIN").append(line.end);
            sasl = true;
            continue;
        }
        if (capability && EqualsIgnoringCase(Keyword(line.text), "USER"))
            user = true;
        if (i > 0 && line.text == ".") {
            if (!user)
                out.append("USER").append(line.end);
            if (!sasl)
                out.append("SASL PLAIN LOGIN").append(line.end);
            user = sasl = true;
        }
        out.append(line.text).append(line.end);
    }
    return out;
}

std::string AdvertiseSmtpLogin(std::string_view reply, std::string* serverMechanisms) {
    std::vector<Line> lines = SplitLines(reply);
    if (lines.empty() || !HasReplyCode(lines[0].text) || lines[0].text[0] != '2')
        return std::string(reply);
    size_t last = 0;
    while (last < lines.size() && IsContinuation(lines[last].text) && last + 1 < lines.size())
        ++last;
    std::string out;
    bool offered = false;
    if (last == 0 && lines[0].text.size() >= 3) {
        // A one-line reply: it goes on, and the offer ends the reply after it.
        const std::string_view text = lines[0].text;
        out.append(text.substr(0, 3))
            .append("-")
            .append(text.substr(std::min<size_t>(4, text.size())));
        out.append(lines[0].end.empty() ? "\r\n" : lines[0].end);
        out.append(text.substr(0, 3))
            .append(" AUTH PLAIN LOGIN")
            .append(lines[0].end.empty() ? "\r\n" : lines[0].end);
        for (size_t i = 1; i < lines.size(); ++i)
            out.append(lines[i].text).append(lines[i].end);
        return out;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        const std::string_view keyword =
            i > 0 && i <= last ? Keyword(line.text.substr(std::min<size_t>(4, line.text.size())))
                               : std::string_view();
        if (EqualsIgnoringCase(keyword, "AUTH")) {
            if (serverMechanisms && serverMechanisms->empty())
                *serverMechanisms = Mechanisms(line.text.substr(8));
            if (!offered)
                out.append(line.text.substr(0, 4)).append("AUTH PLAIN LOGIN").append(line.end);
            else if (i == last)
                out.append(line.text.substr(0, 3)).append(" ").append(line.end);
            offered = true;
            continue;
        }
        if (i == last && !offered && last > 0) {
            out.append(line.text.substr(0, 3)).append("-AUTH PLAIN LOGIN").append(line.end);
            offered = true;
        }
        out.append(line.text).append(line.end);
    }
    return out;
}
