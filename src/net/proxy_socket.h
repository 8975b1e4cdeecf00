// The base of the socket family every connection of the proxy is made of:
// a non-blocking socket registered with the main event loop, whose readiness
// reaches the derived class on the loop thread. The connection socket
// (net/conn_socket.h) and the listening socket (net/listen_socket.h) build
// on it.
#pragma once

#include <cstdint>
#include <string>

// The text shown to a user for a Windows Sockets error number; empty for
// numbers without one.
std::string GetSocketErrorText(int32_t code);

class CProxySocket {
  public:
    CProxySocket();
    virtual ~CProxySocket();
    CProxySocket(const CProxySocket&) = delete;
    CProxySocket& operator=(const CProxySocket&) = delete;

    // A stream socket bound to `port` (0: any) on every local interface.
    bool Create(int32_t port);
    // An unbound stream socket for connecting to an address of `family`
    // (AF_INET or AF_INET6).
    bool CreateFor(int family);
    // Closes the handle once; later calls do nothing.
    virtual void Close();

    bool IsValid() const { return m_hSocket >= 0; }
    int Handle() const { return m_hSocket; }
    // Error number of the last failed call.
    int32_t LastError() const { return m_nLastError; }

  protected:
    // Takes an open descriptor: one just created, or an accepted client.
    virtual void Attach(int fd);
    // Registers with the loop (or changes the mask when registered).
    bool WatchEvents(uint32_t events);
    virtual void OnEvents(uint32_t events) = 0;

    int m_hSocket = -1;
    // AF_INET or AF_INET6 when known from the creation, else 0.
    int m_nFamily = 0;
    int32_t m_nLastError = 0;
    uint32_t m_nWatched = 0;
    bool m_bRegistered = false;
};
