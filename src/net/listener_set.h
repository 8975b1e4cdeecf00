// The listening sockets, one per configured local port, and the choice of
// real server each of them hands to the next client: the default server per
// protocol, POP3 rotation and SMTP auto-select.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/listen_socket.h"
#include "net/listener_owner.h"

class CServerEntry;

// A port that could not be opened during Start(), and why ("Address already
// in use").
struct CListenFailure {
    int32_t port = 0;
    std::string reason;
};

class CListenerSet : public CListenSocketOwner {
  public:
    using ListenerMap = std::map<int32_t, std::unique_ptr<CListenSocket>>;

    explicit CListenerSet(CListenerSetOwner& owner);
    ~CListenerSet() override;
    CListenerSet(const CListenerSet&) = delete;
    CListenerSet& operator=(const CListenerSet&) = delete;

    // (Re)opens every listener; false when some port could not be opened
    // (they are reported to the owner).
    bool Start();
    void Stop();
    // Null while stopped or when nothing listens on the port.
    CListenSocket* FindListener(int32_t port);
    bool HasListeners() const { return m_pListeners != nullptr; }
    const ListenerMap* Listeners() const { return m_pListeners.get(); }
    // Comma-separated ports that failed during the last Start().
    const std::string& FailedPorts() const { return m_strFailedPorts; }
    const std::vector<CListenFailure>& Failures() const { return m_failures; }

    void OnAccept(CListenSocket& socket) override;

  private:
    void OpenListener(CServerEntry* entry);
    // Why `socket` could not listen; `error` is the errno of the failed call.
    std::string FailureReason(const CListenSocket& socket, int error);

    CListenerSetOwner& m_owner;
    std::string m_strFailedPorts;
    std::vector<CListenFailure> m_failures;
    std::unique_ptr<ListenerMap> m_pListeners;
};
