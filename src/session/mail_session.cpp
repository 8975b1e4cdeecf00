#include "session/mail_session.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "config/options.h"
#include "filter/filter.h"
#include "filter/filter_list.h"
#include "message/mail_message.h"
#include "net/server_list.h"
#include "session/capability_filter.h"
#include "util/text.h"

namespace {
constexpr std::string_view kEndMarker = "\r\n.\r\n";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// The longest marker the sessions look for, less one: what a marker split
// over two reads can have in the earlier one.
constexpr size_t kTailSize = kEndMarker.size() - 1;
// Headers that filters add or lengthen, so that the rebuilt text rarely
// has to move.
constexpr size_t kRebuildRoom = 1024;
// A command buffer grown past this by an unusually long block is given back.
constexpr size_t kKeptCommandCapacity = 4096;
// The same for the rebuilt text of a message.
constexpr size_t kKeptRebuildCapacity = 256 * 1024;

// The rebuilt text of the message being sent. All sessions run on one thread
// and the socket keeps its own copy of what it cannot send at once, so one
// buffer serves every message without an allocation each.
std::string& RebuildBuffer() {
    static std::string buffer;
    return buffer;
}

// The pieces of one message write, in order; a piece that goes on where the
// one before it ends joins it.
class MessagePieces {
  public:
    void Add(std::string_view piece) {
        if (piece.empty())
            return;
        if (m_nCount > 0 &&
            m_pieces[m_nCount - 1].data() + m_pieces[m_nCount - 1].size() == piece.data()) {
            std::string_view& last = m_pieces[m_nCount - 1];
            last = std::string_view(last.data(), last.size() + piece.size());
            return;
        }
        m_pieces[m_nCount++] = piece;
    }
    std::span<const std::string_view> All() const { return {m_pieces.data(), m_nCount}; }

  private:
    std::array<std::string_view, 4> m_pieces;
    size_t m_nCount = 0;
};

// The message being filtered, kept from one message to the next for the
// room its header fields have grown, as the rebuild buffer is.
CMailMessage& ReusedMessage() {
    static CMailMessage message;
    message.Clear();
    return message;
}

bool FiltersNeedHeadersOnly() {
    CFilterList* filters = GetFilterList();
    return filters == nullptr || filters->HeadersOnly();
}
}  // namespace

CMailSession::CMailSession(CSessionOwner& owner, CListenSocket* listenSocket, CServerEntry* entry)
    : CProxyConnection(owner, listenSocket, entry) {}

bool CMailSession::ProcessBlock(CConnSocket* socket) {
    return ProcessData(socket, Block());
}

bool CMailSession::AnswerTlsRequest(std::string_view block) {
    // Only a block that is this one command alone; a pipelined one goes on
    // and the server answers it (its capabilities were not offered anyway).
    const size_t lf = block.find('\n');
    if (lf == std::string_view::npos || lf + 1 != block.size())
        return false;
    if (Protocol() == 1 && IsCommandWord(block, "STLS", CaseRule::kIgnoreCase)) {
        SendBlock(ClientSocket(), "-ERR TLS is not available here\r\n");
        return true;
    }
    if (Protocol() == 0 && IsCommandWord(block, "STARTTLS", CaseRule::kIgnoreCase)) {
        SendBlock(ClientSocket(), "454 4.7.0 TLS not available\r\n");
        return true;
    }
    return false;
}

std::optional<std::string> CMailSession::HoldCapabilityReply(std::string_view block) {
    m_strHeldReply.append(block);
    const std::optional<size_t> length =
        Protocol() == 1 ? Pop3ReplyLength(m_strHeldReply, true) : SmtpReplyLength(m_strHeldReply);
    std::string text;
    if (length) {
        const std::string_view reply = std::string_view(m_strHeldReply).substr(0, *length);
        text = Protocol() == 1 ? FilterPop3Capabilities(reply) : FilterSmtpExtensions(reply);
        text.append(m_strHeldReply, *length);
    } else if (m_strHeldReply.size() > kMaxHeldReply) {
        // No capability list is this long: pass it on as it is.
        text = std::move(m_strHeldReply);
    } else {
        return std::nullopt;
    }
    m_bHoldCapabilities = false;
    m_strHeldReply.clear();
    m_strHeldReply.shrink_to_fit();
    return text;
}

