// The client side of the control channel: owns a client window of its own
// (other clients may run beside it), sends commands to the server's window and
// takes the records the server sends back: status (8), error texts (12) and
// the stop question (15).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_channel.h"

// The 20-byte status record.
struct CStatusRecord {
    int32_t m_nSize = 0;
    int32_t m_nState = 0;
    int32_t m_nDefaultSmtp = 0;
    int32_t m_nDefaultPop3 = 0;
    int32_t m_nEnabled = 0;
};

// Null unless the bytes are a whole record that says it is 20 bytes long.
std::optional<CStatusRecord> DecodeStatusRecord(std::string_view bytes);
// "stopped", "running", "running without filtering", "quitting", "active".
std::string StateName(int32_t state);

class CControlClient {
  public:
    enum class Answer { kAsk, kYes, kNo };
    // Every record as it arrives, with its code and bytes; its result is the
    // reply (for the stop question: non-zero means yes).
    using RecordHandler = std::function<int32_t(uint32_t code, std::string_view bytes)>;

    CControlClient();
    ~CControlClient();
    CControlClient(const CControlClient&) = delete;
    CControlClient& operator=(const CControlClient&) = delete;

    bool ServerRunning();
    // Makes this process's client window so records reach it; false when it
    // cannot be made (WindowError says why).
    bool OwnWindow();
    bool HasWindow() const { return m_pChannel->HasWindow(); }
    std::string WindowError() const;

    // The server's reply, or none when no server runs.
    std::optional<intptr_t> Send(uint32_t code, uintptr_t wParam = 0, intptr_t lParam = 0);
    bool Reload() { return Send(CC_RELOAD).has_value(); }
    // Asks for a status record (needs the window); none when none came.
    std::optional<CStatusRecord> RequestStatus();
    // The last status record received.
    const std::optional<CStatusRecord>& LastStatus() const { return m_lastStatus; }

    // How the stop question is answered: on the terminal (no terminal: no), or fixed.
    void SetAnswer(Answer answer) { m_eAnswer = answer; }
    void SetRecordHandler(RecordHandler handler) { m_onRecord = std::move(handler); }

    // The answer to the stop question under the current setting.
    bool AnswerQuestion(std::string_view question) const;

  private:
    int32_t OnMessage(uint32_t code, int32_t value, const void* data);

    std::unique_ptr<CControlChannel> m_pChannel;
    std::optional<CStatusRecord> m_lastStatus;
    Answer m_eAnswer = Answer::kAsk;
    RecordHandler m_onRecord;
};
