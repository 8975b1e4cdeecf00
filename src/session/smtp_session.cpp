// The SMTP dialogue: every command line is recognised in order, and every
// reply is matched to the command it answers; "DATA" holds the client until
// the server has answered it, so the bytes after it are taken for a message
// only when the server takes them for one.
#include <charconv>

#include "filter/filter_list.h"
#include "session/capability_filter.h"
#include "session/mail_session.h"
#include "session/sasl.h"
#include "util/text.h"

namespace {
constexpr CaseRule kAnyCase = CaseRule::kIgnoreCase;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// "250-...", "250 ...", "250": a reply line; anything else is not.
bool IsReplyLine(std::string_view line) {
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2]))
        return false;
    return line.size() == 3 || line[3] == ' ' || line[3] == '-' || line[3] == '\r' ||
           line[3] == '\n';
}

// The chunk size of "BDAT <size> [LAST]"; 0 when it cannot be read.
uint64_t ChunkSize(std::string_view line) {
    std::string_view rest = line.substr(4);
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    uint64_t size = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), size);
    return size;
}
}  // namespace

void CSmtpSession::OnClientLine(std::string_view line) {
    // TLS with the proxy would hide every message from it; BDAT carries a
    // message as counted bytes the proxy does not filter. Neither is offered,
    // and a client that asks all the same is answered here, in turn.
    if (IsCommandWord(line, "STARTTLS", kAnyCase)) {
        AnswerLocally("454 4.7.0 TLS not available\r\n");
        return;
    }
    if (IsCommandWord(line, "BDAT", kAnyCase)) {
        AnswerLocally("502 5.5.1 BDAT not available\r\n");
        // Its chunk follows at once and is no command: it is dropped.
        SkipClientBytes(ChunkSize(line));
        return;
    }
    if (TakesLogin() && !SignedIn() && TakeLoginCommand(line))
        return;
    m_strLine.assign(line);
    FilterCommand(m_strLine, kBlockSize);
    const std::string_view command = m_strLine;
    if (IsCommandWord(command, "EHLO", kAnyCase)) {
        SendCommand(command, Reply::kCapabilities);
    } else if (IsCommandWord(command, "DATA", kAnyCase)) {
        SendCommand(command, Reply::kData);
        SetClientPhase(ClientPhase::kAwaitReply);
    } else if (IsCommandWord(command, "AUTH", kAnyCase)) {
        SendCommand(command, Reply::kAuth);
        SetClientPhase(ClientPhase::kAwaitReply);
    } else {
        SendCommand(command, Reply::kSingle);
    }
}

void CSmtpSession::OnServerLine(std::string_view line) {
    const std::optional<Reply> expected = Expected();
    if (!IsReplyLine(line) || !expected) {
        // Not a reply line, or a reply to nothing (a server that closes):
        // it goes on as it came.
        ToClient(line);
        return;
    }
    const bool last = line.size() == 3 || line[3] != '-';
    if (*expected == Reply::kCapabilities) {
        m_strReply.append(line);
        if (!last && m_strReply.size() <= kMaxHeldReply)
            return;
        // A reply too long to be a list of extensions goes on as it is.
        std::string reply = last ? FilterSmtpExtensions(m_strReply) : m_strReply;
        if (last && TakesLogin()) {
            m_strServerMechanisms.clear();
            reply = AdvertiseSmtpLogin(reply, &m_strServerMechanisms);
        }
        ToClientCopy(reply);
        m_strReply.clear();
        if (last)
            ReplyDone();
        return;
    }
    if (*expected == Reply::kSignIn) {
        OnSignInReply(line, last);
        return;
    }
    ToClient(line);
    if (!last)
        return;
    const std::string_view code = line.substr(0, 3);
    switch (*expected) {
        case Reply::kData:
            ReplyDone();
            if (code == "354") {
                BeginText(Text::kMessage);
                SetClientPhase(ClientPhase::kMessage);
            } else {
                // Refused: what the client sent after DATA are commands.
                SetClientPhase(ClientPhase::kCommands);
            }
            break;
        case Reply::kAuth:
            if (code == "334") {
                SetClientPhase(ClientPhase::kSaslLine);
            } else {
                ReplyDone();
                SetClientPhase(ClientPhase::kCommands);
            }
            break;
        default:
            ReplyDone();
            break;
    }
}

