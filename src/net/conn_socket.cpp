#include "net/conn_socket.h"

#include <sys/epoll.h>

#include <algorithm>

#include "net/listen_socket.h"
#include "net/tls_transport.h"
#include "platform/event_loop.h"

namespace plat = mavo::platform;

CConnSocket::CConnSocket(CConnSocketOwner* owner)
    : m_pOwner(owner), m_alive(std::make_shared<char>(0)) {}

CConnSocket::~CConnSocket() {
    m_alive.reset();
    Close();
}

void CConnSocket::SetOwner(CConnSocketOwner* owner) {
    m_pOwner = owner;
    if (owner != nullptr)
        m_bAutoDelete = false;
}

void CConnSocket::Attach(int fd) {
    CProxySocket::Attach(fd);
    m_state = State::kCreated;
}

void CConnSocket::EndInput() {
    if (m_state == State::kOpen)
        m_state = State::kInputEnded;
    else if (m_state == State::kOutputBroken)
        m_state = State::kEnded;
}

void CConnSocket::BreakOutput() {
    if (m_state == State::kOpen || m_state == State::kHandshaking)
        m_state = State::kOutputBroken;
    else if (m_state == State::kInputEnded)
        m_state = State::kEnded;
}

bool CConnSocket::AcceptFrom(CListenSocket& listener, plat::Endpoint* peer) {
    listener.NoteAccepted();
    if (IsValid() || !listener.IsValid())
        return false;
    int32_t error = 0;
    int fd = plat::AcceptClient(listener.Handle(), &error, peer);
    if (fd < 0) {
        m_nLastError = error;
        listener.NoteAcceptError(error);
        return false;
    }
    // TCP_NODELAY comes from the listener (plat::ListenOn).
    Attach(fd);
    m_state = State::kOpen;
    UpdateEvents();
    return m_bRegistered;
}

bool CConnSocket::Adopt(int fd) {
    if (IsValid() || fd < 0)
        return false;
    Attach(fd);
    m_state = State::kOpen;
    // Every command and reply is a small write; waiting for acknowledgements
    // would cost each of them a delayed-ACK round.
    plat::SetNoDelay(fd);
    UpdateEvents();
    return m_bRegistered;
}

int32_t CConnSocket::Connect(const plat::Ipv4& address, int32_t port) {
    return Connect(plat::EndpointFromIpv4(address, port));
}

int32_t CConnSocket::Connect(const plat::Endpoint& endpoint) {
    if (m_state != State::kCreated)
        return IsValid() ? plat::kSockIsConnected : plat::kSockNotSocket;
    plat::SetNoDelay(m_hSocket);
    int32_t error = plat::StartConnect(m_hSocket, m_nFamily, endpoint);
    if (error == plat::kSockOk) {
        m_state = State::kOpen;
        UpdateEvents();
    } else if (error == plat::kSockWouldBlock) {
        m_state = State::kConnecting;
        UpdateEvents();
    }
    m_nLastError = error;
    return error;
}

long CConnSocket::Receive(char* data, size_t size) {
    if (!IsValid()) {
        m_nLastError = plat::kSockNotSocket;
        return -1;
    }
    ++m_nReads;
    int32_t error = 0;
    long n = ReadSome(data, size, &error);
    if (n > 0 && static_cast<size_t>(n) < size && !m_tls && (m_nReportedEvents & EPOLLRDHUP)) {
        // The peer's FIN was in before this read, behind all its data, and
        // the read emptied the queue: this is the end, known without another
        // recv() (and another round) to see it.
        EndInput();
        m_nLastError = plat::kSockOk;
    } else if (n == 0) {
        EndInput();
    } else if (n < 0) {
        m_nLastError = error;
        if (error != plat::kSockWouldBlock)
            EndInput();
    }
    return n;
}

bool CConnSocket::Send(std::string_view data) {
    return Send(std::span<const std::string_view>(&data, 1));
}

