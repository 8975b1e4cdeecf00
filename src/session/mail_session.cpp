#include "session/mail_session.h"

#include <algorithm>

#include "config/options.h"
#include "config/protocol.h"
#include "filter/filter_list.h"
#include "message/mail_message.h"
#include "net/server_list.h"
#include "session/capability_filter.h"
#include "session/header_budget.h"
#include "util/text.h"

namespace {
// Headers that filters add or lengthen, so that the rebuilt text rarely has
// to move.
constexpr size_t kRebuildRoom = 1024;
// A collected message's room kept between messages.
constexpr size_t kKeptMessageCapacity = 64 * 1024;

// The message being filtered, kept from one message to the next for the
// room its header fields have grown.
CMailMessage& ReusedMessage() {
    static CMailMessage message;
    message.Clear();
    return message;
}

bool FiltersNeedHeadersOnly() {
    CFilterList* filters = GetFilterList();
    return filters == nullptr || filters->HeadersOnly();
}

// Just past the blank line that ends the header block, looking from `from`
// on; a bare LF ends a line here as it does for mail programs.
std::optional<size_t> FindHeaderEnd(std::string_view text, size_t from) {
    if (from == 0) {
        if (text.starts_with("\r\n"))
            return 2;
        if (text.starts_with("\n"))
            return 1;
    }
    for (size_t lf = text.find('\n', from); lf != std::string_view::npos;
         lf = text.find('\n', lf + 1)) {
        if (lf + 1 < text.size() && text[lf + 1] == '\n')
            return lf + 2;
        if (lf + 2 < text.size() && text[lf + 1] == '\r' && text[lf + 2] == '\n')
            return lf + 3;
    }
    return std::nullopt;
}

// The Message-ID of a header block, for the log; empty when it has none.
std::string FindMessageId(std::string_view text) {
    static constexpr std::string_view kName = "message-id:";
    for (size_t at = 0; at < text.size();) {
        const size_t lf = text.find('\n', at);
        const std::string_view line =
            text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
        if (IsCommandWord(line.substr(0, kName.size()), kName, CaseRule::kIgnoreCase)) {
            std::string_view id = line.substr(kName.size());
            while (!id.empty() && (id.front() == ' ' || id.front() == '\t'))
                id.remove_prefix(1);
            while (!id.empty() && (id.back() == '\r' || id.back() == ' '))
                id.remove_suffix(1);
            return std::string(id.substr(0, 200));
        }
        if (lf == std::string_view::npos)
            break;
        at = lf + 1;
    }
    return {};
}
}  // namespace

CMailSession::CMailSession(CSessionOwner& owner, CListenSocket* listenSocket, CServerEntry* entry)
    : CProxyConnection(owner, listenSocket, entry) {
    m_pending.push_back(Reply::kGreeting);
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
        if (other != nullptr && IsServerReady() && !m_bRemoved)
            CConnSocket::SpliceTogether(*socket, *other);
        return false;
    }
    const bool outer = !m_bInRound;
    m_bInRound = true;
    if (IsClientSocket(socket))
        FeedClient(data);
    else
        FeedServer(data);
    if (outer) {
        Flush();
        m_bInRound = false;
    }
    return m_bInMessage;
}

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

std::string_view CMailSession::Keep(std::string&& text) {
    m_roundKeep.push_back(std::move(text));
    return m_roundKeep.back();
}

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
                if (ClientSocket() != nullptr)
                    ClientSocket()->PauseReading(true);
                return;
            case ClientPhase::kMessage: {
                data.remove_prefix(FeedText(data, m_toServer));
                break;
            }
            case ClientPhase::kSkip: {
                const size_t skipped = static_cast<size_t>(std::min<uint64_t>(m_nSkip, data.size()));
                m_nSkip -= skipped;
                data.remove_prefix(skipped);
                if (m_nSkip == 0)
                    m_clientPhase = ClientPhase::kCommands;
                break;
            }
            case ClientPhase::kCommands:
            case ClientPhase::kSaslLine: {
                std::string_view line;
                const bool wasLong = m_bClientLongLine;
                data.remove_prefix(TakeLine(data, m_strClientLine, m_bClientLongLine, line));
                if (line.empty())
                    break;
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
    if (m_clientPhase != ClientPhase::kAwaitReply && ClientSocket() != nullptr && !m_bRemoved &&
        IsServerReady())
        ClientSocket()->PauseReading(false);
}

