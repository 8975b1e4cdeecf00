// The few plain-text exchanges the proxy has with a real server before TLS
// starts on a STARTTLS entry: POP3 greeting, "STLS", "+OK"; SMTP greeting,
// "EHLO", "STARTTLS", "220"; IMAP greeting, "STARTTLS", tagged "OK". The server's greeting is kept to be relayed to
// the mail client once TLS is up, as if nothing had happened in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CStartTlsDialogue {
  public:
    enum class State {
        kWaiting,   // more server text needed; send Output() first if any
        kStartTls,  // the server agreed: start the TLS handshake now
        kFailed,    // Error() says why; nothing goes to the client
    };

    // Longest server text that may wait for the end of one reply.
    static constexpr size_t kMaxReply = 64 * 1024;

    // protocol: 0 SMTP, 1 POP3, 4 IMAP.
    explicit CStartTlsDialogue(int32_t protocol);

    // Takes server text; the bytes to write to the server, if any, are in
    // TakeOutput() afterwards.
    State OnServerData(std::string_view data);
    std::string TakeOutput();
    State GetState() const { return m_state; }
    const std::string& Error() const { return m_strError; }
    // The server's greeting, complete with its line end.
    const std::string& Greeting() const { return m_strGreeting; }

  private:
    enum class Step { kGreeting, kEhlo, kStartTls };
    State Fail(std::string text);
    bool NextReply(std::string* reply);

    int32_t m_nProtocol;
    Step m_step = Step::kGreeting;
    State m_state = State::kWaiting;
    std::string m_strBuffer;
    std::string m_strOutput;
    std::string m_strGreeting;
    std::string m_strError;
};