bool CConnSocket::Send(std::span<const std::string_view> pieces) {
    if (!TakesOutput()) {
        if (m_state == State::kCreated)
            m_nLastError = plat::kSockNotConnected;
        return false;
    }
    size_t total = 0;
    for (std::string_view piece : pieces)
        total += piece.size();
    if (total == 0)
        return true;
    // What waits in the pipe goes first: it joins the queue, and this after it.
    if (m_pipe && m_pipe->Bytes() > 0 && !m_pipe->TakeAll(m_queue)) {
        BreakOutput();
        return false;
    }
    size_t written = 0;
    if (QueuedBytes() == 0 && WritesNow()) {
        int32_t error = 0;
        if (!m_tls && pieces.size() > 1) {
            const long n = plat::SendSome(m_hSocket, pieces, &error);
            written = n > 0 ? static_cast<size_t>(n) : 0;
        } else {
            for (std::string_view piece : pieces) {
                const long n = piece.empty() ? 0 : WriteSome(piece, &error);
                if (n > 0)
                    written += static_cast<size_t>(n);
                if (n < 0 || static_cast<size_t>(n) < piece.size())
                    break;
            }
        }
        if (error != plat::kSockOk && error != plat::kSockWouldBlock) {
            m_nLastError = error;
            BreakOutput();
            return false;
        }
        if (written == total)
            return true;
    }
    // What the kernel did not take waits for writability, in order.
    for (std::string_view piece : pieces) {
        const size_t skipped = std::min(written, piece.size());
        written -= skipped;
        m_queue.append(piece.substr(skipped));
    }
    UpdateEvents();
    return true;
}

bool CConnSocket::Flush() {
    while (m_nQueueHead < m_queue.size()) {
        int32_t error = 0;
        std::string_view rest(m_queue.data() + m_nQueueHead, m_queue.size() - m_nQueueHead);
        long n = WriteSome(rest, &error);
        if (n < 0) {
            if (error == plat::kSockWouldBlock)
                break;
            m_nLastError = error;
            BreakOutput();
            m_queue.clear();
            m_nQueueHead = 0;
            m_pipe.reset();
            return false;
        }
        m_nQueueHead += static_cast<size_t>(n);
    }
    if (m_nQueueHead == m_queue.size()) {
        m_queue.clear();
        m_nQueueHead = 0;
    } else if (m_nQueueHead > m_queue.size() / 2) {
        m_queue.erase(0, m_nQueueHead);
        m_nQueueHead = 0;
    }
    if (m_queue.empty() && m_pipe && m_pipe->Bytes() > 0) {
        // One call: what the socket did not take now waits for writability.
        int32_t error = 0;
        if (m_pipe->DrainTo(m_hSocket, &error) < 0 && error != plat::kSockWouldBlock) {
            m_nLastError = error;
            BreakOutput();
            m_pipe.reset();
            return false;
        }
    }
    return true;
}

void CConnSocket::PauseReading(bool pause) {
    if (m_bPaused == pause)
        return;
    m_bPaused = pause;
    UpdateEvents();
    if (!pause && m_tls && m_tls->HasBufferedInput())
        ScheduleBufferedRead();
}

void CConnSocket::UpdateEvents() {
    uint32_t events = 0;
    switch (m_state) {
        case State::kUnopened:
        case State::kCreated:  // nothing to wait for before a connect
        case State::kClosed:
            return;
        case State::kConnecting:
            events = m_bPeerSpeaksFirst && QueuedBytes() == 0 ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
            break;
        case State::kHandshaking:
            events = m_tls->HandshakeEvents();
            break;
        case State::kOpen:
        case State::kInputEnded:
        case State::kOutputBroken:
        case State::kEnded: {
            const bool outputWaits = WritesNow() && QueuedBytes() > 0;
            if (ReadsInput() && !m_bPaused && (!m_pSplicePeer || PeerTakesInput()))
                events |= EPOLLIN | EPOLLRDHUP;
            if (outputWaits)
                events |= EPOLLOUT;
            if (m_tls)
                events |= m_tls->CrossEvents(!m_bPaused, outputWaits);
            break;
        }
    }
    WatchEvents(events);
}

