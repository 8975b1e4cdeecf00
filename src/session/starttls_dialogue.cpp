#include "session/starttls_dialogue.h"

#include <optional>
#include <vector>

#include "config/protocol.h"
#include "session/capability_filter.h"
#include "util/text.h"

namespace {

// The first line of a reply without its line end, for error texts; control
// bytes shown as '?' so the error line stays one line.
std::string FirstLine(std::string_view reply) {
    std::string line(reply.substr(0, reply.find_first_of("\r\n")));
    if (line.size() > 200)
        line.resize(200);
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = '?';
    }
    return line;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           IsCommandWord(text.substr(0, prefix.size()), prefix, CaseRule::kIgnoreCase);
}

// The IMAP greeting without its capability list, which may change once TLS
// is up (LOGINDISABLED goes, for one): the client asks again.
std::string WithoutCapabilityCode(std::string_view greeting) {
    std::string upper(greeting);
    for (char& c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const size_t open = upper.find("[CAPABILITY ");
    const size_t close = open == std::string::npos ? open : upper.find(']', open);
    if (close == std::string::npos)
        return std::string(greeting);
    size_t after = close + 1;
    if (after < greeting.size() && greeting[after] == ' ')
        ++after;
    return std::string(greeting.substr(0, open)) + std::string(greeting.substr(after));
}

constexpr std::string_view kImapTag = "mavo.0";

// The reply that agrees to start TLS, or that greets a client.
bool Agreed(int32_t protocol, std::string_view reply, bool greeting) {
    switch (protocol) {
        case PROTO_SMTP:
            return reply.rfind("220", 0) == 0;
        case PROTO_IMAP:
            return greeting ? StartsWithNoCase(reply, "* OK")
                            : StartsWithNoCase(reply, std::string(kImapTag) + " OK");
        default:
            return reply.rfind("+OK", 0) == 0;
    }
}

bool OffersStartTls(std::string_view reply) {
    // Every line after the first is "250-KEYWORD ..." or "250 KEYWORD ...".
    size_t at = reply.find('\n');
    while (at != std::string_view::npos && at + 1 < reply.size()) {
        std::string_view line = reply.substr(at + 1);
        if (line.size() > 4 && IsCommandWord(line.substr(4), "STARTTLS", CaseRule::kIgnoreCase))
            return true;
        at = reply.find('\n', at + 1);
    }
    return false;
}

}  // namespace

CStartTlsDialogue::CStartTlsDialogue(int32_t protocol) : m_nProtocol(protocol) {}

std::string CStartTlsDialogue::TakeOutput() {
    return std::move(m_strOutput);
}

CStartTlsDialogue::State CStartTlsDialogue::Fail(std::string text) {
    m_state = State::kFailed;
    m_strError = std::move(text);
    m_strOutput.clear();
    return m_state;
}

bool CStartTlsDialogue::NextReply(std::string* reply) {
    const std::optional<size_t> length = m_nProtocol == PROTO_SMTP
                                             ? SmtpReplyLength(m_strBuffer)
                                             : Pop3ReplyLength(m_strBuffer, false);
    if (!length)
        return false;
    reply->assign(m_strBuffer, 0, *length);
    m_strBuffer.erase(0, *length);
    return true;
}

CStartTlsDialogue::State CStartTlsDialogue::OnServerData(std::string_view data) {
    if (m_state != State::kWaiting)
        return m_state;
    m_strBuffer.append(data);
    std::string reply;
    while (m_state == State::kWaiting && NextReply(&reply)) {
        // Nothing may follow the reply that opens the handshake: such bytes
        // would be taken as if they had come over TLS (a known injection).
        if (m_step == Step::kStartTls) {
            // Untagged IMAP data may come before the tagged reply.
            if (m_nProtocol == PROTO_IMAP && reply.rfind("* ", 0) == 0)
                continue;
            if (!Agreed(m_nProtocol, reply, false))
                return Fail("TLS: the server refused " +
                            std::string(m_nProtocol == PROTO_POP3 ? "STLS" : "STARTTLS") + ": " +
                            FirstLine(reply));
            if (!m_strBuffer.empty())
                return Fail("TLS: the server sent data before the handshake");
            m_state = State::kStartTls;
            return m_state;
        }
        if (m_step == Step::kGreeting) {
            if (!Agreed(m_nProtocol, reply, true))
                return Fail("TLS: the server's greeting: " + FirstLine(reply));
            m_strGreeting = reply;
            if (m_nProtocol == PROTO_SMTP) {
                m_strOutput += "EHLO localhost\r\n";
                m_step = Step::kEhlo;
            } else if (m_nProtocol == PROTO_IMAP) {
                m_strGreeting = WithoutCapabilityCode(reply);
                m_strOutput += std::string(kImapTag) + " STARTTLS\r\n";
                m_step = Step::kStartTls;
            } else {
                m_strOutput += "STLS\r\n";
                m_step = Step::kStartTls;
            }
            continue;
        }
        // The EHLO reply.
        if (reply.rfind("250", 0) != 0)
            return Fail("TLS: the server refused EHLO: " + FirstLine(reply));
        if (!OffersStartTls(reply))
            return Fail("TLS: the server does not offer STARTTLS");
        m_strOutput += "STARTTLS\r\n";
        m_step = Step::kStartTls;
    }
    if (m_state == State::kWaiting && m_strBuffer.size() > kMaxReply)
        return Fail("TLS: the server's reply is too long");
    return m_state;
}