bool CSmtpSession::TakeLoginCommand(std::string_view line) {
    if (IsCommandWord(line, "AUTH", kAnyCase)) {
        std::string_view rest = line.substr(4);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
            rest.remove_suffix(1);
        const size_t blank = rest.find(' ');
        const std::string_view mechanism = rest.substr(0, blank);
        const std::string_view initial =
            blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        if (!BeginLocalSasl(mechanism, initial))
            AnswerLocally("504 5.5.4 Mavo: use AUTH PLAIN or LOGIN\r\n");
        return true;
    }
    // With tokens nothing of a transaction goes on before the sign-in; with a
    // stored password a client that does not log in is relayed as before.
    if (Method() == SignInMethod::kOAuth2) {
        for (std::string_view word : {"MAIL", "RCPT", "DATA", "VRFY", "EXPN", "ETRN"}) {
            if (IsCommandWord(line, word, kAnyCase)) {
                AnswerLocally("530 5.7.0 Mavo: sign in first (AUTH)\r\n");
                return true;
            }
        }
    }
    return false;
}

void CSmtpSession::OnSignInReply(std::string_view line, bool last) {
    if (!last)
        return;
    const std::string_view code = line.substr(0, 3);
    if (code == "334") {
        // LOGIN asks for the name, then the password; any other challenge
        // is a token refused with its reason, ended by an empty answer.
        std::string answer;
        if (m_nUpstreamLoginStep == 1) {
            answer = sasl::EncodeBase64(Grant().user);
            m_nUpstreamLoginStep = 2;
        } else if (m_nUpstreamLoginStep == 2) {
            answer = sasl::EncodeBase64(Grant().secret);
            m_nUpstreamLoginStep = 0;
        }
        answer += "\r\n";
        ToServerSecret(answer);
        sasl::Wipe(answer);
        return;
    }
    m_nUpstreamLoginStep = 0;
    ReplyDone();
    SignInStepDone(code[0] == '2', line);
}

std::string CSmtpSession::SaslChallenge(std::string_view base64) const {
    return "334 " + std::string(base64) + "\r\n";
}

void CSmtpSession::SendUpstreamLogin(const SignInGrant& grant) {
    const std::string& offered = m_strServerMechanisms;
    const auto offers = [&offered](std::string_view mechanism) {
        return offered.find(mechanism) != std::string::npos;
    };
    std::string line;
    if (grant.isToken) {
        // OAUTHBEARER only where the server offers it and not XOAUTH2.
        line = offers("OAUTHBEARER") && !offers("XOAUTH2")
                   ? "AUTH OAUTHBEARER " + sasl::OAuthBearerResponse(grant.user, grant.secret)
                   : "AUTH XOAUTH2 " + sasl::XOAuth2Response(grant.user, grant.secret);
    } else if (offers("LOGIN") && !offers("PLAIN")) {
        line = "AUTH LOGIN";
        m_nUpstreamLoginStep = 1;
    } else {
        line = "AUTH PLAIN " + sasl::PlainResponse(grant.user, grant.secret);
    }
    SendSecretCommand(line + "\r\n");
    sasl::Wipe(line);
}

std::string CSmtpSession::SignInReply(bool ok, std::string_view text) const {
    if (ok)
        return "235 2.7.0 Authentication successful\r\n";
    return "535 5.7.8 Mavo: " + std::string(text) + "\r\n";
}

void CSmtpSession::OnTextEnd(Text kind) {
    if (kind != Text::kMessage)
        return;
    m_bInMessage = false;
    CountMessage();
    // The server answers the message itself.
    ExpectReply(Reply::kMessageSent);
    SetClientPhase(ClientPhase::kCommands);
}

std::string CSmtpSession::ErrorReplyLine(std::string_view text) const {
    // An SMTP client expects a reply code: 421 closes the session.
    return "421 Mavo: " + std::string(text) + "\r\n";
}

void CSmtpSession::FilterCommand(std::string& line, size_t capacity) {
    if (CFilterList* filters = GetFilterList())
        filters->RewriteCommand(PROTO_SMTP, line, capacity);
}

bool CSmtpSession::IsClientSocket(const CConnSocket* socket) const {
    return socket != nullptr && socket == ClientSocket();
}
bool CSmtpSession::IsMessageSource(const CConnSocket* socket) const {
    return socket != nullptr && socket == ClientSocket();
}
CConnSocket* CSmtpSession::GetMessageTarget() const {
    return ServerSocket();
}
