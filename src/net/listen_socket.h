// A listening socket of the proxy: one per configured local port. It tells
// its owner (the listener set) when a client waits, and turns a client away
// itself when nobody takes it or descriptors have run out.
#pragma once

#include <cstdint>
#include <memory>

#include "net/proxy_socket.h"

class CListenSocket;
class CServerEntry;

// Told by a listening socket that a client waits.
class CListenSocketOwner {
  public:
    virtual ~CListenSocketOwner() = default;
    virtual void OnAccept(CListenSocket& socket) = 0;
};

class CListenSocket : public CProxySocket {
  public:
    CListenSocket(CListenSocketOwner* owner, CServerEntry* entry);
    ~CListenSocket() override;

    // Starts accept notifications.
    bool Listen(int backlog);
    // The local port, or -1.
    int32_t Port() const;
    // An accept ran during the current notification.
    void NoteAccepted() { m_bAccepted = true; }
    void NoteAcceptError(int32_t error) { m_nLastError = error; }

    CListenSocketOwner* m_pOwner;
    // The server a client of this port is relayed to; the listener set
    // chooses it.
    CServerEntry* m_pEntry;

  private:
    void OnEvents(uint32_t events) override;

    // Out of descriptors: the spare one makes room to take the waiting
    // client off the queue and close it, instead of being told of it again
    // and again by the loop.
    void TurnAwayOne();

    bool m_bAccepted = false;
    // Asked of the kernel once; the listener set looks at it for every client.
    mutable int32_t m_nPort = -1;
    int m_nSpareFd = -1;
    std::shared_ptr<char> m_alive;
};
