// The client's side of an IMAP session: every command is recognised by its
// tag and name whatever the reads, its literals are counted through, and the
// client waits wherever the server must answer first (a synchronizing
// literal, AUTHENTICATE, IDLE), so no byte is ever taken for what it is not.
// The proxy answers STARTTLS and COMPRESS itself and takes the login when it
// signs in for the user.
#include "session/imap_session.h"

#include <algorithm>

#include "filter/filter_list.h"
#include "session/header_budget.h"
#include "session/sasl.h"
#include "util/text.h"

namespace {
// The most of a LOGIN the proxy takes (its strings and literals).
constexpr size_t kMaxLogin = 8 * 1024;
// FETCH commands tracked for the bound on collected reads.
constexpr size_t kMaxFetchTags = 1024;

std::string_view WithoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}
}  // namespace

CImapSession::~CImapSession() {
    for (std::string& piece : m_signInPieces)
        sasl::Wipe(piece);
    for (std::string& arg : m_loginArgs)
        sasl::Wipe(arg);
}

void CImapSession::FeedClient(std::string_view data) {
    while (!data.empty() && !m_bRemoved) {
        if (GetClientPhase() == ClientPhase::kAwaitReply) {
            // Held (and the client unread) until the server has answered.
            CMailSession::FeedClient(data);
            return;
        }
        CImapReader::Piece piece;
        data.remove_prefix(m_client.Next(data, piece));
        const std::string_view text =
            piece.owned.empty() ? piece.text : Keep(std::move(piece.owned));
        switch (piece.kind) {
            case CImapReader::Piece::Kind::kNone:
                break;
            case CImapReader::Piece::Kind::kLiteral:
                OnClientLiteral(text, piece.last);
                break;
            case CImapReader::Piece::Kind::kLongPart:
                OnClientLongPart(text, piece.last, piece.marker);
                break;
            case CImapReader::Piece::Kind::kSegment:
                OnClientSegment(text, piece.marker);
                break;
        }
    }
}

void CImapSession::OnClientSegment(std::string_view text,
                                   const std::optional<ImapLiteral>& marker) {
    switch (GetClientPhase()) {
        case ClientPhase::kLocalSasl:
            OnLocalSaslLine(text);
            return;
        case ClientPhase::kSaslLine:
            // One line answers one continuation request (SASL data, or the
            // DONE that ends IDLE); then the server speaks again.
            ServerOutput().AddView(text);
            SetClientPhase(ClientPhase::kAwaitReply);
            return;
        default:
            break;
    }
    if (!m_bMidCommand) {
        OnCommand(text, marker);
        return;
    }
    const std::string_view head = marker ? text.substr(0, marker->at) : text;
    switch (m_command) {
        case Command::kForward:
            ServerOutput().AddView(text);
            break;
        case Command::kDiscard:
            break;
        case Command::kLogin:
            m_nLoginBytes += head.size();
            if (!ParseAstrings(head, &m_loginArgs))
                m_loginArgs.clear();
            break;
    }
    AfterClientSegment(marker);
}

void CImapSession::OnClientLongPart(std::string_view text, bool last,
                                    const std::optional<ImapLiteral>& marker) {
    // No command or SASL answer is this long: it goes on as it is, and so
    // does a literal it announces.
    const ClientPhase phase = GetClientPhase();
    if (phase == ClientPhase::kLocalSasl) {
        if (last)
            OnLocalSaslLine("*");
        return;
    }
    if (phase == ClientPhase::kSaslLine) {
        ServerOutput().AddView(text);
        if (last)
            SetClientPhase(ClientPhase::kAwaitReply);
        return;
    }
    if (m_bMidCommand && m_command == Command::kLogin) {
        AnswerLocally(SignInReply(false, "the LOGIN is too long"));
        m_command = Command::kDiscard;
    }
    if (!m_bMidCommand)
        m_command = Command::kForward;
    if (m_command == Command::kForward)
        ServerOutput().AddView(text);
    m_bMidCommand = true;
    if (last)
        AfterClientSegment(marker);
}

