#include "net/listener_set.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "config/auto_select.h"
#include "config/options.h"
#include "net/server_list.h"
#include "session/ip_address.h"
#include "util/text.h"

CListenerSet::CListenerSet(CListenerSetOwner& owner) : m_owner(owner) {}

CListenerSet::~CListenerSet() {
    Stop();
}

bool CListenerSet::Start() {
    Stop();
    m_strFailedPorts.clear();
    m_failures.clear();
    m_pListeners = std::make_unique<ListenerMap>();

    COptions& options = GetOptions();
    if (CServerList* servers = GetServerList()) {
        // Only the first entry per protocol on its default port gets a
        // listener; the others there are reached by choosing the default.
        bool defaultTaken[kDefaultSlots] = {false, false};
        for (CServerEntry* entry : servers->Entries()) {
            int32_t protocol = entry->m_nProtocol;
            if ((protocol == PROTO_SMTP || protocol == PROTO_POP3) &&
                entry->m_nLocalPort == options.m_nDefaultPort[protocol]) {
                if (defaultTaken[protocol])
                    continue;
                defaultTaken[protocol] = true;
            }
            OpenListener(entry);
        }
        for (int slot = 0; slot < kDefaultSlots; ++slot) {
            CListenSocket* socket = FindListener(options.m_nDefaultPort[slot]);
            CServerEntry* entry =
                servers->Find(options.m_nDefaultPort[slot], options.m_nDefaultServer[slot]);
            if (socket && entry)
                socket->m_pEntry = entry;
        }
    }
    if (!m_strFailedPorts.empty()) {
        m_owner.ReportListenFailure(m_strFailedPorts);
        return false;
    }
    return true;
}

void CListenerSet::OpenListener(CServerEntry* entry) {
    auto socket = std::make_unique<CListenSocket>(this, entry);
    // The system's largest backlog: with a short one, a burst of clients
    // gets connects dropped and each of them waits a second to retry.
    errno = 0;
    if (!m_pListeners->count(entry->m_nLocalPort) && socket->Create(entry->m_nLocalPort) &&
        socket->Listen(SOMAXCONN)) {
        m_pListeners->emplace(entry->m_nLocalPort, std::move(socket));
        return;
    }
    m_failures.push_back({entry->m_nLocalPort, FailureReason(*socket, errno)});
    if (!m_strFailedPorts.empty())
        m_strFailedPorts += ", ";
    m_strFailedPorts += IntToText(entry->m_nLocalPort);
}

std::string CListenerSet::FailureReason(const CListenSocket& socket, int error) {
    if (CListenSocket* holder = FindListener(socket.m_pEntry->m_nLocalPort))
        return "server entry " + holder->m_pEntry->DisplayName() + " listens there";
    // The system's own text ("Permission denied"): the socket's error number
    // maps several causes to one.
    std::string reason = error != 0 ? std::strerror(error) : GetSocketErrorText(socket.LastError());
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '.'))
        reason.pop_back();
    return reason.empty() ? "error " + IntToText(socket.LastError()) : reason;
}

void CListenerSet::Stop() {
    m_pListeners.reset();
}

CListenSocket* CListenerSet::FindListener(int32_t port) {
    if (!m_pListeners)
        return nullptr;
    auto it = m_pListeners->find(port);
    return it == m_pListeners->end() ? nullptr : it->second.get();
}

void CListenerSet::OnAccept(CListenSocket& socket) {
    COptions& options = GetOptions();
    CServerList* servers = GetServerList();

    // SMTP auto-select: the computer's current network picks the server.
    CServerEntry* entry = socket.m_pEntry;
    if (servers && options.m_bAutoSelect && entry && entry->m_nProtocol == PROTO_SMTP &&
        entry->m_nLocalPort == options.m_nDefaultPort[PROTO_SMTP]) {
        if (const CAutoSelectEntry* rule = FindAutoSelectEntry(GetLocalAddress(0))) {
            if (CServerEntry* chosen = servers->FindByName(rule->m_strServerName)) {
                socket.m_pEntry = chosen;
                int index = servers->IndexOf(chosen);
                if (index != -1)
                    m_owner.ChangeDefaultServer(PROTO_SMTP, index);
            }
        }
    }

    // OpenSession may stop the listeners (a reload from a nested command);
    // what follows must not use a socket that went with them.
    int32_t port = socket.Port();
    m_owner.OpenSession(socket);
    CListenSocket* still = FindListener(port);
    if (still != &socket)
        return;

    // POP3 rotation: the client just accepted keeps its server, the next one
    // gets the next server.
    entry = socket.m_pEntry;
    if (servers && entry && options.m_bPOPCycleChange && entry->m_nProtocol == PROTO_POP3 &&
        entry->m_nLocalPort == options.m_nDefaultPort[PROTO_POP3]) {
        if (CServerEntry* next = servers->NextServer(PROTO_POP3))
            socket.m_pEntry = next;
        m_owner.StatusChanged();
    }
}
