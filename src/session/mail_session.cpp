/*
 * Drives the byte handling of each mail session. ProcessData wraps each read in a round, and
 * FeedClient and FeedServer cut bytes into lines, dot-terminated texts, held input or skipped
 * data, passing whole lines to OnClientLine and OnServerLine. Output gathers in two batches that
 * Flush sends once per outermost round, with viewed text kept alive in m_roundKeep until then.
 * Each command pushes its expected reply onto m_pending, and ReplyDone pops it and releases the
 * proxy's own answers in turn.
 */
#include "session/mail_session.h"

#include <algorithm>

#include "config/options.h"
#include "config/protocol.h"
#include "net/server_list.h"
#include "session/header_budget.h"
#include "session/imap_session.h"

CMailSession::CMailSession(CSessionOwner& owner, CListenSocket* listenSocket, CServerEntry* entry)
    : CProxyConnection(owner, listenSocket, entry) {
    // The server speaks first, so its greeting is the first reply expected.
    m_pending.push_back(Reply::kGreeting);
    if (ServerEntry() != nullptr)
        m_signIn = MethodOf(*ServerEntry());
}

CMailSession::~CMailSession() {
    CHeaderBudget::ForThread().Forget(this);
}

bool CMailSession::ProcessBlock(CConnSocket* socket) {
    return ProcessData(socket, Block());
}

bool CMailSession::ProcessData(CConnSocket* socket, std::string_view data) {
    if (m_bRemoved)
        return false;
    if (Protocol() == PROTO_RELAY) {
        // Every block goes on as it came; once both sides are up and plain,
        // the kernel moves the rest from socket to socket without copies.
        CConnSocket* other = GetOtherSocket(socket);
        SendBlock(other, data);
        // Splicing waits until the server side is ready and the session is still live; until then
        // each block is copied through SendBlock.
        if (other != nullptr && IsServerReady() && !m_bRemoved)
            CConnSocket::SpliceTogether(*socket, *other);
        return false;
    }
    InRound([&] {
        if (IsClientSocket(socket))
            FeedClient(data);
        else
            FeedServer(data);
    });
    return m_bInMessage;
}

void CMailSession::InRound(const std::function<void()>& work) {
    // Only the outermost call flushes, so data fed in nested rounds, such as released client input
    // or an upstream greeting, leaves in the same send.
    const bool outer = !m_bInRound;
    m_bInRound = true;
    work();
    if (outer) {
        Flush();
        m_bInRound = false;
    }
}

// Output for a missing socket or a removed session is dropped rather than kept. m_roundKeep is
// cleared only after the sends, because batched views may point into it.
void CMailSession::Flush() {
    if (!m_toServer.Empty()) {
        if (CConnSocket* server = ServerSocket(); server != nullptr && !m_bRemoved)
            server->Send(m_toServer.Take());
        m_toServer.Clear();
    }
    if (!m_toClient.Empty()) {
        if (CConnSocket* client = ClientSocket(); client != nullptr && !m_bRemoved)
            client->Send(m_toClient.Take());
        m_toClient.Clear();
    }
    m_roundKeep.clear();
}

// A deque keeps references to its elements valid on push_back, so earlier views returned here stay
// good until Flush.
std::string_view CMailSession::Keep(std::string&& text) {
    m_roundKeep.push_back(std::move(text));
    return m_roundKeep.back();
}

// Returns the bytes used, which exceeds the line's length when the line comes from `partial`.
// Example: "AB" gives no line and leaves "AB" in partial; then "C\r\nD" gives the kept line
// "ABC\r\n" and uses 3 bytes, leaving "D" for the next call.
size_t CMailSession::TakeLine(std::string_view data, std::string& partial, bool& longLine,
                              std::string_view& line) {
    const size_t lf = data.find('\n');
    const size_t taken = lf == std::string_view::npos ? data.size() : lf + 1;
    if (longLine) {
        // The rest of a line too long to take apart goes on as it is.
        line = data.substr(0, taken);
        if (lf != std::string_view::npos)
            longLine = false;
        return taken;
    }
    if (lf == std::string_view::npos) {
        partial.append(data);
        // A line that passes kMaxLine without an LF goes out in pieces: the partial text now, then
        // each later chunk as it comes, until an LF clears longLine.
        if (partial.size() > kMaxLine) {
            line = Keep(std::move(partial));
            partial.clear();
            longLine = true;
            return taken;
        }
        line = {};
        return taken;
    }
    if (partial.empty()) {
        line = data.substr(0, taken);
    } else {
        partial.append(data.substr(0, taken));
        line = Keep(std::move(partial));
        partial.clear();
    }
    return taken;
}