void CImapSession::OnCommand(std::string_view text, const std::optional<ImapLiteral>& marker) {
    // The command's words, without the literal marker at its end.
    std::string_view rest;
    const std::string_view tag = FirstWord(marker ? text.substr(0, marker->at) : text, &rest);
    std::string_view args;
    std::string_view name = FirstWord(rest, &args);
    if (EqualsIgnoringCase(name, "UID"))
        name = FirstWord(args, &args);
    m_command = Command::kForward;
    m_strCommandTag.assign(tag);
    // TLS or compression with the proxy would hide every message from it.
    if (EqualsIgnoringCase(name, "STARTTLS") || EqualsIgnoringCase(name, "COMPRESS")) {
        AnswerLocally(std::string(tag) +
                      " NO Mavo: " + (EqualsIgnoringCase(name, "STARTTLS") ? "TLS" : "compression") +
                      " is not available here\r\n");
        m_command = Command::kDiscard;
        AfterClientSegment(marker);
        return;
    }
    if (TakesLogin() && !SignedIn()) {
        if (EqualsIgnoringCase(name, "LOGIN")) {
            m_command = Command::kLogin;
            m_strLoginTag.assign(tag);
            for (std::string& arg : m_loginArgs)
                sasl::Wipe(arg);
            m_loginArgs.clear();
            m_nLoginBytes = args.size();
            if (!ParseAstrings(args, &m_loginArgs))
                m_loginArgs.clear();
            AfterClientSegment(marker);
            return;
        }
        if (EqualsIgnoringCase(name, "AUTHENTICATE")) {
            m_strLoginTag.assign(tag);
            std::string_view initial;
            const std::string_view mechanism = FirstWord(args, &initial);
            if (marker) {
                m_command = Command::kDiscard;
                AnswerLocally(SignInReply(false, "AUTHENTICATE takes no literal"));
                AfterClientSegment(marker);
                return;
            }
            if (!BeginLocalSasl(mechanism, initial))
                AnswerLocally(SignInReply(false, "use AUTHENTICATE PLAIN or LOGIN"));
            return;
        }
    }
    Forward(text, marker);
    if (EqualsIgnoringCase(name, "FETCH")) {
        if (m_fetchTags.size() >= kMaxFetchTags)
            m_fetchTags.pop_front();
        m_fetchTags.emplace_back(tag);
    } else if (EqualsIgnoringCase(name, "IDLE") || EqualsIgnoringCase(name, "AUTHENTICATE")) {
        // The server's "+" lets one line of the client through (DONE, or an
        // answer to a challenge); its tagged reply ends the command.
        m_wait = Wait::kContinuation;
        m_strWaitTag.assign(tag);
        SetClientPhase(ClientPhase::kAwaitReply);
        return;
    }
    AfterClientSegment(marker);
}

void CImapSession::Forward(std::string_view text, const std::optional<ImapLiteral>& marker) {
    // The filters see the command as a line of its own, without a literal
    // marker they could cut off.
    const size_t end = marker ? marker->at : WithoutLineEnd(text).size();
    std::string line(text.substr(0, end));
    line += "\r\n";
    FilterCommand(line, kBlockSize);
    if (line.size() >= 2 && line.ends_with("\r\n") &&
        std::string_view(line).substr(0, line.size() - 2) == text.substr(0, end)) {
        ServerOutput().AddView(text);
        return;
    }
    if (marker) {
        line.resize(WithoutLineEnd(line).size());
        line += text.substr(end);
    }
    ToServerCopy(line);
}

void CImapSession::AfterClientSegment(const std::optional<ImapLiteral>& marker) {
    if (!marker) {
        m_bMidCommand = false;
        if (m_command == Command::kLogin)
            FinishLogin();
        m_command = Command::kForward;
        return;
    }
    m_bMidCommand = true;
    if (m_command == Command::kLogin) {
        m_nLoginBytes += static_cast<size_t>(std::min<uint64_t>(marker->size, kMaxLogin + 1));
        if (m_nLoginBytes > kMaxLogin) {
            AnswerLocally(SignInReply(false, "the LOGIN is too long"));
            m_command = Command::kDiscard;
        } else {
            if (marker->sync)
                AnswerLocally("+ Ready\r\n");
            m_loginArgs.emplace_back();
            m_client.BeginLiteral(marker->size);
            return;
        }
    }
    if (m_command == Command::kDiscard) {
        if (marker->sync) {
            // The client waits for a "+" it will not get: the proxy's answer
            // has ended the command.
            m_bMidCommand = false;
            m_command = Command::kForward;
        } else {
            m_client.BeginLiteral(marker->size);
        }
        return;
    }
    if (marker->sync) {
        m_wait = Wait::kLiteral;
        m_strWaitTag = m_strCommandTag;
        m_nWaitLiteral = marker->size;
        SetClientPhase(ClientPhase::kAwaitReply);
        return;
    }
    m_client.BeginLiteral(marker->size);
}

void CImapSession::OnClientLiteral(std::string_view text, bool) {
    switch (m_command) {
        case Command::kForward:
            ServerOutput().AddView(text);
            break;
        case Command::kDiscard:
            break;
        case Command::kLogin:
            if (!m_loginArgs.empty())
                m_loginArgs.back().append(text);
            break;
    }
}

void CImapSession::FinishLogin() {
    if (m_loginArgs.size() != 2) {
        AnswerLocally(SignInReply(false, "LOGIN takes a user name and a password"));
    } else {
        StartSignIn(std::move(m_loginArgs[0]), std::move(m_loginArgs[1]));
    }
    for (std::string& arg : m_loginArgs)
        sasl::Wipe(arg);
    m_loginArgs.clear();
}

void CImapSession::OnContinuation() {
    switch (m_wait) {
        case Wait::kNone:
            break;
        case Wait::kLiteral:
            // The held bytes are the literal.
            m_wait = Wait::kNone;
            m_client.BeginLiteral(m_nWaitLiteral);
            SetClientPhase(ClientPhase::kCommands);
            break;
        case Wait::kContinuation:
            SetClientPhase(ClientPhase::kSaslLine);
            break;
    }
}

