// mavoctl: drives a running rozediz through its control channel and edits the
// settings it reads.
#include <iostream>

#include "tools/commands.h"

int main(int argc, char** argv) {
    try {
        CArgs args = ParseArgs(argc, argv);
        return RunCommand(args);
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
