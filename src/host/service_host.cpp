/*
 * Runs the server in both modes. RozeDizMain parses the command line, then either runs the console
 * path itself or hands over to the process-wide CServiceHost, which needs a service manager. Both
 * paths keep one order: watch signals, check, start the core, report listeners, run the main loop,
 * destroy the core and, only after a real start, clean up. Signals arrive through the main loop
 * and lead to QuitAfterSessions.
 */
#include "host/service_host.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>

#include "config/settings_check.h"
#include "control/control_channel.h"
#include "control/server_record.h"
#include "core/server_core.h"
#include "host/command_line.h"
#include "host/event_report.h"
#include "host/listen_report.h"
#include "host/quit_drain.h"
#include "host/reporter.h"
#include "host/start_checks.h"
#include "platform/event_loop.h"
#include "platform/service_notify.h"
#include "platform/signals.h"

namespace {

// Category and event ids for this file's system-log entries. The dispatcher id serves both the
// missing service manager and the normal end.
constexpr uint16_t kHostEventCategory = 1;
constexpr uint32_t kDispatcherEventId = 1;
constexpr uint32_t kHandlerEventId = 5;

std::unique_ptr<CServiceHost> g_pServiceHost;
// Set by ServiceMain and read by RozeDizMain for the exit code, because CServiceHost::Run tells
// only whether the service was dispatched.
bool g_bServerStarted = false;

std::string ErrorText(long error, std::string_view what) {
    return "Error " + std::to_string(error) + ".  " + std::string(what);
}

// What is checked before the server core starts: another server using the
// same settings from another runtime folder stops the start; settings that do
// not read back as written are warned about, once.
bool BeforeStart() {
    if (std::string other = OtherServerProblem(); !other.empty()) {
        ReportStartFailure(other);
        return false;
    }
    if (!SettingsOpenProblem().empty())
        return true;  // the start itself reports it
    CSettingsCheck check = CheckSettings();
    if (!ProfileReadProblem(check.profilePath).empty())
        return true;  // so does this
    if (std::string warning = SettingsWarning(check); !warning.empty())
        ReportEvent(EventLevel::kWarning, warning);
    return true;
}

// A server that starts stopped has opened no listener, so nothing has told
// its state yet.
void AfterStart() {
    if (CServerCore* core = FindServerCore(); core && !core->m_listeners.HasListeners())
        ReportListeners(core->m_listeners);
}

void AfterStop() {
    ResetQuitDrain();
    RemoveOwnServerRecord();
    ReportEvent(EventLevel::kInfo, "stopped");
}

// Runs the window thread's loop with the given rule for retrieved messages.
void RunMessageLoop(MessageRetrievalRule rule) {
    CServerCore* core = FindServerCore();
    if (!core)
        return;
    // For each control message the rule decides whether to dispatch it and whether to end the
    // loop. It is cleared once the loop returns.
    core->Channel().SetRetrievalRule(std::move(rule));
    mavo::platform::MainLoop().Run();
    core->Channel().SetRetrievalRule(nullptr);
}

}  // namespace

bool IsConsoleCommandLine(const std::vector<std::string>& arguments) {
    return ParseCommandLine(arguments).action == CCommandLine::Action::kConsole;
}

bool StartServer() {
    return GetServerCore().Start();
}

void StopServer() {
    DestroyServerCore();
}

bool ConsoleCtrlHandler(uint32_t type) {
    // Every other event is ignored but still counted as handled. Ctrl-C and shutdown both start
    // the drain, or end it when it is already running.
    if (type == kCtrlCEvent || type == kCtrlShutdownEvent)
        QuitAfterSessions();
    return true;
}

MessageRetrieval ConsoleRetrieval(const ControlMessage& message) {
    MessageRetrieval retrieval;
    // Console mode dispatches everything except a display change, and the loop ends on destroy
    // after that message is dispatched.
    retrieval.dispatch = message.message != kWmDisplayChange;
    retrieval.endLoop = message.message == kWmDestroy;
    return retrieval;
}

MessageRetrieval ServiceRetrieval(const ControlMessage& message) {
    MessageRetrieval retrieval;
    // Service mode ends without dispatching on destroy or on the service end message; every other
    // message keeps the default MessageRetrieval values.
    if (message.message == kWmDestroy || message.message == kServiceEndMessage) {
        retrieval.dispatch = false;
        retrieval.endLoop = true;
    }
    return retrieval;
}

void RunConsoleMessageLoop() {
    RunMessageLoop(ConsoleRetrieval);
}

void RunServiceMessageLoop() {
    // Running is reported just before the loop, so READY=1 goes out with the current listen
    // status. Stop-pending follows as soon as the loop ends.
    GetServiceHost().ReportState(kServiceRunning, 0);
    RunMessageLoop(ServiceRetrieval);
    GetServiceHost().ReportState(kServiceStopPending, 1);
}

