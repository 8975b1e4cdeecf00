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
            const bool agreed =
                m_nProtocol == PROTO_SMTP ? reply.rfind("220", 0) == 0 : reply.rfind("+OK", 0) == 0;
            if (!agreed)
                return Fail("TLS: the server refused " +
                            std::string(m_nProtocol == PROTO_SMTP ? "STARTTLS" : "STLS") + ": " +
                            FirstLine(reply));
            if (!m_strBuffer.empty())
                return Fail("TLS: the server sent data before the handshake");
            m_state = State::kStartTls;
            return m_state;
        }
        if (m_step == Step::kGreeting) {
            const bool ready =
                m_nProtocol == PROTO_SMTP ? reply.rfind("220", 0) == 0 : reply.rfind("+OK", 0) == 0;
            if (!ready)
                return Fail("TLS: the server's greeting: " + FirstLine(reply));
            m_strGreeting = reply;
            if (m_nProtocol == PROTO_SMTP) {
                m_strOutput += "EHLO localhost\r\n";
                m_step = Step::kEhlo;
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
