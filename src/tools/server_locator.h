// Where the running server's control socket is. The server may have chosen
// its runtime folder from another environment than this shell's (another
// XDG_RUNTIME_DIR under systemd), so the record it keeps beside the registry
// is asked first, then the folder this environment names, then the usual
// ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/server_record.h"

struct CServerLocation {
    bool found = false;
    // The folder of the server's control socket (all endpoints of this
    // process are made there once found).
    std::string dir;
    // Where it was looked for, in order.
    std::vector<std::string> looked;
    // The server's record, when it keeps one for the socket found.
    std::optional<CServerRecord> record;
};

// Looks once per process; later calls return the first answer.
const CServerLocation& LocateServer();
// Looks again (after a start, or to read a fresh record).
const CServerLocation& RelocateServer();
// "no server is running (looked for its control socket in A, B)".
std::string NoServerText();
// The ports the running server could not open, with the reasons, from its
// record; empty when it opened them all or keeps no record.
std::string ListenFailuresOfServer();
