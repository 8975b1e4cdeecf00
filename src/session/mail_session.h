// Mail-aware sessions: follow the POP3 or SMTP dialogue command by command,
// match every server reply to the command it answers, filter the header
// block of each message that passes, relay the rest, and count every
// finished message. Reads may split or join commands, replies and messages
// anywhere: every byte is handled by what it is, not by where a read ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/sign_in.h"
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
        kSignIn,        // a step of the proxy's own sign-in
    };
    // What the client's next bytes are.
    enum class ClientPhase : uint8_t {
        kCommands,
        kAwaitReply,  // held until the reply to the last command
        kSaslLine,    // one line of a SASL exchange
        kMessage,     // SMTP message text
        kSkip,        // bytes of a refused command's data, discarded
        kLocalSasl,   // the client's side of a SASL exchange with the proxy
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
    // Runs `work` as one round: what it sends leaves together at its end.
    void InRound(const std::function<void()>& work);

    // ---- signing in for the user (sign_in_session.cpp)
    // The proxy takes the mail program's login for this entry.
    bool TakesLogin() const { return m_signIn != SignInMethod::kPassthrough; }
    SignInMethod Method() const { return m_signIn; }
    bool SignedIn() const { return m_bSignedIn; }
    // The client's AUTH: PLAIN and LOGIN are played by the proxy. False for
    // another mechanism.
    bool BeginLocalSasl(std::string_view mechanism, std::string_view initial);
    // The client's login is complete: the service says what to sign in with,
    // then the proxy signs in upstream. The client waits meanwhile.
    void StartSignIn(std::string user, std::string password);
    // The server answered the last command of a sign-in step.
    void SignInStepDone(bool ok, std::string_view serverLine);
    // A secret for the server (a login command); wiped after it is sent.
    void SendSecretCommand(std::string_view line);
    void ToServerSecret(std::string_view text) { m_toServer.AddSecret(text); }
    const SignInGrant& Grant() const { return m_grant; }
    // What the protocol says: a SASL challenge to the client, its own login
    // toward the server, and the client's final answer.
    virtual std::string SaslChallenge(std::string_view base64) const = 0;
    virtual void SendUpstreamLogin(const SignInGrant& grant) = 0;
    virtual std::string SignInReply(bool ok, std::string_view text) const = 0;
    // The mechanisms the real server offers (from CAPA or EHLO), upper case.
    std::string m_strServerMechanisms;

    // Bytes from each side, taken apart by what they are. A protocol whose
    // dialogue is not made of lines and dot-terminated texts gives its own.
    virtual void FeedClient(std::string_view data);
    virtual void FeedServer(std::string_view data);
    // The source's next bytes may start or continue a message being
    // collected: reads of it are bounded by the shared header budget.
    virtual bool CollectsForMessage() const;
    // The next line of `data` into `partial` or as a view; bytes used.
    size_t TakeLine(std::string_view data, std::string& partial, bool& longLine,
                    std::string_view& line);
    // Filters `text` (a header block, or a whole message) into `out`.
    void FilterInto(std::string_view text, bool whole, COutputBatch& out);
    // Text kept where it is until this round's output has been sent.
    std::string_view Keep(std::string&& text);
    COutputBatch& ClientOutput() { return m_toClient; }
    COutputBatch& ServerOutput() { return m_toServer; }

    // One line of the client's side of a SASL exchange with the proxy.
    void OnLocalSaslLine(std::string_view line);
    // The protocol whose filters apply to the messages of this session.
    virtual int32_t FilterProtocol() const { return Protocol(); }
    // Just past the blank line that ends a header block in `text`, looking
    // from `from` on.
    static std::optional<size_t> HeaderEnd(std::string_view text, size_t from);
    // A message goes on unfiltered: the user hears of it and it is counted.
    void ReportUnfiltered(std::string_view collected);

  private:
    void OnGrant(SignInGrant grant);
    void EndSignIn(bool ok, std::string_view text);
    // Text bytes from the source; returns the bytes used.
    size_t FeedText(std::string_view data, COutputBatch& out);
    void Deliver(std::string_view piece, COutputBatch& out);
    void Collect(std::string_view piece, COutputBatch& out);
    void FinishText(std::string_view terminator, COutputBatch& out);
    void GiveUpFiltering(COutputBatch& out);
    void SetCollected(std::string&& text);
    // Held client input goes on once the server has answered.
    void ReleaseClient();
    void Flush();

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

    SignInMethod m_signIn = SignInMethod::kPassthrough;
    bool m_bSignedIn = false;
    bool m_bSigningIn = false;
    bool m_bSignInFailed = false;
    int m_nSignInTries = 0;
    enum class LocalSasl : uint8_t { kNone, kPlain, kLoginUser, kLoginPassword };
    LocalSasl m_localSasl = LocalSasl::kNone;
    std::string m_strLoginUser;
    std::string m_strLocalPassword;
    SignInGrant m_grant;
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
    std::string SaslChallenge(std::string_view base64) const override;
    void SendUpstreamLogin(const SignInGrant& grant) override;
    std::string SignInReply(bool ok, std::string_view text) const override;

  private:
    // The client's command while the proxy takes its login; true when it
    // was handled here.
    bool TakeLoginCommand(std::string_view line);
    void OnSignInReply(std::string_view line, bool last);
    // The step of an upstream AUTH LOGIN (1: user name due, 2: password).
    int m_nUpstreamLoginStep = 0;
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
    std::string SaslChallenge(std::string_view base64) const override;
    void SendUpstreamLogin(const SignInGrant& grant) override;
    std::string SignInReply(bool ok, std::string_view text) const override;

  private:
    // The client's command while the proxy takes its login; true when it
    // was handled here.
    bool TakeLoginCommand(std::string_view line);
    std::string m_strLine;
    // USER given to the proxy, for the PASS that follows.
    std::string m_strUser;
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
    std::string SaslChallenge(std::string_view) const override { return {}; }
    void SendUpstreamLogin(const SignInGrant&) override {}
    std::string SignInReply(bool, std::string_view) const override { return {}; }
};

// The session for the entry's protocol; null for a number without a session
// type.
std::unique_ptr<CProxyConnection> CreateSession(CSessionOwner& owner, CListenSocket& listenSocket,
                                                CServerEntry& entry);
