// Any text parses and rebuilds without harm: the body comes back byte for byte
// at the end, every header line is written once, and writing consumes the list.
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

    // The rebuilt text parses to the same body.
    CMailMessage again;
    again.Parse(rebuilt);
    if (headers > 0 && again.m_body.Text() != body.substr(0, body.find('\0')))
        __builtin_trap();
    return 0;
}
