// The active sessions, in the order they were added. The list owns them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

class CProxyConnection;

class CConnectionList {
  public:
    CConnectionList();
    ~CConnectionList();  // destroys every remaining session
    CConnectionList(const CConnectionList&) = delete;
    CConnectionList& operator=(const CConnectionList&) = delete;

    // Takes ownership and appends; returns the session (null stays out).
    CProxyConnection* Add(std::unique_ptr<CProxyConnection> session);
    // Unlinks every occurrence and hands the session back; null when it was not listed.
    std::unique_ptr<CProxyConnection> Remove(const CProxyConnection* session);
    // Empties the list without destroying; the sessions are handed back.
    std::vector<std::unique_ptr<CProxyConnection>> Clear();
    size_t Count() const;
    // Compares pointers only: safe for a session that is gone.
    bool Contains(const CProxyConnection* session) const;
    // Destroys every session in list order, then empties the list.
    void CloseAll();

  private:
    mutable std::recursive_mutex m_lock;
    std::vector<std::unique_ptr<CProxyConnection>> m_sessions;
};
