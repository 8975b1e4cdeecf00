// The socket family every connection of the proxy is made of: non-blocking
// sockets registered with the main event loop, whose readiness reaches an
// owner as notifications (data arrived, connect finished, client waiting,
// peer closed), always on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "platform/splice.h"
#include "platform/tls.h"

class CConnSocket;
class CListenSocket;
class CServerEntry;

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
    // The owner has let go: no further connect or close reaches it.
    void SetAutoDelete() { m_bAutoDelete = true; }

    bool IsValid() const { return m_hSocket >= 0; }
    int Handle() const { return m_hSocket; }
    // Error number of the last failed call.
    int32_t LastError() const { return m_nLastError; }

    bool m_bConnected = false;
    bool m_bClosing = false;
    bool m_bAutoDelete = false;

  protected:
    // Takes an already open descriptor (an accepted client).
    void Attach(int fd);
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

// What a connection socket reports to its session.
class CConnSocketOwner {
  public:
    virtual ~CConnSocketOwner() = default;
    virtual bool OnSocketClose(CConnSocket* socket, int32_t error) = 0;
    virtual bool OnSocketReceive(CConnSocket* socket, int32_t error) = 0;
    virtual bool OnServerConnect(int32_t error) = 0;
    // Everything queued on `socket` has been handed to the kernel.
    virtual void OnSocketDrained(CConnSocket* socket) = 0;
    // The TLS handshake started by StartTls ended: error 0, or the reason.
    virtual void OnTlsReady(CConnSocket*, int32_t /*error*/, const std::string& /*text*/) {}
};

// One side of a session. Output that the kernel does not take at once is
// queued in order and written as the socket becomes writable, so a slow peer
// never stalls the thread; the session reads QueuedBytes() to stop reading
// the other side while too much waits here. Two plain sockets can instead be
// spliced together: each then moves what arrives straight into the other's
// pipe and on into the other socket, and the owner hears only of closes.
class CConnSocket : public CProxySocket {
  public:
    explicit CConnSocket(CConnSocketOwner* owner);
    ~CConnSocket() override;

    // Takes the next waiting client of `listener`; false when there is none
    // or the accept failed. With `peer`, the client's address.
    bool AcceptFrom(CListenSocket& listener, mavo::platform::Endpoint* peer = nullptr);
    // Takes an open connected descriptor (socketpair ends in tests).
    bool Adopt(int fd);
    // Starts TLS as a client over the connected socket; the owner hears
    // OnTlsReady. Output queued meanwhile goes out encrypted afterwards.
    // False (reason in TlsError()) when TLS cannot even be set up.
    bool StartTls(std::string_view host, const mavo::platform::TlsTrust& trust);
    bool IsTlsHandshaking() const { return m_bHandshaking; }
    bool UsesTls() const { return m_tls != nullptr; }
    const std::string& TlsError() const;
    // kSockOk: connected at once; kSockWouldBlock: the connect notification
    // follows; any other number: failed.
    int32_t Connect(const mavo::platform::Ipv4& address, int32_t port);
    int32_t Connect(const mavo::platform::Endpoint& endpoint);
    // For a peer that speaks first: while the connect is under way the
    // socket waits for input, and the connect notification comes with the
    // first bytes (or an error), saving a wake-up and an epoll change. Output
    // queued meanwhile is still written as soon as the connect finishes.
    void SetPeerSpeaksFirst() { m_bPeerSpeaksFirst = true; }
    // A connect waiting for the peer's first bytes may have finished long
    // ago: asks the kernel, and when it has, reports it as finished now.
    // True when the connect notification went to the owner.
    bool FinishQuietConnect();

    // >0 bytes read, 0 the peer closed, -1 an error (LastError()).
    long Receive(char* data, size_t size);
    // Queues what the kernel does not take now; false when the connection
    // is known to be broken (the bytes are then dropped).
    bool Send(std::string_view data);
    // The pieces in order, as one stream: a plain socket takes them in one
    // call, without joining them first.
    bool Send(std::span<const std::string_view> pieces);
    // Output not yet handed to the socket: the queue and, when spliced, the
    // pipe that feeds it.
    size_t QueuedBytes() const {
        return m_queue.size() - m_nQueueHead + (m_pipe ? m_pipe->Bytes() : 0);
    }
    // Stops or resumes data-arrived notifications.
    void PauseReading(bool pause);
    bool IsReadingPaused() const { return m_bPaused; }

    // Sends close_notify first on a TLS connection.
    void Close() override;

    // What waits in a splice pipe toward one socket; the other side is not
    // read while it is full.
    static constexpr size_t kSplicePipeSize = 256 * 1024;
    // Relays from now on everything that arrives on either socket to the
    // other without reading it into the process; the owners are told only
    // of closes (and of drained output). Plain connected sockets only: false,
    // and nothing changed, with TLS on either, a connect under way, or no
    // pipes to be had.
    static bool SpliceTogether(CConnSocket& a, CConnSocket& b);
    bool IsSpliced() const { return m_pSplicePeer != nullptr; }

    // Lets a socket that still has output queued live on until it is written
    // (bounded by the linger time), then closes it; one with nothing queued is
    // closed at once.
    static void Linger(std::unique_ptr<CConnSocket> socket);
    // How long a lingering socket may take to drain; for tests.
    static void SetLingerMilliseconds(int ms);
    static size_t LingeringCount();

    CConnSocketOwner* m_pOwner;

  private:
    void OnEvents(uint32_t events) override;
    void OnConnect(int32_t error);
    void OnReceive(int32_t error);
    void OnClose(int32_t error);
    bool Flush();
    void UpdateEvents();
    // Plain or through TLS; the socket.h conventions for results and errors.
    long ReadSome(char* data, size_t size, int32_t* error);
    long WriteSome(std::string_view data, int32_t* error);
    void ContinueHandshake();
    // Decrypted input that no readiness will announce: read it from the loop.
    void ScheduleBufferedRead();
    // Both sockets go back to telling their owners of data; what waits in
    // the pipes stays each socket's output.
    void Unsplice();
    void OnSplicedEvents(uint32_t events);
    // Writes what waits now that the socket takes it and tells the owner once
    // all is out; false when that call took the socket from this notification.
    bool FlushWritable(const std::weak_ptr<char>& alive);
    // Moves what arrived here into the peer's pipe and on into the peer.
    void PumpToPeer();
    // Room in the peer's pipe, and the peer able to take it.
    bool PeerTakesInput() const;

    std::string m_queue;
    size_t m_nQueueHead = 0;
    // Output that comes after the queue, when spliced.
    std::unique_ptr<mavo::platform::RelayPipe> m_pipe;
    CConnSocket* m_pSplicePeer = nullptr;
    // Receive() calls so far, to see whether an owner read when told to.
    size_t m_nReads = 0;
    // The readiness being reported to the owner, for Receive to see.
    uint32_t m_nReportedEvents = 0;
    bool m_bConnecting = false;
    bool m_bPeerSpeaksFirst = false;
    bool m_bPaused = false;
    bool m_bPeerClosed = false;
    bool m_bBroken = false;
    std::unique_ptr<mavo::platform::TlsClient> m_tls;
    bool m_bHandshaking = false;
    uint32_t m_nHandshakeEvents = 0;
    // TLS may need the other direction to go on: a read that must write
    // (post-handshake messages) or a write that must read.
    bool m_bReadWantsWrite = false;
    bool m_bWriteWantsRead = false;
    bool m_bReadScheduled = false;
    // Expires when the socket is destroyed, so a handler can tell whether an
    // owner callback took the socket with it.
    std::shared_ptr<char> m_alive;
};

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