bool CMailSession::MayRead(CConnSocket* socket) {
    if (socket == ClientSocket() && m_clientPhase == ClientPhase::kAwaitReply)
        return false;
    if (socket == GetMessageTarget() || !CollectsForMessage())
        return true;
    if (CHeaderBudget::ForThread().Allowance(this) > 0)
        return true;
    // Beyond the bound on header text held by all sessions: wait for room.
    if (!m_bBudgetWait) {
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
    return std::max<size_t>(CHeaderBudget::ForThread().Allowance(this), 1);
}

bool CMailSession::CollectsForMessage() const {
    // Collecting now, or the source's next bytes may start a message.
    if (m_text == Text::kMessage || m_text == Text::kPreview)
        return !m_bPassThrough;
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

// ---- dot-terminated text from the message source

void CMailSession::BeginText(Text kind, std::string_view head) {
    m_text = kind;
    m_scanner.Begin();
    m_bPassThrough = false;
    m_nHeaderScan = 0;
    if (kind == Text::kMessage || kind == Text::kPreview) {
        m_bInMessage = true;
    } else if (kind == Text::kCapabilities) {
        m_strHeldReply.assign(head);
    }
}

size_t CMailSession::FeedText(std::string_view data, COutputBatch& out) {
    const size_t size = data.size();
    size_t held = 0;
    if (m_scanner.HasHeld()) {
        // Bytes that may have begun the terminator go before this read's.
        std::string joined = m_scanner.TakeHeld();
        held = joined.size();
        joined.append(data);
        data = Keep(std::move(joined));
    }
    // Bytes of `data` (held bytes first) gone through so far.
    size_t done = 0;
    while (done < data.size()) {
        const std::string_view rest = data.substr(done);
        const CDotScanner::Step step = m_scanner.Next(rest);
        Deliver(rest.substr(0, step.length), out);
        if (step.event == CDotScanner::Event::kHold)
            break;
        if (step.event == CDotScanner::Event::kEnd) {
            // The bytes after the terminator belong to what follows it.
            const size_t consumed = done + step.length + step.terminator - held;
            if (m_text == Text::kMessage)
                m_nSourceBytes += static_cast<int64_t>(consumed);
            FinishText(rest.substr(step.length, step.terminator), out);
            return consumed;
        }
        if (step.event == CDotScanner::Event::kStuff) {
            // A lone dot a lenient peer could end the text at: doubled.
            m_roundKeep.emplace_back(".");
            Deliver(m_roundKeep.back(), out);
        }
        done += step.length;
    }
    const size_t consumed = size;
    if (m_text == Text::kMessage)
        m_nSourceBytes += static_cast<int64_t>(consumed);
    return consumed;
}

void CMailSession::Deliver(std::string_view piece, COutputBatch& out) {
    if (piece.empty())
        return;
    switch (m_text) {
        case Text::kNone:
            break;
        case Text::kRelay:
            out.AddView(piece);
            break;
        case Text::kCapabilities:
            m_strHeldReply.append(piece);
            if (m_strHeldReply.size() > kMaxHeldReply) {
                // No capability list is this long: it goes on as it is.
                out.AddView(Keep(std::move(m_strHeldReply)));
                m_strHeldReply.clear();
                m_text = Text::kRelay;
            }
            break;
        case Text::kMessage:
        case Text::kPreview:
            if (m_bPassThrough) {
                out.AddView(piece);
                m_nTargetBytes += static_cast<int64_t>(piece.size());
            } else {
                Collect(piece, out);
            }
            break;
    }
}

void CMailSession::Collect(std::string_view piece, COutputBatch& out) {
    const bool headersOnly = FiltersNeedHeadersOnly();
    if (headersOnly) {
        std::optional<size_t> end;
        if (m_strMessageText.empty()) {
            // A header block that came in one read is filtered where it lies.
            end = FindHeaderEnd(piece, 0);
            if (end) {
                FilterInto(piece.substr(0, *end), false, out);
                m_bPassThrough = true;
                const std::string_view body = piece.substr(*end);
                out.AddView(body);
                m_nTargetBytes += static_cast<int64_t>(body.size());
                return;
            }
        }
        const size_t scanFrom = m_nHeaderScan;
        AppendToMessage(piece);
        end = FindHeaderEnd(m_strMessageText, scanFrom);
        m_nHeaderScan = m_strMessageText.size() > 2 ? m_strMessageText.size() - 2 : 0;
        if (end) {
            std::string_view text = Keep(std::move(m_strMessageText));
            SetCollected({});
            FilterInto(text.substr(0, *end), false, out);
            m_bPassThrough = true;
            out.AddView(text.substr(*end));
            m_nTargetBytes += static_cast<int64_t>(text.size() - *end);
            return;
        }
    } else {
        AppendToMessage(piece);
    }
    CHeaderBudget::ForThread().SetHeld(this, m_strMessageText.size());
    if (m_strMessageText.size() > kMaxMessageText)
        GiveUpFiltering(out);
}

void CMailSession::SetCollected(std::string&& text) {
    m_strMessageText = std::move(text);
    m_nMessageLength = static_cast<int32_t>(m_strMessageText.size());
    m_nHeaderScan = 0;
    CHeaderBudget::ForThread().SetHeld(this, m_strMessageText.size());
}

void CMailSession::GiveUpFiltering(COutputBatch& out) {
    // Too long to filter: the text goes on as it came, and the user hears of
    // it, so no message passes unfiltered without a word.
    const std::string id = FindMessageId(m_strMessageText);
    const std::string text = "A message passed unfiltered: its " +
                             std::string(FiltersNeedHeadersOnly() ? "header block" : "text") +
                             " is over " + std::to_string(kMaxMessageText / (1024 * 1024)) +
                             " MB (Message-ID " + (id.empty() ? "none" : id) + ")";
    m_owner.OnUnfilteredMessage(*this, text);
    CStatistics delta;
    delta.m_nUnfilteredMessages = 1;
    GetOptions().AddStatistics(delta);
    const std::string_view kept = Keep(std::move(m_strMessageText));
    SetCollected({});
    out.AddView(kept);
    m_nTargetBytes += static_cast<int64_t>(kept.size());
    m_bPassThrough = true;
}

void CMailSession::FinishText(std::string_view terminator, COutputBatch& out) {
    const Text kind = m_text;
    switch (kind) {
        case Text::kNone:
            break;
        case Text::kRelay:
            out.AddView(terminator);
            break;
        case Text::kCapabilities: {
            m_strHeldReply.append(terminator);
            out.AddCopy(FilterPop3Capabilities(m_strHeldReply));
            m_strHeldReply.clear();
            m_strHeldReply.shrink_to_fit();
            break;
        }
        case Text::kMessage:
        case Text::kPreview:
            if (!m_bPassThrough) {
                // The whole message came before its header end (or the
                // filters want all of it).
                std::string_view text = Keep(std::move(m_strMessageText));
                SetCollected({});
                FilterInto(text, !FiltersNeedHeadersOnly(), out);
            }
            out.AddView(terminator);
            m_nTargetBytes += static_cast<int64_t>(terminator.size());
            break;
    }
    m_text = Text::kNone;
    m_bPassThrough = false;
    if (m_strMessageText.capacity() > kKeptMessageCapacity) {
        m_strMessageText.clear();
        m_strMessageText.shrink_to_fit();
    }
    OnTextEnd(kind);
}

void CMailSession::OnTextEnd(Text kind) {
    if (kind == Text::kMessage) {
        m_bInMessage = false;
        CountMessage();
    } else if (kind == Text::kPreview) {
        m_bInMessage = false;
        m_nSourceBytes = m_nTargetBytes = m_nFilteredBytes = 0;
    }
    ReplyDone();
}

void CMailSession::FilterInto(std::string_view text, bool whole, COutputBatch& out) {
    m_nFilteredBytes += static_cast<int64_t>(text.size());
    CFilterList* filters = m_owner.IsFiltering() ? GetFilterList() : nullptr;
    CMailMessage& message = ReusedMessage();
    std::string& owned = out.Owned();
    const size_t from = owned.size();
    if (!whole) {
        // Only the header block is taken apart; what follows it goes on as
        // it lies.
        const size_t bodyAt = message.ParseHeaders(text);
        owned.reserve(from + bodyAt + kRebuildRoom);
        if (filters != nullptr)
            filters->ApplyToMessage(message, Protocol());
        message.AppendHeaderBlock(owned);
        out.AddOwned(from);
        const std::string_view rest = text.substr(bodyAt);
        out.AddView(rest);
        m_nTargetBytes += static_cast<int64_t>(rest.size());
    } else {
        message.Parse(text);
        if (filters != nullptr)
            filters->ApplyToMessage(message, Protocol());
        owned.append(message.ToString());
        out.AddOwned(from);
    }
    m_nTargetBytes += static_cast<int64_t>(owned.size() - from);
}

void CMailSession::CountMessage() {
    CStatistics delta;
    if (Protocol() == PROTO_SMTP) {
        delta.m_nBytesOut = m_nSourceBytes;
        delta.m_nMessagesOut = 1;
    } else {
        delta.m_nBytesIn = m_nSourceBytes;
        delta.m_nMessagesIn = 1;
        delta.m_nCutData = m_nSourceBytes - m_nTargetBytes;
    }
    delta.m_nFilteredData = m_nFilteredBytes;
    GetOptions().AddStatistics(delta);
    m_nSourceBytes = 0;
    m_nTargetBytes = 0;
    m_nFilteredBytes = 0;
}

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
        default:
            return nullptr;
    }
}
