/*
 * Holds the view, the last server messages, the open question and its answer under one mutex, so
 * the page's HTTP threads and the window thread can use them at once. Ask keeps the lock only
 * between waits: the condition variable releases it while sleeping, so View and Answer can run
 * meanwhile, and Answer wakes it. Touch moves the time that Ask compares with `pageGone`.
 */
#include "ui/ui_state.h"

namespace {

// Error texts kept for the page; older ones have been seen or are stale.
constexpr size_t kMessagesKept = 10;

}  // namespace

void CUiState::SetView(const std::string& key, nlohmann::json value) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_view[key] = std::move(value);
}

void CUiState::AddServerMessage(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Ids count up from 1 and are never reused, so the page can tell new texts from shown ones;
    // the eleventh push drops id 1.
    m_messages.push_back({{"id", ++m_nMessages}, {"text", text}});
    if (m_messages.size() > kMessagesKept)
        m_messages.pop_front();
}

nlohmann::json CUiState::View() {
    std::lock_guard<std::mutex> guard(m_lock);
    nlohmann::json view = m_view;
    view["messages"] = nlohmann::json::array();
    for (const auto& message : m_messages)
        view["messages"].push_back(message);
    // An answered question that Ask has not yet cleared is shown as none, so the page cannot offer
    // it again.
    if (m_question && !m_answer)
        view["question"] = {{"id", m_nQuestion}, {"text", *m_question}};
    else
        view["question"] = nullptr;
    return view;
}

bool CUiState::Ask(const std::string& question, std::chrono::milliseconds limit,
                   std::chrono::milliseconds pageGone) {
    std::unique_lock<std::mutex> lock(m_lock);
    // A new id, so a late answer to an earlier question fails the id check in Answer.
    ++m_nQuestion;
    m_question = question;
    m_answer.reset();
    const Clock::time_point deadline = Clock::now() + limit;
    while (!m_answer) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline || now - m_lastTouch > pageGone)
            break;
        // Woken by the answer; otherwise looks again whether the page is still there.
        m_answered.wait_for(lock, std::chrono::milliseconds(250));
    }
    const bool yes = m_answer.value_or(false);
    m_question.reset();
    m_answer.reset();
    return yes;
}

bool CUiState::Answer(int64_t id, bool yes) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_question || m_answer || id != m_nQuestion)
            return false;
        m_answer = yes;
    }
    m_answered.notify_all();
    return true;
}

void CUiState::Touch() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lastTouch = Clock::now();
}

CUiState::Clock::time_point CUiState::LastTouch() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastTouch;
}
