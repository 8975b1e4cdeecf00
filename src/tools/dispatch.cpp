// Which command group takes a command line.
#include <iostream>

#include "mavo_version.h"
#include "tools/commands.h"

int RunCommand(CArgs& args) {
    // The command word is taken before flags are checked, so --version and --help work with or
    // without a command.
    auto command = args.NextIf();
    // --version wins over everything else, even an unknown command.
    if (args.Flag("version")) {
        std::cout << "mavoctl " << MAVO_VERSION << '\n';
        return 0;
    }
    // A bare "mavoctl" prints usage on stderr and exits 2; with --help the same text goes to
    // stdout with exit 0.
    if (!command && !args.Flag("help")) {
        PrintUsage(std::cerr);
        return 2;
    }
    if (!command || *command == "help" || args.Flag("help")) {
        PrintUsage(std::cout);
        return 0;
    }
    // Control commands are matched first by their list of names; every other group has one fixed
    // word.
    if (IsControlCommand(*command)) {
        return RunControlCommand(*command, args);
    }
    if (*command == "watch") {
        return RunWatchCommand(args);
    }
    if (*command == "ui") {
        return RunUiCommand(args);
    }
    if (*command == "init") {
        return RunInitCommand(args);
    }
    if (*command == "server") {
        return RunServerCommand(args);
    }
    if (*command == "filter") {
        return RunFilterCommand(args);
    }
    if (*command == "schema") {
        return RunSchemaCommand(args);
    }
    if (*command == "autoselect") {
        return RunAutoSelectCommand(args);
    }
    if (*command == "option") {
        return RunOptionCommand(args);
    }
    if (*command == "stats") {
        return RunStatsCommand(args);
    }
    if (*command == "check") {
        return RunCheckCommand(args);
    }
    if (*command == "oauth") {
        return RunOAuthCommand(args);
    }
    // Unknown words are usage errors thrown to the caller, not printed here.
    throw CUsageError("unknown command '" + *command + "' (see 'mavoctl help')");
}
