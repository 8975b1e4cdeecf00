/*
 * Listens on one port and hands each waiting client to its owner, which is expected to take it
 * with AcceptFrom; that call marks the notification through NoteAccepted. When nobody took the
 * client, the socket accepts and closes it itself. When descriptors ran out, TurnAwayOne frees the
 * kept spare descriptor, accepts the client, sends it an -ERR line, closes it and opens the spare
 * again. Port() caches the bound port.
 */
#include "net/listen_socket.h"

#include <sys/epoll.h>

#include <string>
#include <string_view>

#include "platform/socket.h"

namespace plat = mavo::platform;

CListenSocket::CListenSocket(CListenSocketOwner* owner, CServerEntry* entry)
    : m_pOwner(owner), m_pEntry(entry), m_alive(std::make_shared<char>(0)) {}

CListenSocket::~CListenSocket() {
    m_alive.reset();
    Close();
    plat::CloseFd(m_nSpareFd);
}

bool CListenSocket::Listen(int backlog) {
    if (!IsValid())
        return false;
    // Forgotten so that Port() asks the kernel again after a new listen.
    m_nPort = -1;
    int32_t error = plat::ListenOn(m_hSocket, backlog);
    if (error != plat::kSockOk) {
        m_nLastError = error;
        return false;
    }
    if (m_nSpareFd < 0)
        m_nSpareFd = plat::OpenSpareDescriptor();
    return WatchEvents(EPOLLIN);
}

int32_t CListenSocket::Port() const {
    if (!IsValid())
        return -1;
    if (m_nPort < 0)
        m_nPort = plat::GetBoundPort(m_hSocket);
    return m_nPort;
}

void CListenSocket::OnEvents(uint32_t events) {
    if ((events & EPOLLIN) == 0)
        return;
    std::weak_ptr<char> alive = m_alive;
    // Cleared per notification, so after OnAccept both tell only of this one.
    m_bAccepted = false;
    m_nLastError = 0;
    if (m_pOwner)
        m_pOwner->OnAccept(*this);
    if (alive.expired() || !IsValid())
        return;
    if (m_bAccepted) {
        // The owner tried, but the accept failed for lack of descriptors: the client still waits.
        if (m_nLastError == plat::kSockTooManyFiles)
            TurnAwayOne();
        return;
    }
    // Nobody took the client (no session for this entry's protocol): let it
    // go, or the loop would report it again at once, forever.
    int32_t error = 0;
    int fd = plat::AcceptClient(m_hSocket, &error);
    plat::CloseFd(fd);
    if (fd < 0 && error == plat::kSockTooManyFiles)
        TurnAwayOne();
}

void CListenSocket::TurnAwayOne() {
    m_nLastError = 0;
    plat::CloseFd(m_nSpareFd);
    int32_t error = 0;
    int fd = plat::AcceptClient(m_hSocket, &error);
    if (fd >= 0) {
        // The stored text ends in a line feed: not inside the reply line.
        std::string text = GetSocketErrorText(plat::kSockTooManyFiles);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        std::string reply = "-ERR Mavo: " + text + " \r\n";
        std::string_view rest = reply;
        plat::SendSome(fd, rest, &error);
        plat::CloseFd(fd);
    }
    // Reopened so that the next shortage can be met the same way.
    m_nSpareFd = plat::OpenSpareDescriptor();
}
