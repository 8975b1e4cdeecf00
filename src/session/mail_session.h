// Mail-aware sessions: follow the POP3 or SMTP dialogue command by command,
// match every server reply to the command it answers, filter the header
// block of each message that passes, relay the rest, and count every
// finished message. Reads may split or join commands, replies and messages
// anywhere: every byte is handled by what it is, not by where a read ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/protocol.h"
#include "session/dot_scanner.h"
#include "session/output_batch.h"
#include "session/proxy_connection.h"

class CListenSocket;
class CServerEntry;

class CMailSession : public CProxyConnection {
  public:
    // Collected text of one message beyond which it is passed on unfiltered
    // (counted and logged): the same bound whether the filters need its
    // header block or the whole message.
    static constexpr size_t kMaxMessageText = 16 * 1024 * 1024;
    // The longest CAPA or EHLO reply held back to clean.
    static constexpr size_t kMaxHeldReply = 64 * 1024;
    // The longest command or reply line taken apart; a longer one goes on as
    // it is (no command or reply is this long).
    static constexpr size_t kMaxLine = 64 * 1024;

    CMailSession(CSessionOwner& owner, CListenSocket* listenSocket, CServerEntry* entry);
    ~CMailSession() override;

    bool ProcessBlock(CConnSocket* socket) override;
    // The same for any text from that socket.
    bool ProcessData(CConnSocket* socket, std::string_view data);
    bool OnSocketClose(CConnSocket* socket, int32_t error) override;

    // Rewrites one client command line in place; `capacity` bounds it.
    virtual void FilterCommand(std::string& line, size_t capacity);
    virtual bool IsClientSocket(const CConnSocket* socket) const;
    virtual bool IsMessageSource(const CConnSocket* socket) const;
    virtual CConnSocket* GetMessageTarget() const;
    virtual int32_t Protocol() const = 0;

    void CountMessage();

    // 64 bits: a message over 2 GB must not wrap the counts.
    int64_t m_nSourceBytes = 0;
    int64_t m_nTargetBytes = 0;
    int64_t m_nFilteredBytes = 0;
    bool m_bPassThrough = false;
    // Commands sent on whose replies the session still waits.
    size_t PendingReplies() const { return m_pending.size(); }

  protected:
    // What the server's next reply answers.
    enum class Reply : uint8_t {
        kGreeting,
        kSingle,        // one line (POP3), one reply (SMTP)
        kMultiLine,     // POP3: "+OK", then lines up to "."
        kCapabilities,  // POP3 CAPA, SMTP EHLO: held and cleaned
        kMessage,       // POP3 RETR: a message, filtered and counted
        kPreview,       // POP3 TOP: a message's start, filtered, not counted
        kData,          // SMTP DATA: "354" opens the message
        kMessageSent,   // SMTP: the reply to a message
        kAuth,          // SASL: challenges until the final reply
        kLocal,         // answered by the proxy, in turn
    };
    // What the client's next bytes are.
    enum class ClientPhase : uint8_t {
        kCommands,
        kAwaitReply,  // held until the reply to the last command
        kSaslLine,    // one line of a SASL exchange
        kMessage,     // SMTP message text
        kSkip,        // bytes of a refused command's data, discarded
    };
    // What a dot-terminated text from the message source is.
    enum class Text : uint8_t { kNone, kRelay, kCapabilities, kMessage, kPreview };

    // One complete line (with its line end, if any) from each side.
    virtual void OnClientLine(std::string_view line) = 0;
    virtual void OnServerLine(std::string_view line) = 0;

    // The command goes to the server; its reply is expected as `reply`.
    void SendCommand(std::string_view line, Reply reply);
    // The server owes a reply without a command (after a message).
    void ExpectReply(Reply reply) { m_pending.push_back(reply); }
    // The proxy answers a command itself, after the replies still due.
    void AnswerLocally(std::string_view text);
    void ToClient(std::string_view text) { m_toClient.AddView(text); }
    void ToClientCopy(std::string_view text) { m_toClient.AddCopy(text); }
    void ToServerCopy(std::string_view text) { m_toServer.AddCopy(text); }
    // The reply at the front is complete.
    void ReplyDone();
    std::optional<Reply> Expected() const;
    // A dot-terminated text starts at the source's next byte; `head` is
    // the status line before it, for a reply that is held whole.
    void BeginText(Text kind, std::string_view head = {});
    void SetClientPhase(ClientPhase phase);
    ClientPhase GetClientPhase() const { return m_clientPhase; }
    void SkipClientBytes(uint64_t count);
    // The text just ended (called with the terminator already sent).
    virtual void OnTextEnd(Text kind);

