// The command groups of mavoctl. Each takes the words after its own name and
// returns the exit status; bad input throws CUsageError before anything is
// changed, failures throw CCommandError.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/args.h"

// Exit status when no server is running.
inline constexpr int kExitNoServer = 3;

// Value options of every command, so "--name value" parses the same everywhere.
CArgs ParseArgs(int argc, char** argv);
CArgs ParseWords(std::vector<std::string> words);

// One command line after the program name, as main() runs it: its exit
// status; bad input and failures are thrown as described above.
int RunCommand(CArgs& args);

// status, start, stop, reload, quit, state, default, enabled, toggle.
bool IsControlCommand(std::string_view command);
int RunControlCommand(std::string_view command, CArgs& args);
int RunWatchCommand(CArgs& args);
// ui [--port N] [--no-browser] [--idle-timeout SECONDS]: the local web page.
int RunUiCommand(CArgs& args);

// A control command's message, from the words a user types after mavoctl
// ("state 0", "default pop3 1", ...), with the same checks; a usage error
// for anything else.
struct CControlRequest {
    uint32_t code;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};
CControlRequest ParseControlRequest(std::string_view name, CArgs& args);
// Whether the request opens the listeners (and so fails when a port stays closed).
bool OpensListeners(const CControlRequest& request);

int RunInitCommand(CArgs& args);
int RunServerCommand(CArgs& args);
int RunFilterCommand(CArgs& args);
int RunSchemaCommand(CArgs& args);
int RunAutoSelectCommand(CArgs& args);
int RunOptionCommand(CArgs& args);
int RunStatsCommand(CArgs& args);
// check [--repair]: exit 1 when something does not read back as written.
int RunCheckCommand(CArgs& args);
int RunOAuthCommand(CArgs& args);

// `filter test` on a message text: the text as the current schema's filters
// of `protocol` leave it (LF-only text stays LF-only). Log files are not
// written; `skippedLogs` tells whether a filter would have written one.
std::string FilterMessageText(const std::string& text, int32_t protocol, bool* skippedLogs);

// Every option with its value as loaded into GetOptions(), for listings.
struct COptionDescription {
    std::string key;
    int32_t value;
    bool common;
    // port, count, flag, state or number: what `option set` accepts.
    std::string type;
    std::string meaning;
};
std::vector<COptionDescription> DescribeOptions();

void PrintUsage(std::ostream& out);
