// The one object that owns the running server: it starts every part in a
// fixed order, holds the run state, the listeners, the control channel and the
// sessions, carries out control commands and reports its status after every
// change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/connection_list.h"
#include "net/listener_set.h"
#include "session/session_owner.h"

class CControlChannel;
class CListenSocket;
class CProxyConnection;

// True when running as a service (no "-c" on the command line). Set once at entry.
extern bool g_bServiceMode;

// Run states.
inline constexpr int32_t kStateStopped = 0;
inline constexpr int32_t kStateRunning = 1;
inline constexpr int32_t kStateUnfiltered = 2;
inline constexpr int32_t kStateQuitting = 3;
// Status value while sessions are active.
inline constexpr int32_t kStatusBusy = 4;
// Result of a command that returns no value.
inline constexpr int32_t kNoValue = -2;

inline constexpr uint32_t kStatusRecordSize = 20;

class CServerCore : public CListenerSetOwner, public CSessionOwner {
  public:
    CServerCore();
    ~CServerCore() override;
    CServerCore(const CServerCore&) = delete;
    CServerCore& operator=(const CServerCore&) = delete;

    // Once, by the host. Stops silently at the first failing step.
    bool Start();
    // The control channel's callback. `data`: see ControlCallback.
    int32_t OnCommand(uint32_t code, int32_t value, const void* data);

    void SendStatus();
    // Sends the status at the end of the current loop round: sessions that
    // come and go in one round cost one record (and one look for the control
    // client), which then tells the state as it is after the round.
    void ScheduleStatus();
    int32_t GetStatus() const;
    // The 20-byte status record as sent.
    std::string StatusRecord() const;
    void RequestQuit();
    bool PostCommand(uint32_t code, uintptr_t wParam, intptr_t lParam, bool toSelf);

    // CListenerSetOwner
    void OpenSession(CListenSocket& listenSocket) override;
    void ReportListenFailure(const std::string& ports) override;
    void ChangeDefaultServer(int32_t index, int32_t value) override;
    void StatusChanged() override { SendStatus(); }

    // CSessionOwner
    void RemoveSession(CProxyConnection* session) override { RemoveConnection(session); }
    bool IsFiltering() const override { return m_nState != kStateUnfiltered; }
    void OnUnfilteredMessage(const CProxyConnection& session, std::string_view reason) override;
    void OnSessionFailure(const CProxyConnection& session, std::string_view reason) override;

    // Takes ownership, then schedules the status.
    CProxyConnection* AddConnection(std::unique_ptr<CProxyConnection> session);
    // Unlinks at once and schedules the status; the session is destroyed by a
    // task on the loop, so a session may call this from its own socket
    // handler and return normally (without using its sockets again).
    void RemoveConnection(CProxyConnection* session);
    // A problem the user must see: the reporter of the run mode, and in
    // service mode the control client too.
    void ReportProblem(const std::string& text);

    // Command 5: sets option word 0..2, rebinding that slot's default
    // listener; returns the previous word (-2 for another index).
    int32_t SetOptionWord(int32_t index, int32_t value);
    // Command 6: option word 0..2 (-2 for another index).
    int32_t GetOptionWord(int32_t index) const;

    // Re-reads every setting. Settings files that cannot be read leave the
    // settings in use in force, with a report.
    void Reload();
    void SetState(int32_t s);

    CControlChannel& Channel() { return *m_pControlChannel; }
    CConnectionList& Connections() { return *m_pConnections; }

    int32_t m_nState = kStateRunning;
    std::unique_ptr<CControlChannel> m_pControlChannel;
    CListenerSet m_listeners;
    std::unique_ptr<CConnectionList> m_pConnections;

    // Destroys the sessions removed so far (run from the loop).
    void DestroyRemoved();

  private:
    void StartListening();
    void StopPath();
    bool AskStopActiveConnections();

    // Removed sessions waiting for their destruction task (one task for all).
    std::vector<std::unique_ptr<CProxyConnection>> m_removed;
    bool m_bStatusScheduled = false;
};

CServerCore& GetServerCore();
CServerCore* FindServerCore();
void DestroyServerCore();
