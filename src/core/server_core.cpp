#include "core/server_core.h"

#include <cstdio>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>

#include "auth/sign_in.h"
#include "config/auto_select.h"
#include "config/options.h"
#include "config/settings_check.h"
#include "config/settings_store.h"
#include "control/connect_watch.h"
#include "control/control_channel.h"
#include "filter/filter_list.h"
#include "host/event_report.h"
#include "host/listen_report.h"
#include "host/reporter.h"
#include "host/start_checks.h"
#include "net/server_list.h"
#include "platform/control_transport.h"
#include "platform/event_loop.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "session/mail_session.h"
#include "session/proxy_connection.h"

bool g_bServiceMode = false;

namespace {

// A core still up when the process ends is left to the system: taking its
// sessions down would reach the loop and the buffers they use, which static
// destruction may already have gone through. Kept reachable, so that a leak
// checker does not count it.
CServerCore* g_pCoreLeftAtExit = nullptr;

struct CoreHolder {
    std::unique_ptr<CServerCore> core;
    ~CoreHolder() { g_pCoreLeftAtExit = core.release(); }
};

CoreHolder g_serverCore;

constexpr std::string_view kStopQuestion = "Stop all active connections?";
constexpr std::string_view kListenFailure = "Unable to listen on port(s): ";

void PutInt32(std::string& out, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

CServerCore::CServerCore()
    : m_pControlChannel(std::make_unique<CControlChannel>(
          true, [this](uint32_t code, int32_t value,
                       const void* data) { return OnCommand(code, value, data); })),
      m_listeners(*this),
      m_pConnections(std::make_unique<CConnectionList>()) {}

CServerCore::~CServerCore() {
    DestroyConnectWatch();
    DestroyFilterList();
    DestroyAutoSelectList();
    DestroyOptions();
    DestroySettingsStore();
    DestroyReporter();
    m_removed.clear();
    m_pConnections.reset();
    // Its refresh jobs post to the loop: it goes while the loop is still there.
    SetSignInService(nullptr);
    m_pControlChannel.reset();
    m_listeners.Stop();
}

bool CServerCore::Start() {
    CreateReporter(g_bServiceMode);
    if (!GetSettingsStore(1)) {
        // A settings file that is no regular file, or that cannot be read,
        // gives no store: the server says which and does not start.
        std::optional<std::string> problem = SettingsFilesProblem();
        ReportStartFailure(problem ? *problem : SettingsOpenProblem());
        return false;
    }
    mavo::platform::IgnoreBrokenPipe();
    mavo::platform::RaiseDescriptorLimit();
    if (!m_pControlChannel->Create()) {
        ReportStartFailure(ControlChannelProblem(*m_pControlChannel));
        return false;
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    LoadFilterList();
    GetConnectWatch();
    LoadOptions();
    LoadServerList();
    GetAutoSelectList().Load();
    m_nState = GetOptions().m_nEnabled;
    if (m_nState != kStateStopped)
        StartListening();
    SendStatus();
    return true;
}

int32_t CServerCore::OnCommand(uint32_t code, int32_t value, const void* data) {
    const auto* pair = static_cast<const ControlPair*>(data);
    switch (static_cast<int32_t>(code)) {
        case -3:
        case -2:
        case -1:
        case 0:
            break;
        case CC_STOP:
            m_nState = kStateStopped;
            m_listeners.Stop();
            ReportListeners(m_listeners);
            break;
        case CC_START:
            m_nState = kStateRunning;
            StartListening();
            break;
        case CC_QUIT:
            return kNoValue;
        case CC_RELOAD:
            Reload();
            break;
        case CC_SET_OPTION:
            if (!pair)
                return kNoValue;
            return SetOptionWord(static_cast<int32_t>(pair->wParam),
                                 static_cast<int32_t>(pair->lParam));
        case CC_GET_OPTION:
            if (!pair)
                return kNoValue;
            return GetOptionWord(static_cast<int32_t>(pair->lParam));
        case CC_NOTHING:
            return kNoValue;
        case CC_STATUS:
            break;
        case CC_GET_STATE:
            return m_nState;
        case CC_TOGGLE_POP_CYCLE:
            GetOptions().m_bPOPCycleChange = !GetOptions().m_bPOPCycleChange;
            break;
        case CC_TIMEOUT: {
            if (!pair)
                return kNoValue;
            // Compared as a number first: the session may be long gone.
            auto* session = reinterpret_cast<CProxyConnection*>(pair->wParam);
            if (session && m_pConnections->Contains(session))
                session->OnTimeout();
            return kNoValue;
        }
        case CC_TOGGLE_AUTO_SELECT:
            GetOptions().m_bAutoSelect = !GetOptions().m_bAutoSelect;
            break;
        case CC_SET_STATE:
            SetState(value);
            break;
        default:
            return kNoValue;
    }
    SendStatus();
    return kNoValue;
}

std::string CServerCore::StatusRecord() const {
    const COptions& options = GetOptions();
    std::string record;
    record.reserve(kStatusRecordSize);
    PutInt32(record, static_cast<int32_t>(kStatusRecordSize));
    PutInt32(record, GetStatus());
    PutInt32(record, options.m_nDefaultServer[0]);
    PutInt32(record, options.m_nDefaultServer[1]);
    PutInt32(record, options.m_nEnabled);
    return record;
}

void CServerCore::SendStatus() {
    // Every session sends two records. With no control client there is no
    // endpoint file, and nobody could take them: one stat instead of a
    // socket, a failing connect and a close for each.
    if (!m_pControlChannel->HasClientWindow())
        return;
    std::string record = StatusRecord();
    m_pControlChannel->SendRecord(CC_STATUS, static_cast<uint32_t>(record.size()), record.data());
}

int32_t CServerCore::GetStatus() const {
    return m_pConnections->Count() != 0 ? kStatusBusy : m_nState;
}

void CServerCore::RequestQuit() {
    PostCommand(CC_QUIT, 0, 0, true);
}

bool CServerCore::PostCommand(uint32_t code, uintptr_t wParam, intptr_t lParam, bool toSelf) {
    LResult result = toSelf ? m_pControlChannel->PostToSelf(code, wParam, lParam)
                            : m_pControlChannel->PostToPeer(code, wParam, lParam);
    return result != -1;
}

void CServerCore::OpenSession(CListenSocket& listenSocket) {
    if (!listenSocket.m_pEntry)
        return;
    std::unique_ptr<CProxyConnection> created =
        CreateSession(*this, listenSocket, *listenSocket.m_pEntry);
    if (!created)
        return;
    CProxyConnection* session = AddConnection(std::move(created));
    // A session that fails may already have removed itself; removing again is harmless.
    if (!session->Start())
        RemoveConnection(session);
}

void CServerCore::ScheduleStatus() {
    if (m_bStatusScheduled)
        return;
    m_bStatusScheduled = true;
    mavo::platform::MainLoop().Post([] {
        if (CServerCore* core = FindServerCore()) {
            core->m_bStatusScheduled = false;
            core->SendStatus();
        }
    });
}

CProxyConnection* CServerCore::AddConnection(std::unique_ptr<CProxyConnection> session) {
    CProxyConnection* added = m_pConnections->Add(std::move(session));
    ScheduleStatus();
    return added;
}

void CServerCore::RemoveConnection(CProxyConnection* session) {
    if (std::unique_ptr<CProxyConnection> owned = m_pConnections->Remove(session)) {
        // Destroyed from the loop: the session may be inside its own handler
        // now. One task takes every session removed before it runs.
        if (m_removed.empty()) {
            mavo::platform::MainLoop().Post([] {
                if (CServerCore* core = FindServerCore())
                    core->DestroyRemoved();
            });
        }
        m_removed.push_back(std::move(owned));
    }
    ScheduleStatus();
}

void CServerCore::DestroyRemoved() {
    std::vector<std::unique_ptr<CProxyConnection>> removed = std::exchange(m_removed, {});
}

void CServerCore::ReportListenFailure(const std::string& ports) {
    // The user reads why; the control client gets the list it parses.
    ReportText(ListenFailureText(m_listeners.Failures()), kMbOk);
    const std::string text = std::string(kListenFailure) + ports;
    if (g_bServiceMode)
        m_pControlChannel->SendRecord(CC_ERROR_TEXT, static_cast<uint32_t>(text.size()),
                                      text.data());
}

void CServerCore::ReportProblem(const std::string& text) {
    ReportText(text, kMbOk);
    if (g_bServiceMode)
        m_pControlChannel->SendRecord(CC_ERROR_TEXT, static_cast<uint32_t>(text.size()),
                                      text.data());
}

void CServerCore::OnUnfilteredMessage(const CProxyConnection&, std::string_view reason) {
    // Never a box to click away: one line in the log, and on the terminal.
    LogInformationEvent(0, 0, reason);
    if (!g_bServiceMode)
        std::fprintf(stderr, "Mavo: %.*s\n", static_cast<int>(reason.size()), reason.data());
}

void CServerCore::OnSessionFailure(const CProxyConnection& session, std::string_view reason) {
    const CServerEntry* entry = session.ServerEntry();
    ReportSessionFailure(session.ClientText(), entry ? entry->DisplayName() : std::string(),
                         reason);
}

void CServerCore::ChangeDefaultServer(int32_t index, int32_t value) {
    SetOptionWord(index, value);
    SendStatus();
}

int32_t CServerCore::SetOptionWord(int32_t index, int32_t value) {
    if (index < 0 || index > 2)
        return kNoValue;
    COptions& options = GetOptions();
    int32_t& word = index == 2 ? options.m_nEnabled : options.m_nDefaultServer[index];
    int32_t old = word;
    word = value;
    if (index < 2 && m_listeners.HasListeners()) {
        int32_t port = options.m_nDefaultPort[index];
        CListenSocket* listener = m_listeners.FindListener(port);
        CServerList* servers = GetServerList();
        if (listener && servers) {
            if (CServerEntry* entry = servers->Find(port, value))
                listener->m_pEntry = entry;
        }
    }
    return old;
}

int32_t CServerCore::GetOptionWord(int32_t index) const {
    if (index < 0 || index > 2)
        return kNoValue;
    const COptions& options = GetOptions();
    return index == 2 ? options.m_nEnabled : options.m_nDefaultServer[index];
}

void CServerCore::StartListening() {
    m_listeners.Start();
    ReportListeners(m_listeners);
}

bool CServerCore::AskStopActiveConnections() {
    if (g_bServiceMode) {
        return m_pControlChannel->SendRecord(CC_QUESTION,
                                             static_cast<uint32_t>(kStopQuestion.size()),
                                             kStopQuestion.data()) != 0;
    }
    return ReportText(kStopQuestion, kMbYesNo) == kIdYes;
}

void CServerCore::StopPath() {
    if (GetStatus() == kStatusBusy && AskStopActiveConnections())
        m_pConnections->CloseAll();
    m_listeners.Stop();
    ReportListeners(m_listeners);
}

void CServerCore::SetState(int32_t s) {
    // A state outside 0..3 would be reported as a status nobody knows; it is ignored.
    if (s < kStateStopped || s > kStateQuitting)
        return;
    if (s == kStateRunning || s == kStateUnfiltered) {
        if (m_nState != kStateRunning && m_nState != kStateUnfiltered)
            StartListening();
    } else if (s == kStateQuitting) {
        PostCommand(CC_QUIT, 0, 0, true);
        StopPath();
    } else {
        StopPath();
    }
    m_nState = s;
}

void CServerCore::Reload() {
    // A FIFO or a folder in place of the profile, say: the settings in use
    // stay rather than the server going on with defaults and no filters.
    if (std::optional<std::string> problem = SettingsFilesProblem()) {
        ReportProblem(*problem + "; the settings in use are kept");
        return;
    }
    DestroyFilterList();
    DestroyServerList();
    DestroySettingsStore();
    DestroyAutoSelectList();
    // Without a store every load below reads its defaults: the server then
    // runs with empty lists rather than with none.
    GetSettingsStore(1);
    LoadOptions();
    LoadFilterList();
    LoadServerList();
    GetAutoSelectList().Load();
    StartListening();
}

CServerCore& GetServerCore() {
    if (!g_serverCore.core)
        g_serverCore.core = std::make_unique<CServerCore>();
    return *g_serverCore.core;
}

CServerCore* FindServerCore() {
    return g_serverCore.core.get();
}

void DestroyServerCore() {
    // Forgotten first, so nothing reached during teardown finds a half-destroyed core.
    std::unique_ptr<CServerCore> core = std::move(g_serverCore.core);
}
