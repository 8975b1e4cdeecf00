#include "host/service_host.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

#include "control/control_channel.h"
#include "core/server_core.h"
#include "host/reporter.h"
#include "platform/event_loop.h"
#include "platform/service_notify.h"
#include "platform/signals.h"

namespace {

constexpr uint16_t kHostEventCategory = 1;
constexpr uint32_t kDispatcherEventId = 1;
constexpr uint32_t kHandlerEventId = 5;

std::unique_ptr<CServiceHost> g_pServiceHost;
bool g_bServerStarted = false;

std::string ErrorText(long error, std::string_view what) {
    return "Error " + std::to_string(error) + ".  " + std::string(what);
}

void RequestQuitIfRunning() {
    if (CServerCore* core = FindServerCore())
        core->RequestQuit();
}

// Runs the window thread's loop with the given rule for retrieved messages.
void RunMessageLoop(MessageRetrievalRule rule) {
    CServerCore* core = FindServerCore();
    if (!core)
        return;
    core->Channel().SetRetrievalRule(std::move(rule));
    mavo::platform::MainLoop().Run();
    core->Channel().SetRetrievalRule(nullptr);
}

}  // namespace

bool IsConsoleCommandLine(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        if (argument.find("-c") != std::string::npos)
            return true;
    }
    return false;
}

bool StartServer() {
    return GetServerCore().Start();
}

void StopServer() {
    DestroyServerCore();
}

bool ConsoleCtrlHandler(uint32_t type) {
    if (type == kCtrlCEvent || type == kCtrlShutdownEvent)
        RequestQuitIfRunning();
    return true;
}

MessageRetrieval ConsoleRetrieval(const ControlMessage& message) {
    MessageRetrieval retrieval;
    retrieval.dispatch = message.message != kWmDisplayChange;
    retrieval.endLoop = message.message == kWmDestroy;
    return retrieval;
}

MessageRetrieval ServiceRetrieval(const ControlMessage& message) {
    MessageRetrieval retrieval;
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
            mavo::platform::NotifyServiceManager("READY=1\nSTATUS=Running");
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
            ReportState(kServiceStopPending, 99);
            RequestQuitIfRunning();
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
    g_bServerStarted = StartServer();
    if (g_bServerStarted)
        RunServiceMessageLoop();
    StopServer();
    ReportState(kServiceStopped, m_status.checkPoint);
}

bool CServiceHost::Run(std::string_view name) {
    m_strName = std::string(name.substr(0, kMaxNameLength));
    if (!mavo::platform::UnderServiceManager()) {
        LogErrorEvent(
            kHostEventCategory, kDispatcherEventId,
            ErrorText(kErrorFailedServiceControllerConnect, "StartServiceCtrlDispatcher failed"));
        std::fputs("rozediz: not started by a service manager; use -c to run in a console\n",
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
    g_bServiceMode = false;
    g_bServiceMode = !IsConsoleCommandLine(arguments);
    if (!g_bServiceMode) {
        // Installed first: a Ctrl-C during start-up waits in the pipe until
        // the loop runs, instead of killing the process half-started.
        mavo::platform::SignalWatch signals;
        signals.Start(mavo::platform::MainLoop(), [](int signal) {
            ConsoleCtrlHandler(signal == SIGINT ? kCtrlCEvent : kCtrlShutdownEvent);
        });
        bool started = StartServer();
        if (started)
            RunConsoleMessageLoop();
        StopServer();
        return started ? 0 : 1;
    }
    g_bServerStarted = false;
    bool dispatched = GetServiceHost().Run("rozediz");
    return dispatched && g_bServerStarted ? 0 : 1;
}
