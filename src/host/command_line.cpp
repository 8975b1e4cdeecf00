/*
 * Turns the argument vector into one CCommandLine action and prints the usage and version texts.
 * Arguments are matched as whole words after the program path. Help, version and the first unknown
 * argument each end the scan at once, so no later argument is looked at.
 */
#include "host/command_line.h"

#include "mavo_version.h"

CCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CCommandLine line;
    bool console = false;
    // Starts at 1 because arguments[0] is the program path; a vector holding only the path, or an
    // empty one, gives kService.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-c" || argument == "--console") {
            console = true;
        } else if (argument == "--no-session-log") {
            line.sessionLines = false;
        } else if (argument == "-h" || argument == "--help") {
            line.action = CCommandLine::Action::kHelp;
            return line;
        } else if (argument == "--version") {
            line.action = CCommandLine::Action::kVersion;
            return line;
        } else {
            line.action = CCommandLine::Action::kError;
            line.error = "unknown argument '" + argument + "'";
            return line;
        }
    }
    // Example: {"rozediz", "--no-session-log", "-c"} gets here with console true and sessionLines
    // false, giving kConsole with no session lines.
    line.action = console ? CCommandLine::Action::kConsole : CCommandLine::Action::kService;
    return line;
}

void PrintServerUsage(std::ostream& out) {
    out << R"(usage: rozediz [-c] [--no-session-log]
       rozediz --help | --version

The Mavo mail-filtering proxy server. It reads the settings that
'mavoctl init' made and listens on the local ports of the configured servers.

  -c, --console      run in this terminal: one line per event on standard
                     error; Ctrl-C lets running transfers finish (up to 5 s),
                     a second Ctrl-C quits at once
  --no-session-log   no line for each mail session that fails
  -h, --help         this text
  --version          the version

Without -c it runs as a systemd service (Type=notify, see the user unit
rozediz.service) and logs to the system journal. See rozediz(8), mavo(5).
)";
}

void PrintServerVersion(std::ostream& out) {
    out << "rozediz " << MAVO_VERSION << '\n';
}
