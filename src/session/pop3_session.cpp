// The POP3 dialogue: every command line is recognised in order, whatever the
// reads, and every reply is matched to the command it answers, so each
// pipelined RETR and TOP is filtered; stored credentials replace the
// client's login.
#include "filter/filter_list.h"
#include "net/server_list.h"
#include "session/mail_session.h"
#include "session/sasl.h"
#include "util/text.h"

namespace {
constexpr CaseRule kAnyCase = CaseRule::kIgnoreCase;

// The line end of `line` ("\r\n", "\n" or none).
std::string_view LineEnd(std::string_view line) {
    if (line.ends_with("\r\n"))
        return "\r\n";
    if (line.ends_with("\n"))
        return "\n";
    return {};
}

// The command has no argument ("LIST", "UIDL", "AUTH" alone list all).
bool HasNoArgument(std::string_view line, std::string_view word) {
    std::string_view rest = line.substr(word.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\r' || rest.front() == '\n'))
        rest.remove_prefix(1);
    return rest.empty();
}
}  // namespace

void CPop3Session::OnClientLine(std::string_view line) {
    // TLS with the proxy would hide every message from it.
    if (IsCommandWord(line, "STLS", kAnyCase)) {
        AnswerLocally("-ERR TLS is not available here\r\n");
        return;
    }
    if (TakesLogin() && !SignedIn() && TakeLoginCommand(line))
        return;
    m_strLine.assign(line);
    FilterCommand(m_strLine, kBlockSize);
    const std::string_view command = m_strLine;
    Reply reply = Reply::kSingle;
    if (IsCommandWord(command, "RETR", kAnyCase)) {
        reply = Reply::kMessage;
    } else if (IsCommandWord(command, "TOP", kAnyCase)) {
        reply = Reply::kPreview;
    } else if (IsCommandWord(command, "CAPA", kAnyCase)) {
        reply = Reply::kCapabilities;
    } else if (IsCommandWord(command, "LIST", kAnyCase) ||
               IsCommandWord(command, "UIDL", kAnyCase)) {
        reply = HasNoArgument(command, "LIST") ? Reply::kMultiLine : Reply::kSingle;
    } else if (IsCommandWord(command, "AUTH", kAnyCase)) {
        reply = HasNoArgument(command, "AUTH") ? Reply::kMultiLine : Reply::kAuth;
    }
    SendCommand(command, reply);
    if (reply == Reply::kAuth)
        SetClientPhase(ClientPhase::kAwaitReply);
}

void CPop3Session::OnServerLine(std::string_view line) {
    const bool ok = line.starts_with("+OK");
    const bool error = line.starts_with("-ERR");
    const std::optional<Reply> expected = Expected();
    if (!expected) {
        ToClient(line);
        return;
    }
    switch (*expected) {
        case Reply::kSignIn:
            if (ok || error) {
                ReplyDone();
                SignInStepDone(ok, line);
            } else if (line.starts_with("+")) {
                // A token refused with a challenge holding the reason: the
                // empty answer ends the exchange with an error.
                ToServerCopy("\r\n");
            }
            return;
        case Reply::kAuth:
            if (ok || error) {
                ToClient(line);
                ReplyDone();
                SetClientPhase(ClientPhase::kCommands);
            } else if (line.starts_with("+")) {
                // A challenge: the client's next line answers it.
                ToClient(line);
                SetClientPhase(ClientPhase::kSaslLine);
            } else {
                ToClient(line);
            }
            return;
        case Reply::kMultiLine:
        case Reply::kCapabilities:
        case Reply::kMessage:
        case Reply::kPreview:
            if (ok) {
                if (*expected == Reply::kCapabilities) {
                    BeginText(Text::kCapabilities, line);
                    return;
                }
                ToClient(line);
                if (*expected == Reply::kMessage) {
                    // The status line counts as part of the message.
                    m_nSourceBytes += static_cast<int64_t>(line.size());
                    m_nTargetBytes += static_cast<int64_t>(line.size());
                }
                BeginText(*expected == Reply::kMultiLine ? Text::kRelay
                          : *expected == Reply::kMessage ? Text::kMessage
                                                         : Text::kPreview);
                return;
            }
            ToClient(line);
            if (error)
                ReplyDone();
            return;
        default:
            // Anything but a status line belongs to no reply we wait for
            // (the rest of an unknown multi-line reply): it goes on.
            ToClient(line);
            if (ok || error)
                ReplyDone();
            return;
    }
}

bool CPop3Session::TakeLoginCommand(std::string_view line) {
    const bool tokens = Method() == SignInMethod::kOAuth2;
    const auto argument = [line](size_t word) {
        std::string_view rest = line.substr(std::min(word, line.size()));
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
            rest.remove_suffix(1);
        return rest;
    };
    if (IsCommandWord(line, "AUTH", kAnyCase) && !argument(4).empty()) {
        const std::string_view rest = argument(4);
        const size_t blank = rest.find(' ');
        const std::string_view mechanism = rest.substr(0, blank);
        const std::string_view initial =
            blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        if (!BeginLocalSasl(mechanism, initial))
            AnswerLocally(SignInReply(false, "sign in with USER and PASS, or AUTH PLAIN or LOGIN"));
        return true;
    }
    if (IsCommandWord(line, "APOP", kAnyCase)) {
        AnswerLocally(SignInReply(false, "APOP is not offered here; sign in with USER and PASS"));
        return true;
    }
    // With a stored password, USER and PASS are rewritten on their way.
    if (!tokens)
        return false;
    if (IsCommandWord(line, "USER", kAnyCase)) {
        m_strUser = std::string(argument(4));
        AnswerLocally("+OK\r\n");
        return true;
    }
    if (IsCommandWord(line, "PASS", kAnyCase)) {
        if (m_strUser.empty()) {
            AnswerLocally(SignInReply(false, "send USER first"));
            return true;
        }
        StartSignIn(m_strUser, std::string(argument(4)));
        return true;
    }
    // Nothing else reaches the server before the sign-in.
    if (IsCommandWord(line, "CAPA", kAnyCase) || IsCommandWord(line, "QUIT", kAnyCase) ||
        IsCommandWord(line, "AUTH", kAnyCase))
        return false;
    AnswerLocally(SignInReply(false, "sign in first"));
    return true;
}

std::string CPop3Session::SaslChallenge(std::string_view base64) const {
    return "+ " + std::string(base64) + "\r\n";
}

void CPop3Session::SendUpstreamLogin(const SignInGrant& grant) {
    if (grant.isToken) {
        // OAUTHBEARER only where the server offers it and not XOAUTH2.
        const bool bearer = m_strServerMechanisms.find("OAUTHBEARER") != std::string::npos &&
                            m_strServerMechanisms.find("XOAUTH2") == std::string::npos;
        std::string line =
            bearer ? "AUTH OAUTHBEARER " + sasl::OAuthBearerResponse(grant.user, grant.secret)
                   : "AUTH XOAUTH2 " + sasl::XOAuth2Response(grant.user, grant.secret);
        SendSecretCommand(line + "\r\n");
        sasl::Wipe(line);
        return;
    }
    SendSecretCommand("USER " + grant.user + "\r\n");
    std::string pass = "PASS " + grant.secret + "\r\n";
    SendSecretCommand(pass);
    sasl::Wipe(pass);
}

std::string CPop3Session::SignInReply(bool ok, std::string_view text) const {
    if (ok)
        return text.starts_with("+OK") ? std::string(text) + "\r\n" : "+OK Logged in.\r\n";
    return "-ERR Mavo: " + std::string(text) + " \r\n";
}

void CPop3Session::FilterCommand(std::string& line, size_t capacity) {
    const CServerEntry* entry = ServerEntry();
    if (entry && !entry->m_strUser.empty() && !entry->m_strPassword.empty()) {
        // Stored credentials replace whatever the client sends, in any case.
        const std::string end(LineEnd(line));
        if (IsCommandWord(line, "USER", kAnyCase)) {
            line = "USER " + entry->m_strUser + end;
        } else if (IsCommandWord(line, "PASS", kAnyCase)) {
            line = "PASS " + entry->m_strPassword + end;
        }
    }
    if (CFilterList* filters = GetFilterList())
        filters->RewriteCommand(PROTO_POP3, line, capacity);
}

bool CPop3Session::IsClientSocket(const CConnSocket* socket) const {
    return socket != nullptr && socket == ClientSocket();
}
bool CPop3Session::IsMessageSource(const CConnSocket* socket) const {
    return socket != nullptr && socket == ServerSocket();
}
CConnSocket* CPop3Session::GetMessageTarget() const {
    return ClientSocket();
}
