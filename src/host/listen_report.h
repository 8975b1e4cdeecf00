// What the server listens on, told after every change of its listeners: one
// event line, the service manager's STATUS= and the record control clients
// read (control/server_record.h).
#pragma once

#include <string>

class CListenerSet;

// Called after the listeners were opened (start, reload, start command) or
// closed (stop command, state 0).
void ReportListeners(const CListenerSet& listeners);
// The STATUS= text of the last report ("Running" before the first).
std::string ListenStatus();
