#include "session/dot_scanner.h"

#include <optional>

#include "util/text.h"

void CDotScanner::Begin() {
    m_at = At::kStartAfterCrLf;
    m_bLastWasCr = false;
    m_strHeld.clear();
}

std::string CDotScanner::TakeHeld() {
    std::string held = std::move(m_strHeld);
    m_strHeld.clear();
    return held;
}

CDotScanner::Step CDotScanner::AtLineStart(std::string_view data, size_t start, bool afterCrLf) {
    // Only a line that starts with a dot can end the text.
    const size_t rest = data.size() - start;
    if (rest == 0 || data[start] != '.')
        return {0, Event::kNone};
    if (rest == 1)
        return {start, Event::kHold};
    if (data[start + 1] == '\n')
        return {start + 1, Event::kStuff};
    if (data[start + 1] != '\r')
        return {0, Event::kNone};
    if (rest == 2)
        return {start, Event::kHold};
    if (data[start + 2] != '\n')
        return {0, Event::kNone};
    if (afterCrLf)
        return {start, Event::kEnd, 3};
    return {start + 1, Event::kStuff};
}

CDotScanner::Step CDotScanner::Next(std::string_view data) {
    if (data.empty())
        return {0, Event::kNone};
    if (m_at != At::kMidLine) {
        const Step step = AtLineStart(data, 0, m_at == At::kStartAfterCrLf);
        if (step.event != Event::kNone) {
            if (step.event == Event::kHold) {
                m_strHeld.assign(data);
            } else {
                NoteConsumed(data.substr(0, step.length));
                if (step.event == Event::kStuff)
                    m_at = At::kMidLine;
            }
            return step;
        }
    }
    // Every other line start is just after a line feed followed by a dot.
    size_t from = 0;
    while (from < data.size()) {
        // The shared pair search: a full stop ends most lines of prose, a
        // line feed every line, the pair is rare.
        const std::optional<size_t> hit = FindWithin("\n.", data.substr(from), data.size() - from);
        if (!hit) {
            // A line feed at the very end leaves a line start for the next read.
            break;
        }
        const size_t lf = from + *hit;
        const bool afterCrLf = lf > 0 ? data[lf - 1] == '\r' : m_bLastWasCr;
        const Step step = AtLineStart(data, lf + 1, afterCrLf);
        if (step.event == Event::kHold) {
            m_strHeld.assign(data.substr(step.length));
            NoteConsumed(data.substr(0, step.length));
            return step;
        }
        if (step.event != Event::kNone) {
            NoteConsumed(data.substr(0, step.length));
            if (step.event == Event::kStuff)
                m_at = At::kMidLine;
            return step;
        }
        from = lf + 2;
    }
    NoteConsumed(data);
    return {data.size(), Event::kNone};
}

void CDotScanner::NoteConsumed(std::string_view text) {
    if (text.empty())
        return;
    const char last = text.back();
    if (last == '\n') {
        const bool cr = text.size() >= 2 ? text[text.size() - 2] == '\r' : m_bLastWasCr;
        m_at = cr ? At::kStartAfterCrLf : At::kStartAfterLf;
    } else {
        m_at = At::kMidLine;
    }
    m_bLastWasCr = last == '\r';
}