void CServiceHost::ReportState(uint32_t state, uint32_t checkPoint) {
    m_status.currentState = state;
    m_status.checkPoint = checkPoint;
    switch (state) {
        case kServiceStartPending:
            mavo::platform::NotifyServiceManager("STATUS=Starting");
            break;
        case kServiceRunning:
            mavo::platform::NotifyServiceManager("READY=1\nSTATUS=" + ListenStatus());
            break;
        case kServiceStopPending:
            mavo::platform::NotifyServiceManager("STOPPING=1\nSTATUS=Stopping");
            break;
        default:
            mavo::platform::NotifyServiceManager("STATUS=Stopped");
            break;
    }
}

void CServiceHost::ServiceCtrlHandler(uint32_t control) {
    switch (control) {
        case kServiceControlStop:
        case kServiceControlShutdown:
            // Stop-pending is reported before the drain starts, so the manager learns of the stop
            // while sessions may run on for up to kDrainSeconds.
            ReportState(kServiceStopPending, 99);
            QuitAfterSessions();
            break;
        case kServiceControlUser:
            break;
        default:
            ReportState(kServiceRunning, 8);
            break;
    }
}

void CServiceHost::ServiceMain() {
    m_status = ServiceStatus{};
    // The stop control of a service manager is SIGTERM; Ctrl-C and a hang-up
    // are the console events.
    mavo::platform::SignalWatch signals;
    // SIGTERM takes the service stop path; SIGINT maps to the Ctrl-C event and any other watched
    // signal to the shutdown event.
    bool registered = signals.Start(mavo::platform::MainLoop(), [this](int signal) {
        if (signal == SIGTERM) {
            ServiceCtrlHandler(kServiceControlStop);
        } else {
            ConsoleCtrlHandler(signal == SIGINT ? kCtrlCEvent : kCtrlShutdownEvent);
        }
    });
    if (!registered) {
        LogErrorEvent(kHostEventCategory, kHandlerEventId,
                      ErrorText(errno, "RegSvcCtrlHndl failed"));
        return;
    }
    ReportState(kServiceStartPending, 0);
    // StartServer runs only if BeforeStart passes. StopServer below runs in every case, and
    // AfterStop only after a real start.
    g_bServerStarted = BeforeStart() && StartServer();
    if (g_bServerStarted) {
        AfterStart();
        RunServiceMessageLoop();
    }
    StopServer();
    if (g_bServerStarted)
        AfterStop();
    // The checkpoint is whatever the last report set: 1 after the loop ran, 0 when the start
    // failed.
    ReportState(kServiceStopped, m_status.checkPoint);
}

bool CServiceHost::Run(std::string_view name) {
    m_strName = std::string(name.substr(0, kMaxNameLength));
    // Without a service manager nothing runs and false comes back, after a system-log entry and a
    // hint on standard error.
    if (!mavo::platform::UnderServiceManager()) {
        LogErrorEvent(
            kHostEventCategory, kDispatcherEventId,
            ErrorText(kErrorFailedServiceControllerConnect, "StartServiceCtrlDispatcher failed"));
        std::fputs(
            "rozediz: not started by a service manager; 'rozediz -c' runs it in this "
            "terminal (see 'rozediz --help')\n",
            stderr);
        return false;
    }
    ServiceMain();
    LogErrorEvent(kHostEventCategory, kDispatcherEventId, "Everything's cool!!");
    return true;
}

CServiceHost& GetServiceHost() {
    if (!g_pServiceHost)
        g_pServiceHost = std::make_unique<CServiceHost>();
    return *g_pServiceHost;
}

int RozeDizMain(const std::vector<std::string>& arguments) {
    // Console mode until the command line says otherwise, so anything reported before that point
    // goes to standard error.
    g_bServiceMode = false;
    const CCommandLine line = ParseCommandLine(arguments);
    switch (line.action) {
        case CCommandLine::Action::kHelp:
            PrintServerUsage(std::cout);
            return 0;
        case CCommandLine::Action::kVersion:
            PrintServerVersion(std::cout);
            return 0;
        case CCommandLine::Action::kError:
            std::cerr << "rozediz: " << line.error << "\n";
            PrintServerUsage(std::cerr);
            // Exit status 2 for a usage error, 1 for a failed start, 0 for help, version and a
            // clean run.
            return 2;
        default:
            break;
    }
    SetSessionLinesEnabled(line.sessionLines);
    g_bServiceMode = line.action == CCommandLine::Action::kService;
    if (!g_bServiceMode) {
        // Installed first: a Ctrl-C during start-up waits in the pipe until
        // the loop runs, instead of killing the process half-started.
        mavo::platform::SignalWatch signals;
        signals.Start(mavo::platform::MainLoop(), [](int signal) {
            ConsoleCtrlHandler(signal == SIGINT ? kCtrlCEvent : kCtrlShutdownEvent);
        });
        bool started = BeforeStart() && StartServer();
        if (started) {
            AfterStart();
            RunConsoleMessageLoop();
        }
        StopServer();
        if (started)
            AfterStop();
        return started ? 0 : 1;
    }
    g_bServerStarted = false;
    bool dispatched = GetServiceHost().Run("rozediz");
    return dispatched && g_bServerStarted ? 0 : 1;
}
