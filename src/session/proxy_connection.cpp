#include "session/proxy_connection.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "config/options.h"
#include "control/connect_watch.h"
#include "net/server_list.h"
#include "platform/event_loop.h"
#include "platform/resolver.h"
#include "platform/socket.h"
#include "platform/socket_owner.h"
#include "session/ip_address.h"
#include "session/starttls_dialogue.h"
#include "util/text.h"

namespace plat = mavo::platform;

namespace {
// The server socket, the profile, its lock file and the temporary file of a
// rewrite, with some room to spare.
constexpr int kDescriptorReserve = 8;
}  // namespace

CProxyConnection::CProxyConnection(CSessionOwner& owner, CListenSocket* listenSocket,
                                   CServerEntry* entry)
    : m_pListenSocket(listenSocket),
      m_owner(owner),
      m_pServerEntry(entry),
      m_alive(std::make_shared<char>(0)) {
    // A reload replaces the server list while sessions run: keep our own copy
    // of the entry rather than point into a list that may be gone.
    if (entry != nullptr) {
        m_entryCopy = std::make_unique<CServerEntry>(*entry);
        m_pServerEntry = m_entryCopy.get();
    }
}

CProxyConnection::~CProxyConnection() {
    m_alive.reset();
    // A stale entry could otherwise time out a later session that happens to
    // live at the same address.
    Unwatch();
    // Bytes already queued toward either peer (an error line, a last reply)
    // still go out; the sockets close once they are written.
    CConnSocket::Linger(std::move(m_pClientSocket));
    CConnSocket::Linger(std::move(m_pServerSocket));
}

bool CProxyConnection::Start() {
    CStatistics delta;
    delta.m_nConnectionsCount = 1;
    GetOptions().AddStatistics(delta);
    if (!AcceptClient())
        return false;
    if (!CheckAccess())
        return false;
    return ConnectServer();
}

bool CProxyConnection::AcceptClient() {
    m_pClientSocket = std::make_unique<CConnSocket>(this);
    if (m_pListenSocket == nullptr)
        return false;
    // The client's address comes with the accept, for CheckAccess.
    if (!m_pClientSocket->AcceptFrom(*m_pListenSocket, &m_clientPeer))
        return false;
    // The server side needs one more descriptor, and counting messages needs
    // a few for the profile: turn the client away before running dry, or
    // finished transfers would go uncounted.
    if (!plat::HasFreeDescriptors(m_pClientSocket->Handle(), kDescriptorReserve)) {
        SendErrorReply(GetSocketErrorText(plat::kSockTooManyFiles));
        return false;
    }
    return true;
}

bool CProxyConnection::CheckAccess() {
    if (!CheckClientUser())
        return false;
    if (!GetOptions().m_bLocalConnOnly)
        return true;
    const plat::Endpoint& peer = m_clientPeer;
    if (!m_pClientSocket || (peer.Family() != AF_INET && peer.Family() != AF_INET6))
        return true;
    plat::Ipv4 v4{};
    std::string text;
    if (plat::EndpointIpv4(peer, &v4)) {
        // IPv4 clients, also as a dual-stack socket sees them (::ffff:a.b.c.d).
        CIpAddress address(v4[0], v4[1], v4[2], v4[3]);
        if (IsLocalAddress(address))
            return true;
        text = address.ToString();
    } else {
        if (plat::IsIpv6Loopback(peer))
            return true;
        text = plat::EndpointAddressText(peer);
    }
    SendErrorReply("Connection denied from host " + text);
    return false;
}

