/*
 * Runs a command body inside this process as if it were a process of its own. Standard output and
 * error are caught in strings for the call, and each exception kind becomes an exit status. The
 * error text loses its program-name prefix. The global options and settings store are destroyed
 * afterwards so that nothing carries into the next command.
 */
#include "ui/command_runner.h"

#include <iostream>
#include <sstream>

#include "config/options.h"
#include "config/settings_store.h"
#include "tools/commands.h"

namespace {

// Takes over a stream for its lifetime.
class CCapture {
  public:
    explicit CCapture(std::ostream& stream)
        : m_stream(stream), m_old(stream.rdbuf(m_text.rdbuf())) {}
    ~CCapture() { m_stream.rdbuf(m_old); }
    CCapture(const CCapture&) = delete;
    CCapture& operator=(const CCapture&) = delete;
    std::string Text() const { return m_text.str(); }

  private:
    std::ostream& m_stream;
    std::ostringstream m_text;
    std::streambuf* m_old;
};

// "mavoctl: a\nmavoctl: b\n" -> "a\nb".
std::string WithoutProgramName(const std::string& text) {
    std::string out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("mavoctl: ", 0) == 0)
            line.erase(0, 9);
        out += (out.empty() ? "" : "\n") + line;
    }
    return out;
}

}  // namespace

CCommandOutcome RunInProcess(const std::vector<std::string>& words) {
    return RunCaught([&] {
        CArgs args = ParseWords(words);
        return RunCommand(args);
    });
}

CCommandOutcome RunCaught(const std::function<int()>& body) {
    CCommandOutcome outcome;
    {
        CCapture out(std::cout);
        CCapture err(std::cerr);
        try {
            outcome.status = body();
        } catch (const CUsageError& error) {
            std::cerr << error.what() << '\n';
            outcome.status = 2;
        } catch (const CCommandError& error) {
            std::cerr << error.what() << '\n';
            outcome.status = error.Status();
        } catch (const std::exception& error) {
            std::cerr << error.what() << '\n';
            outcome.status = 1;
        }
        outcome.out = out.Text();
        outcome.error = WithoutProgramName(err.Text());
    }
    // Each command starts from nothing, as in a process of its own: options
    // loaded now would be the defaults of keys missing next time.
    DestroyOptions();
    DestroySettingsStore();
    return outcome;
}
