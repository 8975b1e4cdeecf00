/*
 * Sends event lines to standard error or the system log, as g_bServiceMode says, and builds the
 * texts for session and listen failures. Session lines pass through a switch that is set from the
 * command line. Start failures reach the system log in both modes.
 */
#include "host/event_report.h"

#include <unistd.h>

#include <cerrno>

#include "core/server_core.h"
#include "host/reporter.h"
#include "platform/system_log.h"

namespace {

bool g_bSessionLines = true;

void WriteConsoleLine(std::string_view text) {
    // The line is built whole first, so one write usually carries it. A short write is continued
    // from where it stopped and an interrupted one is retried; any other failure drops the rest
    // without a report.
    std::string line = std::string(kEventSourceName) + ": " + std::string(text) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

mavo::platform::LogEventType LogType(EventLevel level) {
    switch (level) {
        case EventLevel::kError:
            return mavo::platform::LogEventType::kError;
        case EventLevel::kWarning:
            return mavo::platform::LogEventType::kWarning;
        case EventLevel::kInfo:
            // Info, and any value outside the three listed, leaves the switch and gets the
            // information type.
            break;
    }
    return mavo::platform::LogEventType::kInformation;
}

}  // namespace

void ReportEvent(EventLevel level, std::string_view text) {
    if (g_bServiceMode) {
        mavo::platform::WriteSystemLog(kEventSourceName, LogType(level), 0, 0, text);
    } else {
        WriteConsoleLine(text);
    }
}

void ReportStartFailure(std::string_view text) {
    if (text.empty())
        text = "start-up failed";
    if (!g_bServiceMode)
        WriteConsoleLine(text);
    mavo::platform::WriteSystemLog(kEventSourceName, mavo::platform::LogEventType::kError, 0, 0,
                                   text);
}

std::string SessionFailureText(std::string_view client, std::string_view server,
                               std::string_view reason) {
    return "session of " + std::string(client) + " for " + std::string(server) +
           " failed: " + std::string(reason);
}

void ReportSessionFailure(std::string_view client, std::string_view server,
                          std::string_view reason) {
    if (g_bSessionLines)
        ReportEvent(EventLevel::kInfo, SessionFailureText(client, server, reason));
}

void SetSessionLinesEnabled(bool enabled) {
    g_bSessionLines = enabled;
}

std::string ListenFailureText(const std::vector<CListenFailure>& failures) {
    std::string text;
    for (const CListenFailure& failure : failures) {
        // Example: failures on ports 17110 and 17995 give "cannot listen on port 17110: …; port
        // 17995: …"; an empty list gives the empty text.
        text += text.empty() ? "cannot listen on port " : "; port ";
        text += std::to_string(failure.port) + ": " + failure.reason;
    }
    return text;
}