std::string CProxyConnection::ClientText() const {
    const int family = m_clientPeer.Family();
    if (family != AF_INET && family != AF_INET6)
        return {};
    plat::Ipv4 v4{};
    const uint16_t port =
        family == AF_INET
            ? ntohs(reinterpret_cast<const sockaddr_in&>(m_clientPeer.address).sin_port)
            : ntohs(reinterpret_cast<const sockaddr_in6&>(m_clientPeer.address).sin6_port);
    if (plat::EndpointIpv4(m_clientPeer, &v4))
        return CIpAddress(v4[0], v4[1], v4[2], v4[3]).ToString() + ":" + std::to_string(port);
    return "[" + plat::EndpointAddressText(m_clientPeer) + "]:" + std::to_string(port);
}

bool CProxyConnection::CheckClientUser() {
    // Another account on this machine must not reach this user's mailboxes
    // and stored passwords through the proxy. A client elsewhere is left to
    // LocalConnOnly.
    if (GetOptions().m_bAllowOtherUsers || !m_pClientSocket)
        return true;
    const plat::PeerOnThisHost peer =
        plat::FindPeerOnThisHost(m_pClientSocket->Handle(), m_clientPeer);
    const uid_t self = geteuid();
    if (!peer.local || peer.owner == self)
        return true;
    // The refusal is logged as the session's failure by its owner.
    const std::string who = peer.owner ? "uid " + std::to_string(*peer.owner) : "an unknown user";
    SendErrorReply("Connection denied for " + who);
    return false;
}

bool CProxyConnection::IsLocalAddress(const CIpAddress& address) {
    return address == CIpAddress(127, 0, 0, 1) || address == GetLocalAddress(0);
}

bool CProxyConnection::ConnectServer() {
    // Nothing of the client may reach the server before TLS is up.
    if (m_pServerEntry && m_pServerEntry->m_nSecurity != kSecurityPlain && m_pClientSocket)
        m_pClientSocket->PauseReading(true);
    // Its descriptor is made with the connect, for the family of the address.
    m_pServerSocket = std::make_unique<CConnSocket>(this);
    const std::string host = m_pServerEntry ? m_pServerEntry->m_strHost : std::string();
    const int32_t port = m_pServerEntry ? m_pServerEntry->m_nServerPort : 0;
    plat::Endpoint numeric;
    if (plat::ParseNumericEndpoint(host, port, &numeric)) {
        m_endpoints.assign(1, numeric);
        StartConnect();
        if (!m_pServerSocket)
            return false;
    } else if (host.empty()) {
        m_pServerSocket.reset();
        SendErrorReply("Error connecting to host");
        return false;
    } else {
        // A name lookup can take seconds: it runs on the resolver's thread
        // and the connect starts when the answer comes back.
        std::weak_ptr<char> alive = m_alive;
        plat::MainResolver().Resolve(
            host, port, [this, alive](int32_t error, const std::vector<plat::Endpoint>& found) {
                if (alive.expired() || m_bRemoved || !m_pServerSocket)
                    return;
                if (error != plat::kSockOk) {
                    SendErrorReply("Error connecting to host");
                    return;
                }
                m_endpoints = found;
                StartConnect();
                if (!m_pServerSocket && !m_bRemoved)
                    RemoveSelf();
            });
    }
    // The deadline also covers the TLS handshake and the STARTTLS exchange.
    if (!m_pServerSocket || m_bServerReady)
        return true;
    const int32_t timeout = GetOptions().m_nConnectTimeout;
    if (timeout == 0)
        return true;
    GetConnectWatch().Watch(std::make_unique<CWatchEntry>(
        GetTickCount32() + static_cast<uint32_t>(timeout) * 1000u, this));
    m_bWatched = true;
    return true;
}

