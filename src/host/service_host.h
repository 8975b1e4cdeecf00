// Process entry and the two run modes: console ("-c") and service (under
// systemd, Type=notify).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The argument "-c" (or "--console") selects console mode; it counts only as a
// whole argument, never inside another one or in the program's path.
bool IsConsoleCommandLine(const std::vector<std::string>& arguments);

// Gets the server core and starts it.
bool StartServer();
// Destroys the server core.
void StopServer();

// Service states and controls.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlUser = 222;
inline constexpr uint32_t kCtrlCEvent = 0;
inline constexpr uint32_t kCtrlShutdownEvent = 6;
// Ends the service loop at once.
inline constexpr uint32_t kServiceEndMessage = 1024 + 222;
// The error the dispatcher reports when no service manager started us.
inline constexpr long kErrorFailedServiceControllerConnect = 1063;

struct ServiceStatus {
    uint32_t serviceType = 16;
    uint32_t currentState = kServiceStartPending;
    uint32_t controlsAccepted = 5;
    uint32_t win32ExitCode = 0;
    uint32_t serviceExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

class CServiceHost {
  public:
    virtual ~CServiceHost() = default;
    // Runs the service; returns when it has stopped. False when no service
    // manager started the process.
    bool Run(std::string_view name);
    void ServiceMain();
    void ServiceCtrlHandler(uint32_t control);

    const std::string& Name() const { return m_strName; }
    const ServiceStatus& Status() const { return m_status; }
    // Writes state and check-point and hands the record to the service manager.
    void ReportState(uint32_t state, uint32_t checkPoint);

    static constexpr size_t kMaxNameLength = 255;

  private:
    std::string m_strName;
    ServiceStatus m_status;
};

CServiceHost& GetServiceHost();

// Console control events: Ctrl-C (0) and shutdown (6) ask the server to quit.
bool ConsoleCtrlHandler(uint32_t type);

struct ControlMessage;
struct MessageRetrieval;
// How each mode's loop treats a message it takes from the queue: the console
// loop drops WM_DISPLAYCHANGE and ends after dispatching WM_DESTROY; the
// service loop ends at WM_DESTROY or kServiceEndMessage without dispatching it.
MessageRetrieval ConsoleRetrieval(const ControlMessage& message);
MessageRetrieval ServiceRetrieval(const ControlMessage& message);

// The loops of the two modes; they return when the window thread's loop ends.
void RunConsoleMessageLoop();
void RunServiceMessageLoop();

// The process entry of both modes; the exit status (0 after a clean run or
// --help/--version, 1 when start-up failed, 2 for an unknown argument).
int RozeDizMain(const std::vector<std::string>& arguments);
