/*
 * Keeps one process-wide reporter chosen by run mode, and maps system-log entry types onto the
 * platform's log levels. ReportText does nothing until CreateReporter has run. A second
 * CreateReporter keeps the first reporter, so changing mode needs DestroyReporter first.
 */
#include "host/reporter.h"

#include <memory>

#include "platform/prompt.h"
#include "platform/system_log.h"

namespace {
std::unique_ptr<CReporter> g_pReporter;
}  // namespace

int CMessageBoxReporter::Report(std::string_view text, uint32_t style) {
    // System-modal is added to every style the caller passes.
    return mavo::platform::ShowMessageBox(kEventSourceName, text, style | kMbSystemModal);
}

int CEventLogReporter::Report(std::string_view text, uint32_t /*style*/) {
    // The style is ignored and 0 is returned, so a yes/no question asked in service mode never
    // gets kIdYes or kIdNo.
    LogEvent("", kEventSourceName, kEventLogInformationType, 0, 0, text);
    return 0;
}

void CreateReporter(bool serviceMode) {
    if (g_pReporter)
        return;
    if (serviceMode) {
        g_pReporter = std::make_unique<CEventLogReporter>();
    } else {
        g_pReporter = std::make_unique<CMessageBoxReporter>();
    }
}

int ReportText(std::string_view text, uint32_t style) {
    return g_pReporter ? g_pReporter->Report(text, style) : 0;
}

void DestroyReporter() {
    g_pReporter.reset();
}

CReporter* GetReporter() {
    return g_pReporter.get();
}

bool LogEvent(std::string_view /*server*/, std::string_view source, uint16_t type,
              uint16_t category, uint32_t eventId, std::string_view text) {
    // Only the local machine's log exists here; a remote name falls back to it,
    // as a failed registration on a remote machine would.
    auto kind = type == kEventLogErrorType ? mavo::platform::LogEventType::kError
                                           : mavo::platform::LogEventType::kInformation;
    return mavo::platform::WriteSystemLog(source, kind, category, eventId, text);
}

bool LogErrorEvent(uint16_t category, uint32_t eventId, std::string_view text) {
    return LogEvent("", kEventSourceName, kEventLogErrorType, category, eventId, text);
}

bool LogInformationEvent(uint16_t category, uint32_t eventId, std::string_view text) {
    return LogEvent("", kEventSourceName, kEventLogInformationType, category, eventId, text);
}
