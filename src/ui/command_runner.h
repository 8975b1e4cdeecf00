// Runs mavoctl commands inside `mavoctl ui`, on its window thread, exactly as
// the command line runs them: the same checks, the same texts. What they
// print is caught instead of reaching the terminal.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct CCommandOutcome {
    int status = 0;
    // What the command printed on standard output.
    std::string out;
    // The error or warnings it printed, without the "mavoctl: " in front.
    std::string error;
    bool Ok() const { return status == 0; }
};

// `words` are what a user would type after "mavoctl". Window thread only.
CCommandOutcome RunInProcess(const std::vector<std::string>& words);
// Runs `body` the same way: its result is the status, what it prints and
// throws is caught.
CCommandOutcome RunCaught(const std::function<int()>& body);