void CProxyConnection::StartConnect() {
    int32_t error = plat::kSockAddrNotAvail;
    while (m_nNextEndpoint < m_endpoints.size()) {
        const plat::Endpoint& endpoint = m_endpoints[m_nNextEndpoint++];
        if (!m_pServerSocket)
            m_pServerSocket = std::make_unique<CConnSocket>(this);
        // Unbound: the connect picks the local address and port.
        // POP3, SMTP and IMAP servers speak first: their greeting tells that
        // the connect finished. A TLS client speaks first, and so may a
        // relayed protocol.
        const bool serverFirst = m_pServerEntry && m_pServerEntry->m_nSecurity == kSecurityPlain &&
                                 (m_pServerEntry->m_nProtocol == PROTO_SMTP ||
                                  m_pServerEntry->m_nProtocol == PROTO_POP3 ||
                                  m_pServerEntry->m_nProtocol == PROTO_IMAP);
        if (serverFirst)
            m_pServerSocket->SetPeerSpeaksFirst();
        if (!m_pServerSocket->CreateFor(endpoint.Family())) {
            error = m_pServerSocket->LastError();
            m_pServerSocket.reset();
            // A family this host lacks fails like a connect to it.
            if (error == plat::kSockAfNotSupported)
                continue;
            SendErrorReply("Could not create new socket");
            return;
        }
        error = m_pServerSocket->Connect(endpoint);
        if (error == plat::kSockOk) {
            OnConnected();
            return;
        }
        if (error == plat::kSockWouldBlock)
            return;
        // A socket whose connect failed is not used again.
        if (m_nNextEndpoint < m_endpoints.size())
            m_pServerSocket.reset();
    }
    if (error == plat::kSockConnRefused || error == plat::kSockNetUnreachable ||
        error == plat::kSockHostUnreachable || error == plat::kSockTimedOut) {
        // Outcomes a connect normally reports later: report them the same way,
        // from the loop, so the client reads the socket's own error text.
        std::weak_ptr<char> alive = m_alive;
        plat::MainLoop().Post([this, alive, error] {
            if (!alive.expired() && !m_bRemoved && m_pServerSocket)
                OnServerConnect(error);
        });
        return;
    }
    m_pServerSocket.reset();
    SendErrorReply("Error connecting to host");
}

void CProxyConnection::OnConnected() {
    m_bInMessage = false;
    const int32_t security = m_pServerEntry ? m_pServerEntry->m_nSecurity : kSecurityPlain;
    if (security == kSecurityPlain) {
        ServerReady();
        return;
    }
    if (m_pClientSocket)
        m_pClientSocket->PauseReading(true);
    const int32_t protocol = m_pServerEntry->m_nProtocol;
    if (security == kSecurityTls) {
        BeginTls();
    } else if (security == kSecurityStartTls &&
               (protocol == PROTO_SMTP || protocol == PROTO_POP3 || protocol == PROTO_IMAP)) {
        m_pStartTls = std::make_unique<CStartTlsDialogue>(protocol);
    } else {
        // A mode this version does not know: never fall back to plain text.
        ReportLater("TLS: unknown security mode " + std::to_string(security));
    }
}

void CProxyConnection::ServerReady() {
    m_bServerReady = true;
    Unwatch();
    if (m_pClientSocket)
        m_pClientSocket->PauseReading(false);
}

void CProxyConnection::BeginTls() {
    plat::TlsTrust trust{m_pServerEntry->m_strTlsCaFile, m_pServerEntry->m_strTlsFingerprint};
    if (!m_pServerSocket->StartTls(m_pServerEntry->m_strHost, trust))
        ReportLater(m_pServerSocket->TlsError());
}

void CProxyConnection::ReportLater(std::string text) {
    std::weak_ptr<char> alive = m_alive;
    plat::MainLoop().Post([this, alive, text = std::move(text)] {
        if (!alive.expired() && !m_bRemoved)
            SendErrorReply(text);
    });
}

void CProxyConnection::FeedStartTls(CConnSocket* socket) {
    // Read past the protocol sessions: this text is the proxy's own
    // exchange, neither relayed nor counted.
    if (!CProxyConnection::ReceiveBlock(socket)) {
        if (m_nBlockLength == 0)
            SendErrorReply("TLS: the server closed the connection before TLS started");
        return;
    }
    const CStartTlsDialogue::State state = m_pStartTls->OnServerData(Block());
    const std::string output = m_pStartTls->TakeOutput();
    if (!output.empty())
        socket->Send(output);
    if (state == CStartTlsDialogue::State::kFailed) {
        SendErrorReply(m_pStartTls->Error());
    } else if (state == CStartTlsDialogue::State::kStartTls) {
        BeginTls();
    }
}

