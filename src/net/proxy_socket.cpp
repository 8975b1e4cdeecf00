#include "net/proxy_socket.h"

#include <sys/epoll.h>

#include <algorithm>
#include <map>
#include <utility>

#include "platform/event_loop.h"
#include "platform/timer.h"

namespace plat = mavo::platform;

std::string GetSocketErrorText(int32_t code) {
    switch (code) {
        case 10014:
            return "The lpSockAddrLen argument is incorrect.\n";
        case 10022:
            return "The socket is already bound to an address.\n";
        case 10024:
            return "No more file descriptors are available.\n";
        case 10038:
            return "The descriptor is a file, not a socket.\n";
        case 10039:
            return "A destination address is required.\n";
        case 10047:
            return "Addresses in the specified family cannot be used with this socket.\n";
        case 10048:
            return "The specified address is already in use.\n";
        case 10049:
            return "The specified address is not available from the local machine.\n";
        case 10051:
            return "The network cannot be reached from this host at this time.\n";
        case 10055:
            return "No buffer space is available. The socket cannot be connected.\n";
        case 10056:
            return "The socket is already connected.\n";
        case 10057:
            return "The socket is not connected.\n";
        case 10060:
            return "The attempt to connect timed out without establishing a connection. \n";
        case 10061:
            return "The attempt to connect was forcefully rejected.\n";
        default:
            return {};
    }
}

// ---- CProxySocket

CProxySocket::CProxySocket() = default;

CProxySocket::~CProxySocket() {
    CProxySocket::Close();
}

bool CProxySocket::Create(int32_t port) {
    if (IsValid())
        return false;
    int32_t error = 0;
    int fd = plat::OpenStreamSocket(&error);
    if (fd < 0) {
        m_nLastError = error;
        return false;
    }
    // A listener must come back at once after a restart, while connections
    // of the previous run are still in TIME_WAIT.
    error = plat::BindAnyAddress(fd, port, port != 0);
    if (error != plat::kSockOk) {
        m_nLastError = error;
        plat::CloseFd(fd);
        return false;
    }
    Attach(fd);
    return true;
}

bool CProxySocket::CreateFor(int family) {
    if (IsValid())
        return false;
    int32_t error = 0;
    int fd = plat::OpenConnectSocket(family, &error);
    if (fd < 0) {
        m_nLastError = error;
        return false;
    }
    Attach(fd);
    m_nFamily = family;
    return true;
}

void CProxySocket::Attach(int fd) {
    m_hSocket = fd;
    m_bClosing = false;
}

// Closing at once is safe here even while a connect is under way: the loop
// forgets the descriptor first, so no notification can reach a dead owner.
// The close itself takes it out of epoll: sockets are never duplicated.
void CProxySocket::Close() {
    if (m_bClosing || m_hSocket < 0)
        return;
    m_bClosing = true;
    if (m_bRegistered)
        plat::MainLoop().ForgetBeforeClose(m_hSocket);
    m_bRegistered = false;
    plat::CloseFd(m_hSocket);
    m_hSocket = -1;
    m_nFamily = 0;
    m_bConnected = false;
}

bool CProxySocket::WatchEvents(uint32_t events) {
    if (m_hSocket < 0)
        return false;
    if (!m_bRegistered) {
        if (!plat::MainLoop().Watch(m_hSocket, events, [this](uint32_t ev) { OnEvents(ev); })) {
            return false;
        }
        m_bRegistered = true;
        m_nWatched = events;
        return true;
    }
    if (events == m_nWatched)
        return true;
    m_nWatched = events;
    return plat::MainLoop().Change(m_hSocket, events);
}

// ---- CConnSocket

CConnSocket::CConnSocket(CConnSocketOwner* owner)
    : m_pOwner(owner), m_alive(std::make_shared<char>(0)) {}

CConnSocket::~CConnSocket() {
    m_alive.reset();
    Close();
}

namespace {
// Rounds of splicing per readiness report while the peer's pipe keeps
// filling up: more input is likely waiting, but other sockets get their turn.
constexpr int kPumpRounds = 4;
}  // namespace

