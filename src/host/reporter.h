// Problems the user must see go through one reporter that suits the run mode:
// a message box (standard error and the terminal) in console mode, the system
// log in service mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Message-box styles and answers.
inline constexpr uint32_t kMbOk = 0;
inline constexpr uint32_t kMbYesNo = 4;
inline constexpr uint32_t kMbSystemModal = 0x1000;
inline constexpr int kIdOk = 1;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// Event types of the system log.
inline constexpr uint16_t kEventLogErrorType = 1;
inline constexpr uint16_t kEventLogInformationType = 4;

inline constexpr std::string_view kEventSourceName = "Mavo";

class CReporter {
  public:
    virtual int Report(std::string_view text, uint32_t style) = 0;
    virtual ~CReporter() = default;
};

class CMessageBoxReporter : public CReporter {
  public:
    int Report(std::string_view text, uint32_t style) override;
};

class CEventLogReporter : public CReporter {
  public:
    int Report(std::string_view text, uint32_t style) override;
};

// Makes the reporter of the run mode unless one exists already.
void CreateReporter(bool serviceMode);
// 0 when there is no reporter.
int ReportText(std::string_view text, uint32_t style);
void DestroyReporter();
CReporter* GetReporter();

// Writes one entry to the system log. `server` is accepted for the local
// machine only (empty); any other name is retried as the local machine.
bool LogEvent(std::string_view server, std::string_view source, uint16_t type, uint16_t category,
              uint32_t eventId, std::string_view text);
bool LogErrorEvent(uint16_t category, uint32_t eventId, std::string_view text);
bool LogInformationEvent(uint16_t category, uint32_t eventId, std::string_view text);
