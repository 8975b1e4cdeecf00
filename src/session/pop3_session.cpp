// The POP3 dialogue: every command line is recognised in order, whatever the
// reads, and every reply is matched to the command it answers, so each
// pipelined RETR and TOP is filtered; stored credentials replace the
// client's login.
#include "filter/filter_list.h"
#include "net/server_list.h"
#include "session/mail_session.h"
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