bool CConnSocket::SpliceTogether(CConnSocket& a, CConnSocket& b) {
    for (const CConnSocket* s : {&a, &b}) {
        if (!s->IsValid() || s->m_tls || s->m_bConnecting || s->m_pSplicePeer || s->m_bBroken)
            return false;
    }
    if (&a == &b)
        return false;
    std::unique_ptr<plat::RelayPipe> toA =
        a.m_pipe ? std::move(a.m_pipe) : plat::RelayPipe::Open(kSplicePipeSize);
    std::unique_ptr<plat::RelayPipe> toB =
        b.m_pipe ? std::move(b.m_pipe) : plat::RelayPipe::Open(kSplicePipeSize);
    if (!toA || !toB) {
        a.m_pipe = std::move(toA);
        b.m_pipe = std::move(toB);
        return false;
    }
    a.m_pipe = std::move(toA);
    b.m_pipe = std::move(toB);
    a.m_pSplicePeer = &b;
    b.m_pSplicePeer = &a;
    a.UpdateEvents();
    b.UpdateEvents();
    return true;
}

void CConnSocket::Unsplice() {
    CConnSocket* peer = std::exchange(m_pSplicePeer, nullptr);
    if (peer == nullptr)
        return;
    peer->m_pSplicePeer = nullptr;
    peer->UpdateEvents();
    UpdateEvents();
}

bool CConnSocket::PeerTakesInput() const {
    const CConnSocket* peer = m_pSplicePeer;
    return peer != nullptr && peer->IsValid() && !peer->m_bBroken && peer->m_pipe &&
           peer->m_pipe->Room() > 0;
}

