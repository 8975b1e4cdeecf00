// One line per notable event, where the run mode's user looks: standard error
// in console mode, the system log (the journal under systemd) in service mode.
// Lines never carry credentials or message text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/listener_set.h"

enum class EventLevel { kInfo, kWarning, kError };

// Console: "Mavo: text" on standard error; service: the system log.
void ReportEvent(EventLevel level, std::string_view text);

// Why the server could not start: on standard error in console mode, and in
// the system log (at error level) in both modes.
void ReportStartFailure(std::string_view text);

// One failed mail session: the client's address and port, the server entry
// it was meant for (its name or host) and the reason. Logged at info level;
// nothing while session lines are off (rozediz --no-session-log).
void ReportSessionFailure(std::string_view client, std::string_view server,
                          std::string_view reason);
void SetSessionLinesEnabled(bool enabled);
// The line ReportSessionFailure writes.
std::string SessionFailureText(std::string_view client, std::string_view server,
                               std::string_view reason);

// "cannot listen on port 17110: Address already in use", several joined by "; ".
std::string ListenFailureText(const std::vector<CListenFailure>& failures);
