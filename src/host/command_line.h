// The server's command line: "-c" (or "--console") runs it in the terminal,
// nothing runs it as a service; --help and --version answer and exit. Every
// argument is a whole word: "-config" is not "-c".
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct CCommandLine {
    enum class Action { kService, kConsole, kHelp, kVersion, kError };
    Action action = Action::kService;
    // Whether each failed session gets a line (console or system log).
    bool sessionLines = true;
    // For kError: what was wrong, one line.
    std::string error;
};

// `arguments` includes the program path first.
CCommandLine ParseCommandLine(const std::vector<std::string>& arguments);
void PrintServerUsage(std::ostream& out);
void PrintServerVersion(std::ostream& out);