    bool MayRead(CConnSocket* socket) override;
    size_t ReadLimit(CConnSocket* socket) override;
    std::string ErrorReplyLine(std::string_view text) const override;
    void OnUpstreamGreeting(std::string_view text) override;

  private:
    void FeedClient(std::string_view data);
    void FeedServer(std::string_view data);
    // The next line of `data` into `partial` or as a view; bytes used.
    size_t TakeLine(std::string_view data, std::string& partial, bool& longLine,
                    std::string_view& line);
    // Text bytes from the source; returns the bytes used.
    size_t FeedText(std::string_view data, COutputBatch& out);
    void Deliver(std::string_view piece, COutputBatch& out);
    void Collect(std::string_view piece, COutputBatch& out);
    void FinishText(std::string_view terminator, COutputBatch& out);
    // Filters `text` (a header block, or a whole message) into `out`.
    void FilterInto(std::string_view text, bool whole, COutputBatch& out);
    void GiveUpFiltering(COutputBatch& out);
    void SetCollected(std::string&& text);
    // Held client input goes on once the server has answered.
    void ReleaseClient();
    void Flush();
    bool CollectsForMessage() const;
    std::string_view Keep(std::string&& text);

    std::deque<Reply> m_pending;
    std::deque<std::string> m_localReplies;
    ClientPhase m_clientPhase = ClientPhase::kCommands;
    uint64_t m_nSkip = 0;
    Text m_text = Text::kNone;
    CDotScanner m_scanner;
    std::string m_strClientLine;
    std::string m_strServerLine;
    bool m_bClientLongLine = false;
    bool m_bServerLongLine = false;
    // Client input that came while the client had to wait.
    std::string m_strClientHeld;
    std::string m_strHeldReply;
    // Text sent this round that must stay where it is until the flush.
    std::deque<std::string> m_roundKeep;
    COutputBatch m_toClient;
    COutputBatch m_toServer;
    bool m_bInRound = false;
    bool m_bBudgetWait = false;
    size_t m_nHeaderScan = 0;
};

class CSmtpSession : public CMailSession {
  public:
    using CMailSession::CMailSession;
    void FilterCommand(std::string& line, size_t capacity) override;
    bool IsClientSocket(const CConnSocket* socket) const override;
    bool IsMessageSource(const CConnSocket* socket) const override;
    CConnSocket* GetMessageTarget() const override;
    int32_t Protocol() const override { return PROTO_SMTP; }

  protected:
    void OnClientLine(std::string_view line) override;
    void OnServerLine(std::string_view line) override;
    void OnTextEnd(Text kind) override;
    std::string ErrorReplyLine(std::string_view text) const override;

  private:
    // The command line being rewritten.
    std::string m_strLine;
    // The EHLO reply held until it is whole.
    std::string m_strReply;
};

class CPop3Session : public CMailSession {
  public:
    using CMailSession::CMailSession;
    void FilterCommand(std::string& line, size_t capacity) override;
    bool IsClientSocket(const CConnSocket* socket) const override;
    bool IsMessageSource(const CConnSocket* socket) const override;
    CConnSocket* GetMessageTarget() const override;
    int32_t Protocol() const override { return PROTO_POP3; }

  protected:
    void OnClientLine(std::string_view line) override;
    void OnServerLine(std::string_view line) override;

  private:
    std::string m_strLine;
};

class CRelaySession : public CMailSession {
  public:
    using CMailSession::CMailSession;
    bool IsClientSocket(const CConnSocket* socket) const override;
    bool IsMessageSource(const CConnSocket* socket) const override;
    CConnSocket* GetMessageTarget() const override;
    int32_t Protocol() const override { return PROTO_RELAY; }

  protected:
    void OnClientLine(std::string_view) override {}
    void OnServerLine(std::string_view) override {}
};

// The session for the entry's protocol; null for a number without a session
// type.
std::unique_ptr<CProxyConnection> CreateSession(CSessionOwner& owner, CListenSocket& listenSocket,
                                                CServerEntry& entry);
