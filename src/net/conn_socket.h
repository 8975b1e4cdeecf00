// One side of a session: the client's accepted connection or the connection
// to the real server. Output that the kernel does not take at once is queued
// in order and written as the socket becomes writable, so a slow peer never
// stalls the thread; the session reads QueuedBytes() to stop reading the
// other side while too much waits here. Two plain sockets can instead be
// spliced together (net/splice_relay.cpp): each then moves what arrives
// straight into the other's pipe and on into the other socket, and the owner
// hears only of closes. A socket its session lets go with output still queued
// lingers until that is written (net/linger_set.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/proxy_socket.h"
#include "platform/socket.h"
#include "platform/splice.h"
#include "platform/tls.h"

class CConnSocket;
class CListenSocket;
class CTlsTransport;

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

class CConnSocket : public CProxySocket {
  public:
    // The life of the connection, in the order it goes through it. Input and
    // output can each end first; both ended leaves only the close.
    enum class State : uint8_t {
        kUnopened,      // no descriptor yet
        kCreated,       // a descriptor, not connected
        kConnecting,    // a connect is under way
        kHandshaking,   // connected; the TLS handshake is under way
        kOpen,          // bytes go both ways
        kInputEnded,    // the peer ended its stream (or reading failed); output still goes
        kOutputBroken,  // writing failed (or TLS did); input may still come
        kEnded,         // both of the above
        kClosed,        // the descriptor is closed
    };

    explicit CConnSocket(CConnSocketOwner* owner);
    ~CConnSocket() override;

    State GetState() const { return m_state; }
    // Closed by Close (a socket never opened is not closed); a second Close
    // does nothing.
    bool IsClosed() const { return m_state == State::kClosed; }
    // Reports go to `owner` from now on; null: to nobody. A new owner hears
    // of connect and close again even if the last one had let go.
    void SetOwner(CConnSocketOwner* owner);
    // The owner has let go: it hears no more of connect and close. A socket
    // let go while connecting closes when the connect ends, unless output
    // waits to be written.
    void SetAutoDelete() { m_bAutoDelete = true; }

    // Takes the next waiting client of `listener`; false when there is none
    // or the accept failed. With `peer`, the client's address.
    bool AcceptFrom(CListenSocket& listener, mavo::platform::Endpoint* peer = nullptr);
    // Takes an open connected descriptor (socketpair ends in tests).
    bool Adopt(int fd);
    // Starts TLS as a client over the connected socket; the owner hears
    // OnTlsReady. Output queued meanwhile goes out encrypted afterwards.
    // False (reason in TlsError()) when TLS cannot even be set up.
    bool StartTls(std::string_view host, const mavo::platform::TlsTrust& trust);
    bool IsTlsHandshaking() const { return m_state == State::kHandshaking; }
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
    // of closes (and of drained output). Plain open sockets only: false,
    // and nothing changed, with TLS on either, a connect under way, an
    // ended stream, or no pipes to be had.
    static bool SpliceTogether(CConnSocket& a, CConnSocket& b);
    bool IsSpliced() const { return m_pSplicePeer != nullptr; }

    // Lets a socket that still has output queued live on until it is written
    // (bounded by the linger time), then closes it; one with nothing queued is
    // closed at once.
    static void Linger(std::unique_ptr<CConnSocket> socket);
    // How long a lingering socket may take to drain; for tests.
    static void SetLingerMilliseconds(int ms);
    static size_t LingeringCount();

  private:
    void Attach(int fd) override;
    // The one place readiness drives the state: by the state, the connect,
    // the handshake or the transfer (plain or spliced) goes on.
    void OnEvents(uint32_t events) override;
    void OnConnectEvents(uint32_t events);
    void OnTransferEvents(uint32_t events);
    void OnConnect(int32_t error);
    void OnReceive(int32_t error);
    void OnClose(int32_t error);

    // One direction ends: from kOpen (for the output also from a failed
    // handshake) to its one-sided state, from the other one to kEnded;
    // elsewhere nothing changes.
    void EndInput();
    void BreakOutput();
    bool InputEnded() const { return m_state == State::kInputEnded || m_state == State::kEnded; }
    // The peer's bytes are still to be read.
    bool ReadsInput() const { return m_state == State::kOpen || m_state == State::kOutputBroken; }
    // Output is still accepted: written now or queued until it can be.
    bool TakesOutput() const {
        return m_state == State::kConnecting || m_state == State::kHandshaking ||
               m_state == State::kOpen || m_state == State::kInputEnded;
    }
    // Output can be handed to the kernel now.
    bool WritesNow() const { return m_state == State::kOpen || m_state == State::kInputEnded; }

    bool Flush();
    void UpdateEvents();
    // Plain or through TLS; the socket.h conventions for results and errors.
    long ReadSome(char* data, size_t size, int32_t* error);
    long WriteSome(std::string_view data, int32_t* error);
    void ContinueHandshake();
    // Decrypted input that no readiness will announce: read it from the loop.
    void ScheduleBufferedRead();
    // Writes what waits now that the socket takes it and tells the owner once
    // all is out; false when that call took the socket from this notification.
    bool FlushWritable(const std::weak_ptr<char>& alive);

    // The splice relay (net/splice_relay.cpp).
    // Both sockets go back to telling their owners of data; what waits in
    // the pipes stays each socket's output.
    void Unsplice();
    void OnSplicedEvents(uint32_t events);
    // Moves what arrived here into the peer's pipe and on into the peer.
    void PumpToPeer();
    // Room in the peer's pipe, and the peer able to take it.
    bool PeerTakesInput() const;

    CConnSocketOwner* m_pOwner;
    State m_state = State::kUnopened;
    bool m_bAutoDelete = false;
    bool m_bPeerSpeaksFirst = false;
    bool m_bPaused = false;
    // A read of buffered TLS input is posted and not yet run.
    bool m_bReadScheduled = false;
    std::string m_queue;
    size_t m_nQueueHead = 0;
    // Output that comes after the queue, when spliced.
    std::unique_ptr<mavo::platform::RelayPipe> m_pipe;
    CConnSocket* m_pSplicePeer = nullptr;
    // Receive() calls so far, to see whether an owner read when told to.
    size_t m_nReads = 0;
    // The readiness being reported to the owner, for Receive to see.
    uint32_t m_nReportedEvents = 0;
    std::unique_ptr<CTlsTransport> m_tls;
    // Expires when the socket is destroyed, so a handler can tell whether an
    // owner callback took the socket with it.
    std::shared_ptr<char> m_alive;
};