void CProxyConnection::OnTlsReady(CConnSocket* socket, int32_t error, const std::string& text) {
    if (m_bRemoved || socket != m_pServerSocket.get())
        return;
    if (error != 0) {
        SendErrorReply(text);
        return;
    }
    if (m_pStartTls) {
        const std::string greeting = m_pStartTls->Greeting();
        m_pStartTls.reset();
        ServerReady();
        OnUpstreamGreeting(greeting);
        return;
    }
    ServerReady();
}

bool CProxyConnection::OnServerConnect(int32_t error) {
    if (m_bRemoved)
        return false;
    if (error != 0 && m_nNextEndpoint < m_endpoints.size()) {
        // The name has more addresses (IPv6 and IPv4): try the next one,
        // within the same deadline. This socket goes with the call.
        m_pServerSocket.reset();
        StartConnect();
        if (!m_pServerSocket && !m_bRemoved)
            RemoveSelf();
        return false;
    }
    if (error != 0)
        Unwatch();
    if (error != 0) {
        SendErrorReply(GetSocketErrorText(error));
        return false;
    }
    OnConnected();
    return true;
}

void CProxyConnection::OnTimeout() {
    // An expiry posted just before the server became ready (or for a session
    // that ended) finds nothing to do.
    if (m_bRemoved || !m_pServerSocket || m_bServerReady)
        return;
    m_bWatched = false;
    // Connected in time, to a server that has not spoken yet: the session
    // goes on as if the connect had just been reported.
    if (m_pServerSocket->FinishQuietConnect())
        return;
    m_bTimedOut = true;
    SendErrorReply("Connection timeout.");
}

void CProxyConnection::OnUpstreamGreeting(std::string_view text) {
    SendBlock(m_pClientSocket.get(), text);
}

std::string CProxyConnection::ErrorReplyLine(std::string_view text) const {
    std::string reply = "-ERR Mavo: ";
    reply += text;
    reply += " \r\n";
    return reply;
}

void CProxyConnection::SendErrorReply(std::string_view text) {
    // Stored texts end in a line feed: inside the reply line a strict client
    // would take it for the end of one line and a stray second one.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    m_owner.OnSessionFailure(*this, text);
    SendBlock(m_pClientSocket.get(), ErrorReplyLine(text));
    // A server socket still waiting for its address has no descriptor yet.
    if (m_pServerSocket && !m_pServerSocket->IsClosed()) {
        m_pServerSocket->SetAutoDelete();
        OnSocketClose(m_pServerSocket.get(), 0);
    }
}

bool CProxyConnection::OnSocketReceive(CConnSocket* socket, int32_t error) {
    if (error != 0 || m_bRemoved)
        return false;
    if (m_pStartTls && socket == m_pServerSocket.get()) {
        if (!socket->IsTlsHandshaking())
            FeedStartTls(socket);
        return true;
    }
    if (!MayRead(socket)) {
        socket->PauseReading(true);
        return true;
    }
    if (ReceiveBlock(socket))
        ProcessBlock(socket);
    if (m_bRemoved)
        return true;
    // Too much waits for the other side: stop taking more from this one
    // until it has been written.
    CConnSocket* other = GetOtherSocket(socket);
    if (other && other->QueuedBytes() > kMaxQueued)
        socket->PauseReading(true);
    return true;
}

void CProxyConnection::OnSocketDrained(CConnSocket* socket) {
    // The client stays paused until the server is ready.
    if (m_bRemoved || !m_bServerReady)
        return;
    CConnSocket* other = GetOtherSocket(socket);
    if (other && other->IsReadingPaused() && MayRead(other))
        other->PauseReading(false);
}