void CConnSocket::OnEvents(uint32_t events) {
    switch (m_state) {
        case State::kConnecting:
            OnConnectEvents(events);
            return;
        case State::kHandshaking:
            ContinueHandshake();
            return;
        case State::kOpen:
        case State::kInputEnded:
        case State::kOutputBroken:
        case State::kEnded:
            if (m_pSplicePeer)
                OnSplicedEvents(events);
            else
                OnTransferEvents(events);
            return;
        case State::kUnopened:
        case State::kCreated:
        case State::kClosed:
            return;
    }
}

void CConnSocket::OnConnectEvents(uint32_t events) {
    const uint32_t done =
        EPOLLOUT | EPOLLERR | EPOLLHUP | (m_bPeerSpeaksFirst ? uint32_t(EPOLLIN) : 0u);
    if ((events & done) == 0)
        return;
    // Writable (or, for a peer that speaks first, readable) without an error
    // or hang-up is a finished connect: the kernel reports a failed one with
    // EPOLLERR, so SO_ERROR is asked only then.
    const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
    std::weak_ptr<char> alive = m_alive;
    CConnSocketOwner* owner = m_pOwner;
    OnConnect(failed ? plat::PendingError(m_hSocket) : plat::kSockOk);
    // The peer's first bytes came with it: read them in this same turn.
    if (!failed && (events & EPOLLIN) && !alive.expired() && m_pOwner == owner &&
        m_state != State::kConnecting)
        OnEvents(events);
}

