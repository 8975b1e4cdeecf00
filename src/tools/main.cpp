// mavoctl: drives a running rozediz through its control channel and edits the
// settings it reads.
#include <iostream>

#include "mavo_version.h"
#include "tools/commands.h"

int main(int argc, char** argv) {
    try {
        CArgs args = ParseArgs(argc, argv);
        auto command = args.NextIf();
        if (args.Flag("version")) {
            std::cout << "mavoctl " << MAVO_VERSION << '\n';
            return 0;
        }
        if (!command && !args.Flag("help")) {
            PrintUsage(std::cerr);
            return 2;
        }
        if (!command || *command == "help" || args.Flag("help")) {
            PrintUsage(std::cout);
            return 0;
        }
        if (IsControlCommand(*command)) {
            return RunControlCommand(*command, args);
        }
        if (*command == "watch") {
            return RunWatchCommand(args);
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
        throw CUsageError("unknown command '" + *command + "' (see 'mavoctl help')");
    } catch (const CUsageError& error) {
        std::cerr << "mavoctl: " << error.what() << '\n';
        return 2;
    } catch (const CCommandError& error) {
        std::cerr << "mavoctl: " << error.what() << '\n';
        return error.Status();
    } catch (const std::exception& error) {
        std::cerr << "mavoctl: " << error.what() << '\n';
        return 1;
    }
}
