// What the page asks of `mavoctl ui`, carried out on its window thread: the
// view of the server, control commands through the control channel, and the
// settings through the very commands of mavoctl, so the page has the same
// checks and the same texts as the command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "tools/control_client.h"
#include "ui/ui_state.h"

// An answer for the page: the HTTP status and the JSON body.
struct CApiReply {
    int status = 200;
    nlohmann::json body;
};

class CUiApi {
  public:
    CUiApi(CUiState& state, CControlClient& client);

    // Window thread, about once a second: whether the server runs, its
    // record, the counters and the history's version.
    void Refresh();
    // The client's record handler: status, error texts, the stop question.
    int32_t OnRecord(uint32_t code, std::string_view bytes);

    // The requests of the page, window thread only.
    CApiReply Settings();
    // {"action": "filter.add", "fields": {...}, "args": [...], "password": "..."}
    CApiReply Change(const nlohmann::json& request);
    // {"command": "state", "args": ["0"]}
    CApiReply Control(const nlohmann::json& request);
    // {"protocol": "pop3", "message": "..."}
    CApiReply FilterTest(const nlohmann::json& request);
    CApiReply History();

    // How long the stop question waits for the page, and for a page that
    // went away (the server waits five minutes for the answer).
    static constexpr int kQuestionWaitMs = 280 * 1000;
    static constexpr int kPageGoneMs = 10 * 1000;

  private:
    void RefreshCounters();

    CUiState& m_state;
    CControlClient& m_client;
    bool m_bWasRunning = false;
    std::optional<mavo::platform::FileStamp> m_profileStamp;
    std::optional<mavo::platform::FileStamp> m_historyStamp;
    int64_t m_nHistoryVersion = 0;
};
