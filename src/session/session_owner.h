// What a session needs of whoever runs it (the server core, or a test): to be
// let go, to know whether messages are filtered, and to report a failure the
// user may want to see. Sessions reach nothing above them but through this.
#pragma once

#include <string_view>

class CProxyConnection;

class CSessionOwner {
  public:
    virtual ~CSessionOwner() = default;
    // Takes the session out of the running set at once; it is destroyed
    // later, from the loop, so a session may call this from its own handler.
    virtual void RemoveSession(CProxyConnection* session) = 0;
    // False while the server runs without filtering: messages are still
    // parsed, rebuilt and counted.
    virtual bool IsFiltering() const = 0;
    // The session told its client why it ends (the text of its error reply).
    virtual void OnSessionFailure(const CProxyConnection& /*session*/,
                                  std::string_view /*reason*/) {}
    // A message went on unfiltered (`reason` says why and names it).
    virtual void OnUnfilteredMessage(const CProxyConnection& /*session*/,
                                     std::string_view /*reason*/) {}
};
