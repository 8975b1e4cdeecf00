// What the listener set needs of whoever runs it (the server core, or a
// test): a session for each waiting client, the report of ports that could
// not be opened, and the default-server slots it changes at run time.
#pragma once

#include <cstdint>
#include <string>

class CListenSocket;

class CListenerSetOwner {
  public:
    virtual ~CListenerSetOwner() = default;
    // A listener has a waiting client. May stop the listeners (a reload).
    virtual void OpenSession(CListenSocket& listenSocket) = 0;
    // Comma-separated ports that failed to open during a start.
    virtual void ReportListenFailure(const std::string& ports) = 0;
    // A rule chose another default server: option word `index` takes
    // `value`, and the control client hears of it.
    virtual void ChangeDefaultServer(int32_t index, int32_t value) = 0;
    // The status changed without a command (POP3 rotation).
    virtual void StatusChanged() = 0;
};
