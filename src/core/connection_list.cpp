/*
 * Owns the active sessions in insertion order. Add, Remove and Clear hold a recursive mutex while
 * they change the vector. Remove and Clear hand ownership back so that the caller decides when a
 * session is destroyed, while CloseAll destroys the sessions itself.
 */
#include "core/connection_list.h"

#include <algorithm>
#include <utility>

#include "session/proxy_connection.h"

CConnectionList::CConnectionList() = default;

CConnectionList::~CConnectionList() = default;

CProxyConnection* CConnectionList::Add(std::unique_ptr<CProxyConnection> session) {
    if (!session)
        return nullptr;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_sessions.push_back(std::move(session));
    return m_sessions.back().get();
}

std::unique_ptr<CProxyConnection> CConnectionList::Remove(const CProxyConnection* session) {
    if (!session)
        return nullptr;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::unique_ptr<CProxyConnection> owned;
    for (auto& entry : m_sessions) {
        // Matching entries are moved out and leave null slots.
        if (entry.get() == session)
            owned = std::move(entry);
    }
    // This compacts the null slots and keeps the other sessions in their order.
    std::erase_if(m_sessions, [](const auto& entry) { return entry == nullptr; });
    return owned;
}

std::vector<std::unique_ptr<CProxyConnection>> CConnectionList::Clear() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return std::exchange(m_sessions, {});
}

size_t CConnectionList::Count() const {
    return m_sessions.size();
}

bool CConnectionList::Contains(const CProxyConnection* session) const {
    return std::any_of(m_sessions.begin(), m_sessions.end(),
                       [session](const auto& entry) { return entry.get() == session; });
}

void CConnectionList::CloseAll() {
    // Taken out first: a session's destructor must not find itself still listed.
    std::vector<std::unique_ptr<CProxyConnection>> sessions = std::exchange(m_sessions, {});
    // Each reset runs one session's destructor while m_sessions is already empty.
    for (auto& session : sessions)
        session.reset();
}