void CConnSocket::PumpToPeer() {
    CConnSocket* peer = m_pSplicePeer;
    for (int round = 0; round < kPumpRounds && PeerTakesInput(); ++round) {
        const size_t room = peer->m_pipe->Room();
        int32_t error = 0;
        const long n = peer->m_pipe->FillFrom(m_hSocket, room, &error);
        if (n == 0) {
            m_bPeerClosed = true;
            m_nLastError = plat::kSockOk;
            return;
        }
        if (n < 0) {
            if (error != plat::kSockWouldBlock) {
                m_bPeerClosed = true;
                m_nLastError = error;
            }
            return;
        }
        ++m_nReads;
        peer->Flush();
        // Less than there was room for: nothing more waits now.
        if (static_cast<size_t>(n) < room)
            return;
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

void CConnSocket::OnSplicedEvents(uint32_t events) {
    std::weak_ptr<char> alive = m_alive;
    if ((events & EPOLLOUT) && QueuedBytes() > 0 && (!FlushWritable(alive) || !m_pSplicePeer))
        return;
    const bool hangUp = (events & (EPOLLERR | EPOLLHUP)) != 0;
    if (!m_bPaused && (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) && PeerTakesInput()) {
        PumpToPeer();
        if (m_bPeerClosed) {
            OnClose(m_nLastError);
            return;
        }
    } else if (hangUp) {
        m_bPeerClosed = true;
        OnClose(plat::PendingError(m_hSocket));
        return;
    }
    UpdateEvents();
    if (m_pSplicePeer)
        m_pSplicePeer->UpdateEvents();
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
    UpdateEvents();
    return m_bRegistered;
}

bool CConnSocket::Adopt(int fd) {
    if (IsValid() || fd < 0)
        return false;
    Attach(fd);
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
    if (!IsValid())
        return plat::kSockNotSocket;
    plat::SetNoDelay(m_hSocket);
    int32_t error = plat::StartConnect(m_hSocket, m_nFamily, endpoint);
    if (error == plat::kSockOk) {
        m_bConnected = true;
        UpdateEvents();
    } else if (error == plat::kSockWouldBlock) {
        m_bConnecting = true;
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
        m_bPeerClosed = true;
        m_nLastError = plat::kSockOk;
    } else if (n == 0) {
        m_bPeerClosed = true;
    } else if (n < 0) {
        m_nLastError = error;
        if (error != plat::kSockWouldBlock)
            m_bPeerClosed = true;
    }
    return n;
}

bool CConnSocket::Send(std::string_view data) {
    return Send(std::span<const std::string_view>(&data, 1));
}

bool CConnSocket::Send(std::span<const std::string_view> pieces) {
    if (!IsValid() || m_bBroken)
        return false;
    size_t total = 0;
    for (std::string_view piece : pieces)
        total += piece.size();
    if (total == 0)
        return true;
    // What waits in the pipe goes first: it joins the queue, and this after it.
    if (m_pipe && m_pipe->Bytes() > 0 && !m_pipe->TakeAll(m_queue)) {
        m_bBroken = true;
        return false;
    }
    size_t written = 0;
    if (QueuedBytes() == 0 && !m_bConnecting && !m_bHandshaking) {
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
            m_bBroken = true;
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
        std::string_view rest(m_queue.data() + m_nQueueHead, QueuedBytes());
        long n = WriteSome(rest, &error);
        if (n < 0) {
            if (error == plat::kSockWouldBlock)
                break;
            m_nLastError = error;
            m_bBroken = true;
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
            m_bBroken = true;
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
    if (!IsValid())
        return;
    uint32_t events = 0;
    if (m_bConnecting) {
        events = m_bPeerSpeaksFirst && QueuedBytes() == 0 ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
    } else if (m_bHandshaking) {
        events = m_nHandshakeEvents;
    } else {
        if (!m_bPaused && !m_bPeerClosed && (!m_pSplicePeer || PeerTakesInput()))
            events |= EPOLLIN | EPOLLRDHUP;
        if (QueuedBytes() > 0 && !m_bBroken)
            events |= EPOLLOUT;
        if (m_bWriteWantsRead && QueuedBytes() > 0 && !m_bBroken)
            events |= EPOLLIN;
        if (m_bReadWantsWrite && !m_bPaused)
            events |= EPOLLOUT;
    }
    WatchEvents(events);
}

void CConnSocket::OnEvents(uint32_t events) {
    std::weak_ptr<char> alive = m_alive;
    if (m_bConnecting) {
        const uint32_t done =
            EPOLLOUT | EPOLLERR | EPOLLHUP | (m_bPeerSpeaksFirst ? uint32_t(EPOLLIN) : 0u);
        if ((events & done) == 0)
            return;
        m_bConnecting = false;
        // Writable (or, for a peer that speaks first, readable) without an
        // error or hang-up is a finished connect: the kernel reports a failed
        // one with EPOLLERR, so SO_ERROR is asked only then.
        const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
        CConnSocketOwner* owner = m_pOwner;
        OnConnect(failed ? plat::PendingError(m_hSocket) : plat::kSockOk);
        // The peer's first bytes came with it: read them in this same turn.
        if (failed || (events & EPOLLIN) == 0 || alive.expired() || !IsValid() ||
            m_pOwner != owner || m_bConnecting)
            return;
    }
    if (m_bHandshaking) {
        ContinueHandshake();
        return;
    }
    if (m_pSplicePeer) {
        OnSplicedEvents(events);
        return;
    }
    // What TLS waited for in the other direction has come.
    if ((events & EPOLLIN) && m_bWriteWantsRead) {
        m_bWriteWantsRead = false;
        events |= EPOLLOUT;
    }
    if ((events & EPOLLOUT) && m_bReadWantsWrite) {
        m_bReadWantsWrite = false;
        events |= EPOLLIN;
    }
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
        if (m_bPeerClosed) {
            OnClose(m_nLastError == plat::kSockWouldBlock ? 0 : m_nLastError);
            return;
        }
        if (m_tls && !m_bPaused && m_tls->HasBufferedInput())
            ScheduleBufferedRead();
    } else if (hangUp) {
        // Not reading now, but the connection is gone: nothing will ever
        // arrive, and the loop would report the hang-up again and again.
        m_bPeerClosed = true;
        int32_t error = plat::PendingError(m_hSocket);
        OnClose(error);
    }
}

// After an owner callback the socket may be gone, or handed to another owner
// (a lingering socket); either way this notification is over for it.
void CConnSocket::OnConnect(int32_t error) {
    std::weak_ptr<char> alive = m_alive;
    CConnSocketOwner* owner = m_pOwner;
    if (error == plat::kSockOk)
        m_bConnected = true;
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
    if (!m_bConnecting || !m_bPeerSpeaksFirst || !IsValid())
        return false;
    if (!plat::IsConnected(m_hSocket))
        return false;
    m_bConnecting = false;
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
    if (m_nReads == before && !m_bPeerClosed)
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

// ---- TLS

namespace {
// TLS results in the numbering of plain socket calls, so the queueing and
// closing logic above needs no second path.
long TlsOutcome(plat::TlsResult result, size_t count, int32_t* error, bool* wantsOther,
                bool otherWant) {
    switch (result) {
        case plat::TlsResult::kDone:
            *error = plat::kSockOk;
            return static_cast<long>(count);
        case plat::TlsResult::kWantRead:
        case plat::TlsResult::kWantWrite:
            *wantsOther = otherWant;
            *error = plat::kSockWouldBlock;
            return -1;
        case plat::TlsResult::kClosed:
            *error = plat::kSockOk;
            return 0;
        default:
            *error = plat::kSockConnReset;
            return -1;
    }
}
}  // namespace

long CConnSocket::ReadSome(char* data, size_t size, int32_t* error) {
    if (!m_tls)
        return plat::ReceiveSome(m_hSocket, data, size, error);
    if (m_bHandshaking) {
        *error = plat::kSockWouldBlock;
        return -1;
    }
    // Several records per call: one record is at most 16 KB, a read takes more.
    size_t total = 0;
    while (total < size) {
        size_t count = 0;
        plat::TlsResult result = m_tls->Read(data + total, size - total, &count);
        if (result == plat::TlsResult::kDone) {
            total += count;
            continue;
        }
        if (total > 0)
            break;  // the end or the error shows again on the next read
        return TlsOutcome(result, count, error, &m_bReadWantsWrite,
                          result == plat::TlsResult::kWantWrite);
    }
    *error = plat::kSockOk;
    return static_cast<long>(total);
}

long CConnSocket::WriteSome(std::string_view data, int32_t* error) {
    if (!m_tls)
        return plat::SendSome(m_hSocket, data, error);
    size_t count = 0;
    plat::TlsResult result = m_tls->Write(data, &count);
    long n =
        TlsOutcome(result, count, error, &m_bWriteWantsRead, result == plat::TlsResult::kWantRead);
    // A peer that closed cannot take more: the write failed.
    if (n == 0 && result == plat::TlsResult::kClosed) {
        *error = plat::kSockConnReset;
        return -1;
    }
    return n;
}

bool CConnSocket::StartTls(std::string_view host, const plat::TlsTrust& trust) {
    if (!IsValid() || m_tls)
        return false;
    m_tls = std::make_unique<plat::TlsClient>();
    if (!m_tls->Setup(m_hSocket, host, trust)) {
        m_bBroken = true;
        return false;
    }
    m_bHandshaking = true;
    m_nHandshakeEvents = EPOLLOUT;  // the client speaks first
    UpdateEvents();
    return true;
}

const std::string& CConnSocket::TlsError() const {
    static const std::string kNone;
    return m_tls ? m_tls->Error() : kNone;
}

void CConnSocket::ContinueHandshake() {
    const plat::TlsResult result = m_tls->Handshake();
    if (result == plat::TlsResult::kWantRead || result == plat::TlsResult::kWantWrite) {
        m_nHandshakeEvents = result == plat::TlsResult::kWantRead ? EPOLLIN : EPOLLOUT;
        UpdateEvents();
        return;
    }
    m_bHandshaking = false;
    const bool ok = result == plat::TlsResult::kDone;
    if (!ok)
        m_bBroken = true;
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
    if (ok && QueuedBytes() > 0)
        Flush();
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
        if (IsValid() && !m_bPaused && !m_bHandshaking && !m_bPeerClosed)
            OnEvents(EPOLLIN);
    });
}

void CConnSocket::Close() {
    Unsplice();
    m_pipe.reset();
    if (m_tls && IsValid() && !m_bClosing && !m_bBroken && !m_bHandshaking)
        m_tls->Shutdown();
    CProxySocket::Close();
}

// ---- lingering sockets

namespace {
int g_nLingerMs = 30000;

// Owns sockets whose session has ended but whose last bytes are still on
// their way; each goes when its queue is written, its peer goes, or its
// timer fires.
class CLingerSet : public CConnSocketOwner {
  public:
    void Add(std::unique_ptr<CConnSocket> socket) {
        CConnSocket* key = socket.get();
        socket->m_pOwner = this;
        socket->PauseReading(true);
        auto timer = std::make_unique<plat::OneShotTimer>();
        timer->Arm(g_nLingerMs, [this, key] { Drop(key); });
        m_sockets.emplace(key, Slot{std::move(socket), std::move(timer)});
    }
    size_t Count() const { return m_sockets.size(); }

    bool OnSocketClose(CConnSocket* socket, int32_t) override {
        Drop(socket);
        return true;
    }
    bool OnSocketReceive(CConnSocket*, int32_t) override { return false; }
    bool OnServerConnect(int32_t) override { return false; }
    void OnSocketDrained(CConnSocket* socket) override { Drop(socket); }

  private:
    struct Slot {
        std::unique_ptr<CConnSocket> socket;
        std::unique_ptr<plat::OneShotTimer> timer;
    };
    void Drop(CConnSocket* key) { m_sockets.erase(key); }

    std::map<CConnSocket*, Slot> m_sockets;
};

CLingerSet& Lingering() {
    static CLingerSet set;
    return set;
}
}  // namespace

void CConnSocket::Linger(std::unique_ptr<CConnSocket> socket) {
    if (socket)
        socket->Unsplice();
    if (!socket || !socket->IsValid() || socket->m_bBroken || socket->QueuedBytes() == 0)
        return;
    Lingering().Add(std::move(socket));
}

void CConnSocket::SetLingerMilliseconds(int ms) {
    g_nLingerMs = ms;
}

size_t CConnSocket::LingeringCount() {
    return Lingering().Count();
}

// ---- CListenSocket

CListenSocket::CListenSocket(CListenSocketOwner* owner, CServerEntry* entry)
    : m_pOwner(owner), m_pEntry(entry), m_alive(std::make_shared<char>(0)) {}

CListenSocket::~CListenSocket() {
    m_alive.reset();
    Close();
    plat::CloseFd(m_nSpareFd);
}

bool CListenSocket::Listen(int backlog) {
    if (!IsValid())
        return false;
    m_nPort = -1;
    int32_t error = plat::ListenOn(m_hSocket, backlog);
    if (error != plat::kSockOk) {
        m_nLastError = error;
        return false;
    }
    if (m_nSpareFd < 0)
        m_nSpareFd = plat::OpenSpareDescriptor();
    return WatchEvents(EPOLLIN);
}

int32_t CListenSocket::Port() const {
    if (!IsValid())
        return -1;
    if (m_nPort < 0)
        m_nPort = plat::GetBoundPort(m_hSocket);
    return m_nPort;
}

void CListenSocket::OnEvents(uint32_t events) {
    if ((events & EPOLLIN) == 0)
        return;
    std::weak_ptr<char> alive = m_alive;
    m_bAccepted = false;
    m_nLastError = 0;
    if (m_pOwner)
        m_pOwner->OnAccept(*this);
    if (alive.expired() || !IsValid())
        return;
    if (m_bAccepted) {
        if (m_nLastError == plat::kSockTooManyFiles)
            TurnAwayOne();
        return;
    }
    // Nobody took the client (no session for this entry's protocol): let it
    // go, or the loop would report it again at once, forever.
    int32_t error = 0;
    int fd = plat::AcceptClient(m_hSocket, &error);
    plat::CloseFd(fd);
    if (fd < 0 && error == plat::kSockTooManyFiles)
        TurnAwayOne();
}

void CListenSocket::TurnAwayOne() {
    m_nLastError = 0;
    plat::CloseFd(m_nSpareFd);
    int32_t error = 0;
    int fd = plat::AcceptClient(m_hSocket, &error);
    if (fd >= 0) {
        std::string reply = "-ERR Mavo: " + GetSocketErrorText(plat::kSockTooManyFiles) + " \r\n";
        std::string_view rest = reply;
        plat::SendSome(fd, rest, &error);
        plat::CloseFd(fd);
    }
    m_nSpareFd = plat::OpenSpareDescriptor();
}
