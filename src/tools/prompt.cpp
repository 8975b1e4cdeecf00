/*
 * Talks to the user through the controlling terminal, opened afresh for each question through
 * CTerminal, which owns the descriptor, writes the whole of a text and reads one bounded line.
 * PromptSecret turns echo off around its read and then puts the saved settings back. PromptYesNo
 * asks up to five times. ReadFirstLine reads a file instead of the terminal.
 */
#include "tools/prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

#include "tools/args.h"

namespace {

// The controlling terminal, closed on every path.
class CTerminal {
  public:
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of a process that has
    // none; O_CLOEXEC keeps the descriptor out of child programs.
    CTerminal() : m_fd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~CTerminal() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    CTerminal(const CTerminal&) = delete;
    CTerminal& operator=(const CTerminal&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    void Write(std::string_view text) const {
        while (!text.empty()) {
            ssize_t n = ::write(m_fd, text.data(), text.size());
            // A failed or zero-length write ends the loop without an error.
            if (n <= 0) {
                return;
            }
            text.remove_prefix(static_cast<size_t>(n));
        }
    }

    // One line without its line end; nullopt at end of input. Bounded so a
    // stuck terminal cannot make the line grow without end.
    std::optional<std::string> ReadLine() const {
        std::string line;
        char c = 0;
        // After 4096 bytes the rest of the line stays unread in the terminal.
        while (line.size() < 4096) {
            ssize_t n = ::read(m_fd, &c, 1);
            if (n <= 0) {
                // A partial line before end of input is still returned.
                return line.empty() ? std::nullopt : std::optional<std::string>(line);
            }
            if (c == '\n') {
                break;
            }
            line += c;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return line;
    }

  private:
    int m_fd;
};

}  // namespace

std::optional<std::string> PromptSecret(std::string_view question) {
    CTerminal tty;
    if (!tty.IsOpen()) {
        return std::nullopt;
    }
    termios saved{};
    bool echoOff = ::tcgetattr(tty.Fd(), &saved) == 0;
    if (echoOff) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the newline, so the cursor moves on after the hidden answer.
        quiet.c_lflag |= ECHONL;
        // echoOff stays true only when the change took, and the saved settings are restored only
        // then.
        echoOff = ::tcsetattr(tty.Fd(), TCSAFLUSH, &quiet) == 0;
    }
    tty.Write(question);
    auto line = tty.ReadLine();
    if (echoOff) {
        ::tcsetattr(tty.Fd(), TCSAFLUSH, &saved);
    }
    return line;
}

std::optional<bool> PromptYesNo(std::string_view question) {
    CTerminal tty;
    if (!tty.IsOpen()) {
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        tty.Write(question);
        tty.Write(" [y/n] ");
        auto line = tty.ReadLine();
        if (!line) {
            return std::nullopt;
        }
        // Only the first character decides, so "yes" and "Yep" both count as yes; an empty or
        // other answer asks again.
        if (!line->empty() && (line->front() == 'y' || line->front() == 'Y')) {
            return true;
        }
        if (!line->empty() && (line->front() == 'n' || line->front() == 'N')) {
            return false;
        }
    }
    return std::nullopt;
}

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw CUsageError("cannot read " + path);
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}
