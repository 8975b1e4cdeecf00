// Capability rewriting on arbitrary server text: it never grows the text,
// never leaves a removed keyword as a capability line of the reply, and
// rewriting its own output changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/capability_filter.h"

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The capability lines of the first reply in `text`, lowered, each with its
// keyword; true when one of them is `word`.
bool ReplyOffers(std::string_view text, std::string_view word, bool smtp) {
    size_t at = text.find('\n');
    if (at == std::string_view::npos)
        return false;
    if (smtp && !(text.size() > 3 && text[3] == '-'))
        return false;  // single-line reply: no capability lines
    ++at;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        std::string_view line = text.substr(at, lf == std::string_view::npos ? text.npos : lf - at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!smtp && line == ".")
            return false;
        std::string_view body = line;
        if (smtp) {
            if (line.size() < 4)
                return false;
            body = line.substr(4);
        }
        const std::string keyword = Lower(body.substr(0, body.find_first_of(" \t=")));
        if (keyword == word)
            return true;
        if (smtp && line[3] != '-')
            return false;  // that was the last line of the reply
        if (lf == std::string_view::npos)
            break;
        at = lf + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const bool smtp = (data[0] & 1) != 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // As the session uses them: on one complete reply.
    std::optional<size_t> length = smtp ? SmtpReplyLength(text) : Pop3ReplyLength(text, true);
    if (length) {
        if (*length > text.size())
            std::abort();
        text = text.substr(0, *length);
    }
    if (!smtp) {
        const std::string once = FilterPop3Capabilities(text);
        if (once.size() > text.size() || FilterPop3Capabilities(once) != once)
            std::abort();
        // On whole replies only: a last line without its line end is not one yet.
        if (length && text.substr(0, 3) == "+OK" && ReplyOffers(once, "stls", false))
            std::abort();
        if (length && Pop3ReplyLength(once, true) != once.size())
            std::abort();  // still one whole reply
        return 0;
    }
    const std::string once = FilterSmtpExtensions(text);
    if (once.size() > text.size() || FilterSmtpExtensions(once) != once)
        std::abort();
    if (!text.empty() && text[0] == '2' && length) {
        for (std::string_view word : {"starttls", "chunking", "binarymime"}) {
            if (ReplyOffers(once, word, true))
                std::abort();
        }
        if (SmtpReplyLength(once) != once.size())
            std::abort();
    }
    return 0;
}
