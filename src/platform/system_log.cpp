/*
 * Sends each event to syslog and, when the MAVO_EVENT_LOG environment variable names a path, also
 * appends a tab-separated copy to that file. FormatEventLine builds the copy. WriteSystemLog
 * serializes callers behind one mutex, calls openlog again only when the source name changes, and
 * maps the event type to a syslog priority.
 */
#include "platform/system_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace mavo::platform {

std::string FormatEventLine(LogEventType type, uint16_t category, uint32_t eventId,
                            std::string_view text) {
    std::string line = std::to_string(static_cast<int>(type)) + "\t" + std::to_string(category) +
                       "\t" + std::to_string(eventId) + "\t";
    line.reserve(line.size() + text.size());
    // For type kError, category 3, id 7 and text a, line feed, b, the line is 1, tab, 3, tab, 7,
    // tab, then a, backslash, n, b. Tabs in the text pass through unchanged.
    for (char c : text) {
        if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    return line;
}

namespace {

bool AppendMirror(const std::string& line) {
    const char* path = std::getenv("MAVO_EVENT_LOG");
    if (!path || !*path)
        return false;
    // The file is opened again for each entry, so a file that was moved or removed is found anew
    // on the next entry; a file made here is readable and writable by its owner only.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::string entry = line + "\n";
    // One write per entry keeps entries of several writers whole.
    ssize_t n = write(fd, entry.data(), entry.size());
    close(fd);
    return n == static_cast<ssize_t>(entry.size());
}

}  // namespace

bool WriteSystemLog(std::string_view source, LogEventType type, uint16_t category, uint32_t eventId,
                    std::string_view text) {
    static std::mutex lock;
    // openlog keeps the pointer: the ident must outlive every later entry.
    static std::string ident;
    std::lock_guard<std::mutex> guard(lock);
    if (ident != source) {
        ident = std::string(source);
        openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    }
    int priority = type == LogEventType::kError     ? LOG_ERR
                   : type == LogEventType::kWarning ? LOG_WARNING
                                                    : LOG_INFO;
    // The text goes in as the argument to %.*s, never as the format, so percent signs in it print
    // as they are and the view needs no terminating zero.
    syslog(priority, "%.*s", static_cast<int>(text.size()), text.data());
    AppendMirror(FormatEventLine(type, category, eventId, text));
    // The mirror's outcome is not passed on; the result only tells that syslog was called.
    return true;
}

}  // namespace mavo::platform
