// Mail-aware sessions: follow the POP3 or SMTP dialogue, collect each message
// the source sends, filter and rebuild its header block, relay the rest, and
// count every finished message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "session/proxy_connection.h"

class CFilter;
class CListenSocket;
class CServerEntry;

class CMailSession : public CProxyConnection {
  public:
    // Collected header text beyond which a message is passed on unfiltered
    // (the text so far unchanged, the rest relayed), so a header block that
    // never ends cannot make the proxy hold unbounded memory.
    static constexpr size_t kMaxHeaderText = 1024 * 1024;
    // The same bound for whole messages, when the filters need the body too.
    static constexpr size_t kMaxMessageText = 16 * 1024 * 1024;
    // The longest CAPA or EHLO reply held back to take TLS and BDAT out of.
    static constexpr size_t kMaxHeldReply = 64 * 1024;

    CMailSession(CSessionOwner& owner, CListenSocket* listenSocket, CServerEntry* entry);

    bool ProcessBlock(CConnSocket* socket) override;
    // The same for any text from that socket (a held reply, rewritten).
    bool ProcessData(CConnSocket* socket, std::string_view block);
    void SendBlock(CConnSocket* socket, std::string_view data) override;
    bool ReceiveBlock(CConnSocket* socket) override;
    bool OnSocketClose(CConnSocket* socket, int32_t error) override;

    // Rewrites a client command block in place; `capacity` bounds its length.
    virtual void FilterCommand(std::string& block, size_t capacity);
    virtual bool IsClientSocket(const CConnSocket* socket) const;
    virtual bool IsMessageSource(const CConnSocket* socket) const;
    virtual bool IsErrorReply(std::string_view block) const;
    virtual std::optional<size_t> IsMessageStart(std::string_view block) const;
    virtual std::optional<size_t> FindMessageEnd(std::string_view block) const;
    virtual CConnSocket* GetMessageTarget() const;
    // Protocol number counted for (0 SMTP, 1 POP3, 3 relay).
    virtual int32_t Protocol() const = 0;

    // Filters the text of a message (or of its header block) and sends it,
    // with `rest` after it, in one write; with `endOffset` (just past the end
    // marker within the text) the terminating line and what follows it go on
    // unchanged. The collected text is used up.
    void FilterAndSend(std::string_view text, std::optional<size_t> endOffset = std::nullopt,
                       std::string_view rest = {});
    void SendMessageText(std::string_view text);
    // Several pieces of message text in order, in one write.
    void SendMessageText(std::span<const std::string_view> pieces);
    // Counts bytes of a message that went to its target.
    void CountSent(CConnSocket* socket, size_t bytes);
    void CountMessage();

    // 64 bits: a message over 2 GB must not wrap the counts.
    int64_t m_nSourceBytes = 0;
    int64_t m_nTargetBytes = 0;
    int64_t m_nFilteredBytes = 0;
    bool m_bPassThrough = false;

  protected:
    // A server block seen while collecting, before the source sent anything;
    // true when it refuses the transfer.
    virtual bool RefusesTransfer(std::string_view block);
    // A client block in command mode, before it is rewritten.
    virtual void NoteCommandBlock(std::string_view block, std::optional<size_t> messageStart);

  private:
    // Capability hygiene: the client must not start TLS with the proxy nor
    // send BDAT. True when the client block was answered here.
    bool AnswerTlsRequest(std::string_view block);
    // Holds the server's reply to CAPA / EHLO until it is whole; the text to
    // go on with, or nothing while more is needed.
    std::optional<std::string> HoldCapabilityReply(std::string_view block);
    // End marker within the block, or completed by it after the last bytes of
    // the previous source block.
    std::optional<size_t> FindEndAcrossBlocks(std::string_view block, bool fromSource) const;
    // Header end within the collected text plus the block; the block offset
    // just past it.
    std::optional<size_t> FindHeaderEnd(std::string_view block) const;
    void GiveUpFiltering();
    // The message text so far followed by `block`: the block itself when
    // nothing was collected before it.
    std::string_view CollectedWith(std::string_view block);
    void RememberTail(std::string_view block);
    void BeginMessage();

    // The last bytes of the previous source block (at most 4), to see markers
    // split over two reads.
    std::string m_strTail;
    // The client asked for the server's capabilities: its reply is held.
    bool m_bHoldCapabilities = false;
    std::string m_strHeldReply;
    // A client command block on its way through the command filters.
    std::string m_strCommand;
};

class CSmtpSession : public CMailSession {
  public:
    using CMailSession::CMailSession;
    void FilterCommand(std::string& block, size_t capacity) override;
    bool IsClientSocket(const CConnSocket* socket) const override;
    bool IsMessageSource(const CConnSocket* socket) const override;
    std::optional<size_t> IsMessageStart(std::string_view block) const override;
    std::optional<size_t> FindMessageEnd(std::string_view block) const override;
    CConnSocket* GetMessageTarget() const override;
    int32_t Protocol() const override { return 0; }

  protected:
    bool RefusesTransfer(std::string_view block) override;
    void NoteCommandBlock(std::string_view block, std::optional<size_t> messageStart) override;

  private:
    // Replies the server still owes for commands the client sent; the one
    // that brings this to zero after "DATA" answers DATA.
    int32_t m_nPendingReplies = 0;
    // The first bytes of a reply line not yet ended.
    std::array<char, 4> m_replyHead{};
    size_t m_nReplyHead = 0;

    // Adds what fits of `text` to the start of the reply line kept so far.
    void KeepReplyHead(std::string_view text);
};

class CPop3Session : public CMailSession {
  public:
    using CMailSession::CMailSession;
    ~CPop3Session() override;
    void FilterCommand(std::string& block, size_t capacity) override;
    bool IsClientSocket(const CConnSocket* socket) const override;
    bool IsMessageSource(const CConnSocket* socket) const override;
    std::optional<size_t> IsMessageStart(std::string_view block) const override;
    std::optional<size_t> FindMessageEnd(std::string_view block) const override;
    CConnSocket* GetMessageTarget() const override;
    int32_t Protocol() const override { return 1; }

  private:
    // The USER and PASS rewrites for stored credentials, made at first use.
    std::array<std::unique_ptr<CFilter>, 2> m_pLoginFilters;
};

class CRelaySession : public CMailSession {
  public:
    using CMailSession::CMailSession;
    bool IsClientSocket(const CConnSocket* socket) const override;
    bool IsMessageSource(const CConnSocket* socket) const override;
    CConnSocket* GetMessageTarget() const override;
    int32_t Protocol() const override { return 3; }
};

// The session for the entry's protocol; null for a number without a session
// type.
std::unique_ptr<CProxyConnection> CreateSession(CSessionOwner& owner, CListenSocket& listenSocket,
                                                CServerEntry& entry);
