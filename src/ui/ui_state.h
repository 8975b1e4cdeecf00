// What the page's HTTP threads and the window thread of `mavoctl ui` share:
// the last view of the server (kept up to date by the window thread, read by
// the page at any time, even while the window thread waits for the page's
// answer to the stop question), the question itself, and when the page last
// asked for anything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class CUiState {
  public:
    using Clock = std::chrono::steady_clock;

    // Window thread: the parts of the view, each a JSON value.
    void SetView(const std::string& key, nlohmann::json value);
    // Window thread: an error text the server sent (the last few are kept).
    void AddServerMessage(const std::string& text);
    // Any thread: the whole view, with the question when one is open.
    nlohmann::json View();

    // Window thread: shows the question and waits until the page answers it,
    // `limit` passes, or no page has asked for anything for `pageGone`.
    // False (no) unless the page said yes.
    bool Ask(const std::string& question, std::chrono::milliseconds limit,
             std::chrono::milliseconds pageGone);
    // HTTP thread: the page's answer to question `id`; false when that
    // question is no longer open.
    bool Answer(int64_t id, bool yes);

    // Any thread: a request of the page came in.
    void Touch();
    Clock::time_point LastTouch();

  private:
    std::mutex m_lock;
    std::condition_variable m_answered;
    nlohmann::json m_view = nlohmann::json::object();
    std::deque<nlohmann::json> m_messages;
    int64_t m_nMessages = 0;
    int64_t m_nQuestion = 0;
    std::optional<std::string> m_question;
    std::optional<bool> m_answer;
    Clock::time_point m_lastTouch = Clock::now();
};