void CMailSession::FeedClient(std::string_view data) {
    while (!data.empty() && !m_bRemoved) {
        switch (m_clientPhase) {
            case ClientPhase::kAwaitReply:
                // Nothing the client says now may pass before the server has
                // answered: the answer decides what these bytes are.
                m_strClientHeld.append(data);
                // The rest of this read is held and reading is paused; ReleaseClient feeds it back
                // once the phase changes.
                if (ClientSocket() != nullptr)
                    ClientSocket()->PauseReading(true);
                return;
            case ClientPhase::kMessage: {
                data.remove_prefix(FeedText(data, m_toServer));
                break;
            }
            case ClientPhase::kSkip: {
                // Example: with 10 bytes to skip, a 4-byte read drops all 4 and leaves 6. Commands
                // resume once the count reaches zero.
                const size_t skipped =
                    static_cast<size_t>(std::min<uint64_t>(m_nSkip, data.size()));
                m_nSkip -= skipped;
                data.remove_prefix(skipped);
                if (m_nSkip == 0)
                    m_clientPhase = ClientPhase::kCommands;
                break;
            }
            case ClientPhase::kCommands:
            case ClientPhase::kSaslLine:
            case ClientPhase::kLocalSasl: {
                std::string_view line;
                // Taken before TakeLine, so the chunk whose LF ends an overlong line is still
                // relayed as that line's tail.
                const bool wasLong = m_bClientLongLine;
                data.remove_prefix(TakeLine(data, m_strClientLine, m_bClientLongLine, line));
                if (line.empty())
                    break;
                if (m_clientPhase == ClientPhase::kLocalSasl) {
                    OnLocalSaslLine(line);
                    break;
                }
                if (wasLong || m_clientPhase == ClientPhase::kSaslLine) {
                    // SASL data and the tail of an overlong line are no commands.
                    m_toServer.AddView(line);
                    if (m_clientPhase == ClientPhase::kSaslLine && !m_bClientLongLine)
                        m_clientPhase = ClientPhase::kAwaitReply;
                    break;
                }
                OnClientLine(line);
                break;
            }
        }
    }
}

void CMailSession::FeedServer(std::string_view data) {
    while (!data.empty() && !m_bRemoved) {
        if (m_text != Text::kNone && IsMessageSource(ServerSocket())) {
            // Server text (POP3): a message or a multi-line reply.
            data.remove_prefix(FeedText(data, m_toClient));
            continue;
        }
        std::string_view line;
        const bool wasLong = m_bServerLongLine;
        data.remove_prefix(TakeLine(data, m_strServerLine, m_bServerLongLine, line));
        if (line.empty())
            continue;
        if (wasLong) {
            m_toClient.AddView(line);
            continue;
        }
        OnServerLine(line);
    }
}

void CMailSession::SendCommand(std::string_view line, Reply reply) {
    m_toServer.AddCopy(line);
    m_pending.push_back(reply);
}

void CMailSession::AnswerLocally(std::string_view text) {
    // With no reply due, the answer goes out now. Otherwise it is queued as kLocal so that it
    // follows the replies still owed.
    if (m_pending.empty()) {
        m_toClient.AddCopy(text);
        return;
    }
    m_pending.push_back(Reply::kLocal);
    m_localReplies.emplace_back(text);
}

std::optional<CMailSession::Reply> CMailSession::Expected() const {
    if (m_pending.empty())
        return std::nullopt;
    return m_pending.front();
}

void CMailSession::ReplyDone() {
    if (!m_pending.empty())
        m_pending.pop_front();
    // Example: with pending kSingle, kLocal, kSingle, this pops the first, sends the local answer
    // and leaves one kSingle.
    while (!m_pending.empty() && m_pending.front() == Reply::kLocal) {
        m_toClient.AddCopy(m_localReplies.front());
        m_localReplies.pop_front();
        m_pending.pop_front();
    }
}

void CMailSession::SetClientPhase(ClientPhase phase) {
    const bool wasHeld = m_clientPhase == ClientPhase::kAwaitReply;
    m_clientPhase = phase;
    if (wasHeld && phase != ClientPhase::kAwaitReply)
        ReleaseClient();
}

void CMailSession::SkipClientBytes(uint64_t count) {
    m_nSkip = count;
    if (count > 0)
        m_clientPhase = ClientPhase::kSkip;
}

void CMailSession::ReleaseClient() {
    if (!m_strClientHeld.empty()) {
        // Kept until the flush: what is sent of it is sent from there.
        std::string_view held = Keep(std::move(m_strClientHeld));
        m_strClientHeld.clear();
        FeedClient(held);
    }
    // Reading resumes only if the feed did not return to waiting and the server is ready.
    if (m_clientPhase != ClientPhase::kAwaitReply && ClientSocket() != nullptr && !m_bRemoved &&
        IsServerReady())
        ClientSocket()->PauseReading(false);
}

