// Finds where a dot-terminated text (a message, a multi-line reply) ends, and
// the lines holding only a dot that a lenient peer, one that takes a bare LF
// for a line end, could read as its end. Only CR LF "." CR LF ends the text;
// such a lenient lone dot is doubled on its way, so every peer ends the text
// exactly where the proxy does. Reads may split the text anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class CDotScanner {
  public:
    enum class Event {
        kNone,   // the whole piece is text
        kStuff,  // the piece ends with a lone dot: send one more "." after it
        kEnd,    // the piece is the last text; the terminator follows it
        kHold,   // the rest of the data may start a terminator: kept for the next read
    };
    struct Step {
        size_t length;  // bytes of the data that are text, from its start
        Event event;
        // kEnd: terminator bytes right after the text (".\r\n": 3)
        size_t terminator = 0;
    };

    // At the start of a text: as if just after CR LF.
    void Begin();
    // The first step through `data`; feed what follows it in the next call
    // (after kHold, the next read's data).
    Step Next(std::string_view data);
    // Bytes kept back by kHold, to go before the next read's data.
    std::string TakeHeld();
    bool HasHeld() const { return !m_strHeld.empty(); }

  private:
    // Where the previous bytes left off: within a line, or at a line start
    // after CR LF or after a bare LF.
    enum class At { kMidLine, kStartAfterCrLf, kStartAfterLf };
    // Looks at a line start (`dot` is the position of its first byte).
    Step AtLineStart(std::string_view data, size_t start, bool afterCrLf);
    void NoteConsumed(std::string_view text);

    At m_at = At::kStartAfterCrLf;
    bool m_bLastWasCr = false;
    std::string m_strHeld;
};
