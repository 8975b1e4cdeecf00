// Any text parses and rebuilds without harm: the body comes back byte for byte
// at the end, every header line is written once, the header block is written
// with CR LF line ends only, and writing consumes the list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "message/mail_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CMailMessage message;
    message.Parse(text);
    const std::string body = message.m_body.Text();
    const size_t headers = message.m_headers.GetCount();
    std::string rebuilt = message.ToString();

    if (rebuilt.size() < body.size() ||
        rebuilt.compare(rebuilt.size() - body.size(), body.size(), body) != 0) {
        __builtin_trap();
    }
    if (headers > 0 && rebuilt.find("\r\n\r\n") == std::string::npos)
        __builtin_trap();
    if (message.m_headers.GetCount() != 0)
        __builtin_trap();
    if (message.ToString() != body)
        __builtin_trap();  // headers go with the first write

    // The rebuilt header block reads the same to every mail program: each
    // line ends with CR LF, and no zero byte or lone CR is left.
    const std::string_view head = std::string_view(rebuilt).substr(0, rebuilt.size() - body.size());
    for (size_t at = 0; at < head.size(); ++at) {
        const bool lineEnd = head[at] == '\r' && at + 1 < head.size() && head[at + 1] == '\n';
        if (head[at] == '\0' || (head[at] == '\r' && !lineEnd) ||
            (head[at] == '\n' && (at == 0 || head[at - 1] != '\r')))
            __builtin_trap();
    }

    // The rebuilt text parses to the same body.
    CMailMessage again;
    again.Parse(rebuilt);
    if (headers > 0 && again.m_body.Text() != body)
        __builtin_trap();
    return 0;
}