bool CMailSession::MayRead(CConnSocket* socket) {
    if (socket == ClientSocket() && m_clientPhase == ClientPhase::kAwaitReply)
        return false;
    // The target socket, and sessions that are not collecting, are never held back by the budget.
    if (socket == GetMessageTarget() || !CollectsForMessage())
        return true;
    if (CHeaderBudget::ForThread().Allowance(this) > 0)
        return true;
    // Beyond the bound on header text held by all sessions: wait for room.
    if (!m_bBudgetWait) {
        // The flag keeps this to one waiter, and the weak token lets the callback see that the
        // session is gone. When called, the callback resumes the source, the socket other than the
        // target.
        m_bBudgetWait = true;
        std::weak_ptr<char> alive = AliveToken();
        CHeaderBudget::ForThread().WaitFor(this, [this, alive] {
            if (alive.expired())
                return;
            m_bBudgetWait = false;
            if (CConnSocket* source = GetOtherSocket(GetMessageTarget()); source && !m_bRemoved)
                source->PauseReading(false);
        });
    }
    return false;
}

size_t CMailSession::ReadLimit(CConnSocket* socket) {
    if (socket == GetMessageTarget() || !CollectsForMessage())
        return static_cast<size_t>(-1);
    // At least 1, so a read of the source is never limited to zero bytes.
    return std::max<size_t>(CHeaderBudget::ForThread().Allowance(this), 1);
}

bool CMailSession::CollectsForMessage() const {
    // Collecting now, or the source's next bytes may start a message.
    if (m_text == Text::kMessage || m_text == Text::kPreview)
        return !m_bPassThrough;
    // A RETR or TOP reply still due means the next server bytes may start a message.
    if (Protocol() == PROTO_POP3)
        return std::find(m_pending.begin(), m_pending.end(), Reply::kMessage) != m_pending.end() ||
               std::find(m_pending.begin(), m_pending.end(), Reply::kPreview) != m_pending.end();
    return false;
}

std::string CMailSession::ErrorReplyLine(std::string_view text) const {
    return CProxyConnection::ErrorReplyLine(text);
}

void CMailSession::OnUpstreamGreeting(std::string_view text) {
    // The greeting kept through the proxy's own STARTTLS exchange comes as
    // if the server had just sent it.
    ProcessData(ServerSocket(), text);
}

void CMailSession::CountMessage() {
    CStatistics delta;
    if (Protocol() == PROTO_SMTP) {
        delta.m_nBytesOut = m_nSourceBytes;
        delta.m_nMessagesOut = 1;
    } else {
        delta.m_nBytesIn = m_nSourceBytes;
        delta.m_nMessagesIn = 1;
        // Example: 5000 bytes from the server and 4200 sent to the client give 800 cut. The
        // counters then reset for the next message.
        delta.m_nCutData = m_nSourceBytes - m_nTargetBytes;
    }
    delta.m_nFilteredData = m_nFilteredBytes;
    GetOptions().AddStatistics(delta);
    m_nSourceBytes = 0;
    m_nTargetBytes = 0;
    m_nFilteredBytes = 0;
}

// Flushes only outside a round, because a round flushes at its own end.
bool CMailSession::OnSocketClose(CConnSocket* socket, int32_t error) {
    // What this round made still goes out before the session ends.
    if (!m_bInRound)
        Flush();
    CProxyConnection::OnSocketClose(socket, error);
    RemoveSelf();
    return true;
}

void CMailSession::FilterCommand(std::string&, size_t) {}
bool CMailSession::IsClientSocket(const CConnSocket*) const {
    return false;
}
bool CMailSession::IsMessageSource(const CConnSocket*) const {
    return false;
}
CConnSocket* CMailSession::GetMessageTarget() const {
    return ServerSocket();
}

// ---- plain relay

bool CRelaySession::IsClientSocket(const CConnSocket* socket) const {
    return socket != nullptr && socket == ClientSocket();
}
bool CRelaySession::IsMessageSource(const CConnSocket* socket) const {
    return socket != nullptr && socket == ServerSocket();
}
CConnSocket* CRelaySession::GetMessageTarget() const {
    return ClientSocket();
}

std::unique_ptr<CProxyConnection> CreateSession(CSessionOwner& owner, CListenSocket& listenSocket,
                                                CServerEntry& entry) {
    switch (entry.m_nProtocol) {
        case PROTO_SMTP:
            return std::make_unique<CSmtpSession>(owner, &listenSocket, &entry);
        case PROTO_POP3:
            return std::make_unique<CPop3Session>(owner, &listenSocket, &entry);
        case PROTO_RELAY:
            return std::make_unique<CRelaySession>(owner, &listenSocket, &entry);
        case PROTO_IMAP:
            return std::make_unique<CImapSession>(owner, &listenSocket, &entry);
        default:
            return nullptr;
    }
}
