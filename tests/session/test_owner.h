// A session owner for tests that drive sessions without a server core: it
// records what the session asked of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session/session_owner.h"

class TestSessionOwner : public CSessionOwner {
  public:
    void RemoveSession(CProxyConnection* session) override { removed.push_back(session); }
    bool IsFiltering() const override { return filtering; }
    void OnSessionFailure(const CProxyConnection&, std::string_view reason) override {
        failures.emplace_back(reason);
    }

    std::vector<CProxyConnection*> removed;
    std::vector<std::string> failures;
    bool filtering = true;
};

// One owner for tests that do not look at it.
inline TestSessionOwner& SharedTestOwner() {
    static TestSessionOwner owner;
    return owner;
}