void CConnSocket::OnTransferEvents(uint32_t events) {
    std::weak_ptr<char> alive = m_alive;
    // What TLS waited for in the other direction has come.
    if (m_tls)
        events = m_tls->Redirect(events);
    if ((events & EPOLLOUT) && QueuedBytes() > 0 && !FlushWritable(alive))
        return;
    bool hangUp = (events & (EPOLLERR | EPOLLHUP)) != 0;
    if (!m_bPaused && (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) {
        CConnSocketOwner* owner = m_pOwner;
        m_nReportedEvents = events;
        OnReceive(0);
        if (alive.expired())
            return;
        m_nReportedEvents = 0;
        if (!IsValid() || m_pOwner != owner)
            return;
        if (InputEnded()) {
            OnClose(m_nLastError == plat::kSockWouldBlock ? 0 : m_nLastError);
            return;
        }
        if (m_tls && !m_bPaused && m_tls->HasBufferedInput())
            ScheduleBufferedRead();
    } else if (hangUp) {
        // Not reading now, but the connection is gone: nothing will ever
        // arrive, and the loop would report the hang-up again and again.
        EndInput();
        OnClose(plat::PendingError(m_hSocket));
    }
}

bool CConnSocket::FlushWritable(const std::weak_ptr<char>& alive) {
    const bool ok = Flush();
    UpdateEvents();
    // Room in this socket's pipe again: the spliced peer may read on.
    if (m_pSplicePeer)
        m_pSplicePeer->UpdateEvents();
    if (!ok || QueuedBytes() > 0 || m_pOwner == nullptr)
        return true;
    CConnSocketOwner* owner = m_pOwner;
    owner->OnSocketDrained(this);
    return !alive.expired() && IsValid() && m_pOwner == owner;
}

// After an owner callback the socket may be gone, or handed to another owner
// (a lingering socket); either way this notification is over for it.
void CConnSocket::OnConnect(int32_t error) {
    std::weak_ptr<char> alive = m_alive;
    CConnSocketOwner* owner = m_pOwner;
    m_state = error == plat::kSockOk ? State::kOpen : State::kCreated;
    if (m_bAutoDelete) {
        // Let go while connecting, with the client's last words queued (its
        // QUIT): they still go out, then the lingering socket closes.
        if (error == plat::kSockOk && QueuedBytes() > 0) {
            UpdateEvents();
            return;
        }
        Close();
        return;
    }
    UpdateEvents();
    if (owner)
        owner->OnServerConnect(error);
    if (alive.expired() || m_pOwner != owner)
        return;
    if (error != plat::kSockOk)
        Close();
}

bool CConnSocket::FinishQuietConnect() {
    if (m_state != State::kConnecting || !m_bPeerSpeaksFirst)
        return false;
    if (!plat::IsConnected(m_hSocket))
        return false;
    OnConnect(plat::kSockOk);
    return true;
}

void CConnSocket::OnReceive(int32_t error) {
    CConnSocketOwner* owner = m_pOwner;
    if (owner == nullptr)
        return;
    std::weak_ptr<char> alive = m_alive;
    size_t before = m_nReads;
    owner->OnSocketReceive(this, error);
    if (alive.expired() || m_pOwner != owner)
        return;
    // An owner that did not read would be told again at once, forever.
    if (m_nReads == before && !InputEnded())
        PauseReading(true);
}

void CConnSocket::OnClose(int32_t error) {
    std::weak_ptr<char> alive = m_alive;
    CConnSocketOwner* owner = m_pOwner;
    if (!m_bAutoDelete && owner) {
        owner->OnSocketClose(this, error);
        if (alive.expired() || m_pOwner != owner)
            return;
    }
    Close();
}

long CConnSocket::ReadSome(char* data, size_t size, int32_t* error) {
    if (!m_tls)
        return plat::ReceiveSome(m_hSocket, data, size, error);
    if (m_state == State::kHandshaking) {
        *error = plat::kSockWouldBlock;
        return -1;
    }
    return m_tls->Read(data, size, error);
}

long CConnSocket::WriteSome(std::string_view data, int32_t* error) {
    if (!m_tls)
        return plat::SendSome(m_hSocket, data, error);
    return m_tls->Write(data, error);
}

bool CConnSocket::StartTls(std::string_view host, const plat::TlsTrust& trust) {
    if (m_state != State::kOpen || m_tls)
        return false;
    m_tls = std::make_unique<CTlsTransport>();
    if (!m_tls->Setup(m_hSocket, host, trust)) {
        BreakOutput();
        return false;
    }
    m_state = State::kHandshaking;
    UpdateEvents();
    return true;
}

const std::string& CConnSocket::TlsError() const {
    static const std::string kNone;
    return m_tls ? m_tls->Error() : kNone;
}

void CConnSocket::ContinueHandshake() {
    const CTlsTransport::Handshake step = m_tls->ContinueHandshake();
    if (step == CTlsTransport::Handshake::kWaiting) {
        UpdateEvents();
        return;
    }
    const bool ok = step == CTlsTransport::Handshake::kDone;
    if (ok)
        m_state = State::kOpen;
    else
        BreakOutput();
    UpdateEvents();
    std::weak_ptr<char> alive = m_alive;
    CConnSocketOwner* owner = m_pOwner;
    if (owner) {
        // A copy: the owner may destroy this socket, and its TLS state, at once.
        const std::string error = m_tls->Error();
        owner->OnTlsReady(this, ok ? plat::kSockOk : plat::kSockConnReset, error);
        if (alive.expired() || m_pOwner != owner)
            return;
    }
    if (ok && QueuedBytes() > 0 && !FlushWritable(alive))
        return;
    UpdateEvents();
    // The server's first words may have come with the end of the handshake.
    if (ok)
        ScheduleBufferedRead();
}

void CConnSocket::ScheduleBufferedRead() {
    if (m_bReadScheduled)
        return;
    m_bReadScheduled = true;
    std::weak_ptr<char> alive = m_alive;
    plat::MainLoop().Post([this, alive] {
        if (alive.expired())
            return;
        m_bReadScheduled = false;
        if (ReadsInput() && !m_bPaused)
            OnEvents(EPOLLIN);
    });
}

void CConnSocket::Close() {
    Unsplice();
    m_pipe.reset();
    if (m_tls && WritesNow())
        m_tls->Shutdown();
    if (!IsValid())
        return;
    CProxySocket::Close();
    m_state = State::kClosed;
}