bool CMailSession::ProcessData(CConnSocket* socket, std::string_view block) {
    if (m_bRemoved)
        return false;
    const bool fromClient = IsClientSocket(socket);
    const bool fromSource = IsMessageSource(socket);
    CConnSocket* other = GetOtherSocket(socket);
    // A plain relay never enters a message: every block goes on as it came.
    // Once both sides are up and plain, the kernel moves the rest from
    // socket to socket without copies.
    if (Protocol() == 3) {
        SendBlock(other, block);
        if (other != nullptr && IsServerReady() && !m_bRemoved)
            CConnSocket::SpliceTogether(*socket, *other);
        return false;
    }
    if (m_bHoldCapabilities && !fromClient && !m_bInMessage) {
        std::optional<std::string> reply = HoldCapabilityReply(block);
        if (!reply)
            return false;
        return ProcessData(socket, *reply);
    }
    const bool refused = !fromClient && RefusesTransfer(block);

    // Passing through: relay until the end marker.
    if (m_bPassThrough) {
        const std::optional<size_t> end = FindEndAcrossBlocks(block, fromSource);
        SendBlock(other, block);
        if (fromSource)
            RememberTail(block);
        if (end) {
            m_bInMessage = false;
            m_bPassThrough = false;
            CountMessage();
        }
        return false;
    }

    // Command mode, client block: the start marker is looked for before the
    // command is rewritten.
    if (!m_bInMessage && fromClient) {
        if (AnswerTlsRequest(block))
            return false;
        if (IsCommandWord(block, Protocol() == 1 ? "CAPA" : "EHLO", CaseRule::kIgnoreCase))
            m_bHoldCapabilities = true;
        const std::optional<size_t> start = IsMessageStart(block);
        NoteCommandBlock(block, start);
        if (start) {
            m_bInMessage = true;
            BeginMessage();
        }
        // The same buffer for every command: no allocation per block.
        m_strCommand.assign(block);
        FilterCommand(m_strCommand, kBlockSize);
        SendBlock(other, m_strCommand);
        if (m_strCommand.capacity() > kKeptCommandCapacity) {
            m_strCommand.clear();
            m_strCommand.shrink_to_fit();
        }
        return false;
    }

    if (!fromSource) {
        // A server that refuses the transfer (an SMTP error where 354 was
        // due) gets no message: the client's next block is a command again.
        if (m_bInMessage && refused && m_nMessageLength == 0)
            m_bInMessage = false;
        SendBlock(other, block);
        return false;
    }
    if (!fromClient && IsErrorReply(block))
        m_bInMessage = false;
    const std::optional<size_t> end = FindEndAcrossBlocks(block, true);
    if (!m_bInMessage) {
        SendBlock(other, block);
        return false;
    }

    if (!end) {
        if (FiltersNeedHeadersOnly()) {
            if (std::optional<size_t> headerEnd = FindHeaderEnd(block)) {
                // The filtered header block and the start of the body go out
                // in one write; the rest of the body streams as it comes.
                RememberTail(block);
                m_bPassThrough = true;
                FilterAndSend(CollectedWith(block.substr(0, *headerEnd)), std::nullopt,
                              block.substr(*headerEnd));
                return true;
            }
        }
        AppendToMessage(block);
        RememberTail(block);
        const size_t bound = FiltersNeedHeadersOnly() ? kMaxHeaderText : kMaxMessageText;
        if (m_strMessageText.size() > bound)
            GiveUpFiltering();
        return true;
    }

    const size_t collectedBefore = m_strMessageText.size();
    FilterAndSend(CollectedWith(block), collectedBefore + *end);
    m_bInMessage = false;
    CountMessage();
    return true;
}