bool CProxyConnection::ReceiveBlock(CConnSocket* socket) {
    if (socket == nullptr)
        return false;
    // While the other side is behind, a read takes only what keeps its queue
    // within kMaxQueued and a block: a client that stops reading holds the
    // server back at that bound.
    const CConnSocket* other = GetOtherSocket(socket);
    const size_t queued = other ? other->QueuedBytes() : 0;
    size_t size =
        queued >= kMaxQueued ? kBlockSize : std::min(kReadSize, kMaxQueued + kBlockSize - queued);
    // Through TLS the cipher is the cost, not the reads, and a larger read
    // only holds back what could already go on.
    if (socket->UsesTls() || (other && other->UsesTls()))
        size = std::min(size, kBlockSize);
    size = std::min(size, ReadLimit(socket));
    const long n = socket->Receive(ReceiveBuffer(), size);
    m_nBlockLength = static_cast<int32_t>(n);
    return n > 0;
}

char* CProxyConnection::ReceiveBuffer() {
    // Per thread: sessions run on their loop's thread, and tests run loops
    // on several.
    thread_local std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
    return buffer.get();
}

void CProxyConnection::SendBlock(CConnSocket* socket, std::string_view data) {
    if (socket == nullptr || m_bRemoved)
        return;
    socket->Send(data);
}

bool CProxyConnection::OnSocketClose(CConnSocket* socket, int32_t) {
    if (!m_bTimedOut)
        Unwatch();
    if (m_pServerSocket && socket != m_pServerSocket.get())
        m_pServerSocket->SetAutoDelete();
    // The closing side may have only half-closed: what is queued for it
    // still goes out before its socket closes.
    if (socket != nullptr && socket == m_pServerSocket.get()) {
        CConnSocket::Linger(std::move(m_pServerSocket));
    } else if (socket != nullptr && socket == m_pClientSocket.get()) {
        CConnSocket::Linger(std::move(m_pClientSocket));
    }
    return true;
}

CConnSocket* CProxyConnection::GetOtherSocket(const CConnSocket* socket) const {
    if (socket == nullptr)
        return nullptr;
    if (socket == m_pServerSocket.get())
        return m_pClientSocket.get();
    if (socket == m_pClientSocket.get())
        return m_pServerSocket.get();
    return nullptr;
}

void CProxyConnection::AppendToMessage(std::string_view data) {
    m_strMessageText.append(data);
    m_nMessageLength = static_cast<int32_t>(m_strMessageText.size());
}

std::optional<size_t> CProxyConnection::FindAfter(std::string_view marker, std::string_view block) {
    std::optional<size_t> at = FindWithin(marker, block, block.size());
    if (!at)
        return std::nullopt;
    return *at + marker.size();
}

void CProxyConnection::AttachForTest(int clientFd, int serverFd) {
    m_pClientSocket = std::make_unique<CConnSocket>(this);
    m_pClientSocket->Adopt(clientFd);
    m_pServerSocket = std::make_unique<CConnSocket>(this);
    m_pServerSocket->Adopt(serverFd);
    m_bServerReady = true;
}

void CProxyConnection::RemoveSelf() {
    if (m_bRemoved)
        return;
    m_bRemoved = true;
    // The session goes at the end of this round of the loop. Until then its
    // sockets report to nobody: one still readable is neither read nor
    // paused (an epoll change each, for nothing).
    if (m_pClientSocket)
        m_pClientSocket->SetOwner(nullptr);
    if (m_pServerSocket)
        m_pServerSocket->SetOwner(nullptr);
    Unwatch();
    m_owner.RemoveSession(this);
}

void CProxyConnection::Unwatch() {
    if (!m_bWatched)
        return;
    m_bWatched = false;
    if (CConnectWatch* watch = FindConnectWatch())
        watch->Unwatch(this);
}
