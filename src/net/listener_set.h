// The listening sockets, one per configured local port, and the choice of
// real server each of them hands to the next client: the default server per
// protocol, POP3 rotation and SMTP auto-select.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "net/listen_socket.h"

class CServerEntry;

class CListenerSet : public CListenSocketOwner {
  public:
    using ListenerMap = std::map<int32_t, std::unique_ptr<CListenSocket>>;

    CListenerSet();
    ~CListenerSet() override;
    CListenerSet(const CListenerSet&) = delete;
    CListenerSet& operator=(const CListenerSet&) = delete;

    // (Re)opens every listener; false when some port could not be opened
    // (they are reported through the server core).
    bool Start();
    void Stop();
    // Null while stopped or when nothing listens on the port.
    CListenSocket* FindListener(int32_t port);
    bool HasListeners() const { return m_pListeners != nullptr; }
    const ListenerMap* Listeners() const { return m_pListeners.get(); }
    // Comma-separated ports that failed during the last Start().
    const std::string& FailedPorts() const { return m_strFailedPorts; }

    void OnAccept(CListenSocket& socket) override;

  private:
    void OpenListener(CServerEntry* entry);

    std::string m_strFailedPorts;
    std::unique_ptr<ListenerMap> m_pListeners;
};
