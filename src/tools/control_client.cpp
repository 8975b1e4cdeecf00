/*
 * Decodes the server's fixed 20-byte status record, names its state codes and wraps a control
 * channel as a client. The constructor locates the server and gives the channel a callback that
 * routes every incoming record to OnMessage. OnMessage keeps the last decoded status in
 * m_lastStatus. It then hands the record to an installed record handler, or answers the stop
 * question itself when no handler is set. RequestStatus clears the stored status, asks the server
 * for a record and returns whatever OnMessage stored by the time that request returns.
 */
#include "tools/control_client.h"

#include <cstring>

#include "tools/prompt.h"
#include "tools/server_locator.h"

namespace {

// Little-endian: byte 3 is shifted in first and ends up most significant, so the bytes 14 00 00 00
// (hex) give 20.
int32_t ReadLittleEndian32(const unsigned char* bytes) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return static_cast<int32_t>(value);
}

}  // namespace

std::optional<CStatusRecord> DecodeStatusRecord(std::string_view bytes) {
    // Both the byte count and the record's own size field must be 20; anything else is rejected
    // rather than partly read.
    if (bytes.size() != 20) {
        return std::nullopt;
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    CStatusRecord record;
    record.m_nSize = ReadLittleEndian32(raw);
    record.m_nState = ReadLittleEndian32(raw + 4);
    record.m_nDefaultSmtp = ReadLittleEndian32(raw + 8);
    record.m_nDefaultPop3 = ReadLittleEndian32(raw + 12);
    record.m_nEnabled = ReadLittleEndian32(raw + 16);
    if (record.m_nSize != 20) {
        return std::nullopt;
    }
    return record;
}

std::string StateName(int32_t state) {
    switch (state) {
        case 0:
            return "stopped";
        case 1:
            return "running";
        case 2:
            return "running without filtering";
        case 3:
            return "quitting";
        case 4:
            return "active";
        default:
            // Codes outside 0 to 4 map to "unknown".
            return "unknown";
    }
}

CControlClient::CControlClient()
    : m_pChannel(std::make_unique<CControlChannel>(
          false, [this](uint32_t code, int32_t value, const void* data) {
              return OnMessage(code, value, data);
          })) {
    // Before any endpoint is looked for or made: they live where the server's is.
    LocateServer();
}

CControlClient::~CControlClient() = default;

bool CControlClient::ServerRunning() {
    return m_pChannel->IsPeerPresent();
}

bool CControlClient::OwnWindow() {
    return m_pChannel->HasWindow() || m_pChannel->Create();
}

std::string CControlClient::WindowError() const {
    if (m_pChannel->HasWindow())
        return "";
    if (!m_pChannel->CreateError().empty())
        return m_pChannel->OwnEndpointPath() + ": " + m_pChannel->CreateError();
    return "no control window was made";
}

std::optional<intptr_t> CControlClient::Send(uint32_t code, uintptr_t wParam, intptr_t lParam) {
    LResult result = m_pChannel->SendToPeer(code, wParam, lParam);
    // A -1 reply counts as no server only when the peer is also gone; with the peer present, -1 is
    // passed back as the server's reply.
    if (result == -1 && !m_pChannel->IsPeerPresent()) {
        return std::nullopt;
    }
    return result;
}

std::optional<CStatusRecord> CControlClient::RequestStatus() {
    // Cleared first so a status from an earlier request is never returned for this one.
    m_lastStatus.reset();
    // Without our own window the record could not arrive, so nothing is sent.
    if (!m_pChannel->HasWindow() || !m_pChannel->IsPeerPresent()) {
        return std::nullopt;
    }
    m_pChannel->SendRecord(CC_STATUS, 0, nullptr);
    return m_lastStatus;
}

int32_t CControlClient::OnMessage(uint32_t code, int32_t value, const void* data) {
    if (code != CC_STATUS && code != CC_ERROR_TEXT && code != CC_QUESTION) {
        return 0;
    }
    std::string_view bytes;
    // value is the byte count; a null pointer or a count of zero or less gives an empty view,
    // which DecodeStatusRecord then rejects.
    if (data != nullptr && value > 0) {
        bytes = std::string_view(static_cast<const char*>(data), static_cast<size_t>(value));
    }
    if (code == CC_STATUS) {
        // The status is stored before any handler runs, so LastStatus sees it even when a handler
        // is installed.
        if (auto record = DecodeStatusRecord(bytes)) {
            m_lastStatus = record;
        }
    }
    // An installed handler takes all three record kinds, and its result is the reply in place of
    // the built-in answer below.
    if (m_onRecord) {
        return m_onRecord(code, bytes);
    }
    if (code == CC_QUESTION) {
        return AnswerQuestion(bytes) ? 1 : 0;
    }
    return 0;
}

bool CControlClient::AnswerQuestion(std::string_view question) const {
    switch (m_eAnswer) {
        case Answer::kYes:
            return true;
        case Answer::kNo:
            return false;
        case Answer::kAsk:
            break;
    }
    // When the prompt gives no answer, as with no terminal, the question is answered no.
    return PromptYesNo("rozediz asks: " + std::string(question)).value_or(false);
}
