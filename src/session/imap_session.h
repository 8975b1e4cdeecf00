// The IMAP session: follows tags, untagged responses, continuation requests
// and literals on both sides, filters the header block of every message (and
// every header section) the mail program fetches, counts fetched messages,
// keeps TLS and compression between the proxy and the server only, and signs
// in for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "session/imap_reader.h"
#include "session/imap_syntax.h"
#include "session/mail_session.h"

class CImapSession : public CMailSession {
  public:
    using CMailSession::CMailSession;
    ~CImapSession() override;

    void FilterCommand(std::string& line, size_t capacity) override;
    bool IsClientSocket(const CConnSocket* socket) const override;
    bool IsMessageSource(const CConnSocket* socket) const override;
    CConnSocket* GetMessageTarget() const override;
    int32_t Protocol() const override { return PROTO_IMAP; }

  protected:
    // Lines are not the unit here: both sides are taken apart by FeedClient
    // and FeedServer.
    void OnClientLine(std::string_view) override {}
    void OnServerLine(std::string_view) override {}
    void FeedClient(std::string_view data) override;
    void FeedServer(std::string_view data) override;
    bool CollectsForMessage() const override;
    // Fetched mail is received mail: the POP3 filters apply.
    int32_t FilterProtocol() const override { return PROTO_POP3; }
    std::string ErrorReplyLine(std::string_view text) const override;
    std::string SaslChallenge(std::string_view base64) const override;
    void SendUpstreamLogin(const SignInGrant& grant) override;
    std::string SignInReply(bool ok, std::string_view text) const override;

  private:
    // ---- client side (imap_session.cpp)
    // What becomes of the rest of the client's current command.
    enum class Command : uint8_t { kForward, kDiscard, kLogin };
    // What the client waits for before it sends more.
    enum class Wait : uint8_t { kNone, kLiteral, kContinuation };
    void OnClientSegment(std::string_view text, const std::optional<ImapLiteral>& marker);
    void OnClientLongPart(std::string_view text, bool last,
                          const std::optional<ImapLiteral>& marker);
    void OnCommand(std::string_view text, const std::optional<ImapLiteral>& marker);
    void OnClientLiteral(std::string_view text, bool last);
    // A segment of the current command has ended, maybe with a literal.
    void AfterClientSegment(const std::optional<ImapLiteral>& marker);
    void FinishLogin();
    void Forward(std::string_view text, const std::optional<ImapLiteral>& marker);
    // The server answered or ended what the client waits for.
    void OnContinuation();
    void OnTaggedDone(std::string_view tag);

    // ---- server side (imap_fetch.cpp)
    // The response under way: none (between responses), data that may hold
    // literals, a FETCH response, status text or a tagged reply (neither
    // holds literals), a continuation request, or a reply to the proxy's own
    // command.
    enum class Response : uint8_t { kNone, kData, kFetch, kStatus, kTagged, kContinuation, kOwn };
    void OnServerSegment(std::string_view text, const std::optional<ImapLiteral>& marker);
    void OnServerLongPart(std::string_view text, bool first, bool last,
                          const std::optional<ImapLiteral>& marker);
    void OnServerLiteral(std::string_view text, bool last);
    void StartResponse(std::string_view start);
    // The response has ended: the proxy's own answers may follow it.
    void EndResponse();
    void OnOwnResponse(std::string_view text);
    // A literal of a FETCH response that carries a header block.
    void BeginFiltered(std::string_view head, const ImapLiteral& marker, ImapSectionInfo section);
    void CollectFiltered(std::string_view text);
    void FilterHead(std::string_view text, bool whole);
    void GiveUpFiltering();
    void PassFiltered(std::string_view text);
    void ClearCollected();
    void FinishFiltered();
    // A message's text has been fetched (after its header block, it counts).
    void CountFetchedText();

    CImapReader m_client;
    CImapReader m_server;

    bool m_bMidCommand = false;
    Command m_command = Command::kForward;
    Wait m_wait = Wait::kNone;
    // The tag of the client's current command, and of the one that waits.
    std::string m_strCommandTag;
    std::string m_strWaitTag;
    uint64_t m_nWaitLiteral = 0;
    // Tags of FETCH commands whose responses may still come (bounded).
    std::deque<std::string> m_fetchTags;
    // The client's LOGIN or AUTHENTICATE the proxy takes: its tag and strings.
    std::string m_strLoginTag;
    std::vector<std::string> m_loginArgs;
    size_t m_nLoginBytes = 0;

    Response m_response = Response::kNone;
    std::string m_strResponseTag;
    bool m_bGreeted = false;
    ImapServerOffers m_offers;

    struct Filtered {
        bool active = false;
        bool passing = false;  // the header block has gone; the rest streams
        std::string head;      // the response text before the literal's bytes
        ImapLiteral marker;
        ImapSectionInfo section;
        size_t scanned = 0;  // collected bytes searched for the header end
    };
    Filtered m_filtered;
    // The number of the message whose FETCH response is under way.
    std::string m_strFetchNumber;
    // The last header block fetched on its own: when the text of the same
    // message follows (a mail program that fetches a message in two parts),
    // the two count as one message.
    struct FetchedHeader {
        std::string number;
        int64_t source = 0;
        int64_t target = 0;
        int64_t filtered = 0;
    };
    FetchedHeader m_lastHeader;

    // The proxy's own sign-in command: its tag and what each "+" asks for.
    std::string m_strSignInTag;
    std::deque<std::string> m_signInPieces;
    unsigned m_nOwnTags = 0;
};
