// The command groups of mavoctl. Each takes the words after its own name and
// returns the exit status; bad input throws CUsageError before anything is
// changed, failures throw CCommandError.
#pragma once

#include <ostream>
#include <string_view>

#include "tools/args.h"

// Exit status when no server is running.
inline constexpr int kExitNoServer = 3;

// Value options of every command, so "--name value" parses the same everywhere.
CArgs ParseArgs(int argc, char** argv);

// status, start, stop, reload, quit, state, default, enabled, toggle.
bool IsControlCommand(std::string_view command);
int RunControlCommand(std::string_view command, CArgs& args);
int RunWatchCommand(CArgs& args);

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

void PrintUsage(std::ostream& out);