std::string_view CMailSession::CollectedWith(std::string_view block) {
    // A message that came in one read is filtered where it lies.
    if (m_strMessageText.empty())
        return block;
    AppendToMessage(block);
    return m_strMessageText;
}

void CMailSession::BeginMessage() {
    // The line end of the SMTP "DATA" command is the first line end of the
    // terminator of an empty message.
    m_strTail = Protocol() == 0 ? "\r\n" : "";
}

void CMailSession::RememberTail(std::string_view block) {
    if (block.size() >= kTailSize) {
        m_strTail.assign(block.substr(block.size() - kTailSize));
        return;
    }
    m_strTail.append(block);
    if (m_strTail.size() > kTailSize)
        m_strTail.erase(0, m_strTail.size() - kTailSize);
}

std::optional<size_t> CMailSession::FindEndAcrossBlocks(std::string_view block,
                                                        bool fromSource) const {
    if (fromSource && !m_strTail.empty()) {
        // The tail and the block's first bytes: a marker completed here.
        std::array<char, 2 * kTailSize> seam;
        const size_t kept = std::min(m_strTail.size(), kTailSize);
        const size_t taken = std::min(block.size(), kTailSize);
        std::memcpy(seam.data(), m_strTail.data() + m_strTail.size() - kept, kept);
        std::memcpy(seam.data() + kept, block.data(), taken);
        std::optional<size_t> at = FindMessageEnd(std::string_view(seam.data(), kept + taken));
        if (at && *at > kept)
            return *at - kept;
    }
    return FindMessageEnd(block);
}

std::optional<size_t> CMailSession::FindHeaderEnd(std::string_view block) const {
    // A blank line split over two reads ends the headers as well, so the body
    // of such a message still streams instead of being collected.
    const size_t keep = std::min(m_strMessageText.size(), kHeaderEnd.size() - 1);
    if (keep > 0) {
        std::string seam = m_strMessageText.substr(m_strMessageText.size() - keep);
        seam.append(block.substr(0, std::min(block.size(), kHeaderEnd.size() - 1)));
        std::optional<size_t> at = FindAfter(kHeaderEnd, seam);
        if (at && *at > keep)
            return *at - keep;
    }
    return FindAfter(kHeaderEnd, block);
}

void CMailSession::GiveUpFiltering() {
    // Too long to be a header block: the text goes on as it came.
    SendMessageText(m_strMessageText);
    m_strMessageText.clear();
    m_strMessageText.shrink_to_fit();
    m_nMessageLength = 0;
    m_bPassThrough = true;
}

void CMailSession::FilterAndSend(std::string_view text, std::optional<size_t> endOffset,
                                 std::string_view rest) {
    m_nFilteredBytes += static_cast<int64_t>(text.size());
    std::string_view terminator;
    if (endOffset && *endOffset >= kEndMarker.size() - 2 && *endOffset <= text.size()) {
        // The terminating line (and anything after it) is never parsed: as a
        // header line it would come back as ".: " and the peer would wait
        // for the end of the message forever.
        const size_t dot = *endOffset - (kEndMarker.size() - 2);
        terminator = text.substr(dot);
        text = text.substr(0, dot);
    }
    const bool filtering = m_owner.IsFiltering();
    CFilterList* filters = filtering ? GetFilterList() : nullptr;
    // What goes out: the rebuilt text, then the text that is passed on as it
    // lies (body, terminator, rest), sent from where it is without a copy.
    std::string& output = RebuildBuffer();
    output.clear();
    MessagePieces pieces;
    CMailMessage& message = ReusedMessage();
    if (filters == nullptr || filters->HeadersOnly()) {
        // Only the header block is taken apart; the body goes on as it lies.
        const size_t bodyAt = message.ParseHeaders(text);
        const std::string_view head = text.substr(0, bodyAt);
        if (head.find('\0') != std::string_view::npos) {
            // The parser stops at a zero byte: such a header block goes on
            // unchanged rather than cut short.
            pieces.Add(text);
        } else {
            output.reserve(head.size() + kRebuildRoom);
            if (filters != nullptr)
                filters->ApplyToMessage(message, Protocol());
            message.AppendHeaderBlock(output);
            pieces.Add(output);
            pieces.Add(text.substr(bodyAt));
        }
    } else if (text.find('\0') != std::string_view::npos) {
        pieces.Add(text);
    } else {
        message.Parse(text);
        filters->ApplyToMessage(message, Protocol());
        output = message.ToString();
        pieces.Add(output);
    }
    pieces.Add(terminator);
    pieces.Add(rest);
    m_nMessageLength = 0;
    SendMessageText(pieces.All());
    // The collected text may be what was just sent: emptied only now.
    m_strMessageText.clear();
    if (m_strMessageText.capacity() > kBlockSize)
        m_strMessageText.shrink_to_fit();
    output.clear();
    if (output.capacity() > kKeptRebuildCapacity)
        output.shrink_to_fit();
}

