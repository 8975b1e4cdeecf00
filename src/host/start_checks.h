// Why the server cannot start, in the words a user acts on.
#pragma once

#include <string>

class CControlChannel;

// "already running (pid N, control socket PATH)", or what kept the control
// socket from being made.
std::string ControlChannelProblem(const CControlChannel& channel);
// The same for a server that runs with another runtime folder, found through
// the record it keeps beside the registry; empty when there is none.
std::string OtherServerProblem();