void CImapSession::OnTaggedDone(std::string_view tag) {
    const auto fetch = std::find(m_fetchTags.begin(), m_fetchTags.end(), tag);
    if (fetch != m_fetchTags.end())
        m_fetchTags.erase(fetch);
    if (m_wait == Wait::kNone || tag != m_strWaitTag)
        return;
    // Refused before its literal, or done: the client's next bytes are a
    // new command.
    m_wait = Wait::kNone;
    m_bMidCommand = false;
    m_command = Command::kForward;
    SetClientPhase(ClientPhase::kCommands);
}

// ---- signing in

std::string CImapSession::SaslChallenge(std::string_view base64) const {
    return "+ " + std::string(base64) + "\r\n";
}

std::string CImapSession::SignInReply(bool ok, std::string_view text) const {
    const std::string tag = m_strLoginTag.empty() ? "*" : m_strLoginTag;
    if (ok)
        return tag + " OK Logged in\r\n";
    return tag + " NO [AUTHENTICATIONFAILED] Mavo: " + std::string(text) + "\r\n";
}

void CImapSession::SendUpstreamLogin(const SignInGrant& grant) {
    m_strSignInTag = "mavo." + std::to_string(++m_nOwnTags);
    for (std::string& piece : m_signInPieces)
        sasl::Wipe(piece);
    m_signInPieces.clear();
    std::vector<std::string> pieces;
    if (grant.isToken) {
        // OAUTHBEARER only where the server offers it and not XOAUTH2.
        const std::string& offered = m_offers.mechanisms;
        const bool bearer = offered.find("OAUTHBEARER") != std::string::npos &&
                            offered.find("XOAUTH2") == std::string::npos;
        std::string response = bearer ? sasl::OAuthBearerResponse(grant.user, grant.secret)
                                      : sasl::XOAuth2Response(grant.user, grant.secret);
        const std::string command =
            m_strSignInTag + " AUTHENTICATE " + (bearer ? "OAUTHBEARER" : "XOAUTH2");
        if (m_offers.saslIr) {
            pieces.push_back(command + " " + response + "\r\n");
        } else {
            pieces.push_back(command + "\r\n");
            pieces.push_back(response + "\r\n");
        }
        sasl::Wipe(response);
    } else {
        // Quoted strings where they can carry the text, literals elsewhere.
        std::string current = m_strSignInTag + " LOGIN";
        for (const std::string* value : {&grant.user, &grant.secret}) {
            current += ' ';
            if (std::optional<std::string> quoted = QuoteAstring(*value)) {
                current += *quoted;
                sasl::Wipe(*quoted);
                continue;
            }
            current +=
                "{" + std::to_string(value->size()) + (m_offers.literalPlus ? "+" : "") + "}\r\n";
            if (!m_offers.literalPlus) {
                pieces.push_back(std::move(current));
                current.clear();
            }
            current += *value;
        }
        current += "\r\n";
        pieces.push_back(std::move(current));
    }
    ToServerSecret(pieces.front());
    sasl::Wipe(pieces.front());
    for (size_t i = 1; i < pieces.size(); ++i)
        m_signInPieces.push_back(std::move(pieces[i]));
}

void CImapSession::OnOwnResponse(std::string_view text) {
    if (text.starts_with("+")) {
        if (m_signInPieces.empty()) {
            // A refused token comes with a challenge holding the reason: the
            // empty answer ends the exchange with an error.
            ToServerCopy("\r\n");
            return;
        }
        ToServerSecret(m_signInPieces.front());
        sasl::Wipe(m_signInPieces.front());
        m_signInPieces.pop_front();
        return;
    }
    std::string_view said;
    FirstWord(text, &said);
    const bool ok = EqualsIgnoringCase(FirstWord(said), "OK");
    m_strSignInTag.clear();
    for (std::string& piece : m_signInPieces)
        sasl::Wipe(piece);
    m_signInPieces.clear();
    SignInStepDone(ok, said);
}

// ---- the session's parts

std::string CImapSession::ErrorReplyLine(std::string_view text) const {
    // An IMAP client reads an untagged BYE as the end of the session.
    return "* BYE Mavo: " + std::string(text) + "\r\n";
}

void CImapSession::FilterCommand(std::string& line, size_t capacity) {
    // The same command filters as POP3: they are the receive side's.
    if (CFilterList* filters = GetFilterList())
        filters->RewriteCommand(PROTO_POP3, line, capacity);
}

bool CImapSession::CollectsForMessage() const {
    return (m_filtered.active && !m_filtered.passing) || !m_fetchTags.empty();
}

bool CImapSession::IsClientSocket(const CConnSocket* socket) const {
    return socket != nullptr && socket == ClientSocket();
}
bool CImapSession::IsMessageSource(const CConnSocket* socket) const {
    return socket != nullptr && socket == ServerSocket();
}
CConnSocket* CImapSession::GetMessageTarget() const {
    return ClientSocket();
}