void CMailSession::SendMessageText(std::string_view text) {
    SendMessageText(std::span<const std::string_view>(&text, 1));
}

void CMailSession::SendMessageText(std::span<const std::string_view> pieces) {
    CConnSocket* target = GetMessageTarget();
    if (target == nullptr || IsRemoved())
        return;
    target->Send(pieces);
    size_t bytes = 0;
    for (std::string_view piece : pieces)
        bytes += piece.size();
    CountSent(target, bytes);
}

void CMailSession::CountMessage() {
    CStatistics delta;
    if (Protocol() == 0) {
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

void CMailSession::SendBlock(CConnSocket* socket, std::string_view data) {
    CProxyConnection::SendBlock(socket, data);
    CountSent(socket, data.size());
}

void CMailSession::CountSent(CConnSocket* socket, size_t bytes) {
    if (socket != nullptr && !IsMessageSource(socket) && m_bInMessage)
        m_nTargetBytes += static_cast<int64_t>(bytes);
}

bool CMailSession::ReceiveBlock(CConnSocket* socket) {
    const bool ok = CProxyConnection::ReceiveBlock(socket);
    if (ok && IsMessageSource(socket) && m_bInMessage)
        m_nSourceBytes += m_nBlockLength;
    return ok;
}

bool CMailSession::OnSocketClose(CConnSocket* socket, int32_t error) {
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

bool CMailSession::IsErrorReply(std::string_view block) const {
    // The first "-ERR" is at the first byte exactly when the block starts
    // with it: no need to search the rest of a long block.
    return block.starts_with("-ERR") && m_nMessageLength == 0;
}

std::optional<size_t> CMailSession::IsMessageStart(std::string_view) const {
    return std::nullopt;
}
std::optional<size_t> CMailSession::FindMessageEnd(std::string_view) const {
    return std::nullopt;
}
CConnSocket* CMailSession::GetMessageTarget() const {
    return ServerSocket();
}
bool CMailSession::RefusesTransfer(std::string_view) {
    return false;
}
void CMailSession::NoteCommandBlock(std::string_view, std::optional<size_t>) {}

// ---- SMTP

void CSmtpSession::FilterCommand(std::string& block, size_t capacity) {
    if (CFilterList* filters = GetFilterList())
        filters->RewriteCommand(0, block, capacity);
}

bool CSmtpSession::IsClientSocket(const CConnSocket* socket) const {
    return socket != nullptr && socket == ClientSocket();
}
bool CSmtpSession::IsMessageSource(const CConnSocket* socket) const {
    return socket != nullptr && socket == ClientSocket();
}
std::optional<size_t> CSmtpSession::IsMessageStart(std::string_view block) const {
    return FindAfter("DATA\r\n", block);
}
std::optional<size_t> CSmtpSession::FindMessageEnd(std::string_view block) const {
    return FindAfter(kEndMarker, block);
}
CConnSocket* CSmtpSession::GetMessageTarget() const {
    return ServerSocket();
}

void CSmtpSession::NoteCommandBlock(std::string_view block, std::optional<size_t> messageStart) {
    // Every command line is owed one reply; with pipelining the reply to
    // "DATA" is the one that settles all of them.
    std::string_view counted = messageStart ? block.substr(0, *messageStart) : block;
    for (char c : counted) {
        if (c == '\n')
            ++m_nPendingReplies;
    }
}

void CSmtpSession::KeepReplyHead(std::string_view text) {
    const size_t taken = std::min(text.size(), m_replyHead.size() - m_nReplyHead);
    std::memcpy(m_replyHead.data() + m_nReplyHead, text.data(), taken);
    m_nReplyHead += taken;
}

bool CSmtpSession::RefusesTransfer(std::string_view block) {
    bool refused = false;
    // Line by line: only the first four bytes of each line tell anything.
    for (size_t lf = block.find('\n'); lf != std::string_view::npos; lf = block.find('\n')) {
        KeepReplyHead(block.substr(0, lf));
        block.remove_prefix(lf + 1);
        // A reply line: three digits then a blank or the line end ends a
        // reply; a hyphen continues it.
        const std::string_view h(m_replyHead.data(), m_nReplyHead);
        m_nReplyHead = 0;
        const bool digits = h.size() >= 3 && std::isdigit(static_cast<unsigned char>(h[0])) &&
                            std::isdigit(static_cast<unsigned char>(h[1])) &&
                            std::isdigit(static_cast<unsigned char>(h[2]));
        const bool last = digits && (h.size() == 3 || h[3] == ' ' || h[3] == '\r');
        if (last && m_nPendingReplies > 0) {
            --m_nPendingReplies;
            if (m_nPendingReplies == 0 && m_bInMessage && !m_bPassThrough &&
                m_nMessageLength == 0) {
                refused = h[0] == '4' || h[0] == '5';
            }
        }
    }
    KeepReplyHead(block);
    // The reply to the message itself comes after its end marker.
    return refused;
}

// ---- POP3

void CPop3Session::FilterCommand(std::string& block, size_t capacity) {
    const CServerEntry* entry = ServerEntry();
    if (entry && !entry->m_strUser.empty() && !entry->m_strPassword.empty()) {
        // Stored credentials replace the client's; matched case-sensitively,
        // so "user" in small letters passes unchanged. The session's entry
        // never changes, so the two rewrites are made once.
        if (!m_pLoginFilters[0]) {
            const std::pair<const char*, const std::string*> logins[] = {
                {"USER", &entry->m_strUser}, {"PASS", &entry->m_strPassword}};
            for (size_t i = 0; i < m_pLoginFilters.size(); ++i) {
                std::unique_ptr<CFilter> filter = CreateFilter(0, FK_REWRITE_COMMAND, PROTO_POP3);
                auto* command = dynamic_cast<CCommandFilter*>(filter.get());
                if (command == nullptr)
                    continue;
                command->m_strPattern = logins[i].first;
                command->m_strValue = *logins[i].second;
                command->m_nFlags = 0;
                m_pLoginFilters[i] = std::move(filter);
            }
        }
        for (const std::unique_ptr<CFilter>& command : m_pLoginFilters) {
            if (command)
                command->RewriteCommand(block, capacity);
        }
    }
    if (CFilterList* filters = GetFilterList())
        filters->RewriteCommand(1, block, capacity);
}

bool CPop3Session::IsClientSocket(const CConnSocket* socket) const {
    return socket != nullptr && socket == ClientSocket();
}
bool CPop3Session::IsMessageSource(const CConnSocket* socket) const {
    return socket != nullptr && socket == ServerSocket();
}
std::optional<size_t> CPop3Session::IsMessageStart(std::string_view block) const {
    return FindAfter("RETR ", block);
}
std::optional<size_t> CPop3Session::FindMessageEnd(std::string_view block) const {
    return FindAfter(kEndMarker, block);
}
CPop3Session::~CPop3Session() = default;

CConnSocket* CPop3Session::GetMessageTarget() const {
    return ClientSocket();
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
