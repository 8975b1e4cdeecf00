// The system log: syslog(3), and, when MAVO_EVENT_LOG names a file, one line
// per entry appended there as well ("type\tcategory\tid\ttext", a line feed in
// the text written as backslash-n).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mavo::platform {

enum class LogEventType : uint16_t { kError = 1, kWarning = 2, kInformation = 4 };

// False when no sink took the entry.
bool WriteSystemLog(std::string_view source, LogEventType type, uint16_t category, uint32_t eventId,
                    std::string_view text);

// The mirror-file line of one entry, without the final line feed.
std::string FormatEventLine(LogEventType type, uint16_t category, uint32_t eventId,
                            std::string_view text);

}  // namespace mavo::platform
