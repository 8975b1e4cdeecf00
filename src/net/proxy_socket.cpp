/*
 * Wraps one stream socket descriptor for the proxy's sockets. Create opens and binds a socket on a
 * local port, and CreateFor opens an unbound one for connecting. Both record the error in
 * m_nLastError on failure and leave the object invalid. WatchEvents registers the descriptor with
 * the main loop on its first call and only changes the mask after that; Close unregisters it
 * before closing. GetSocketErrorText turns a Windows Sockets error number into user text.
 */
#include "net/proxy_socket.h"

#include "platform/event_loop.h"
#include "platform/socket.h"

namespace plat = mavo::platform;

// Each text ends in a newline, and one has a space before it. Callers such as FailureReason strip
// trailing newlines and periods, and fall back to "error N" when the result is empty.
std::string GetSocketErrorText(int32_t code) {
    switch (code) {
        case 10014:
            return "The lpSockAddrLen argument is incorrect.\n";
        case 10022:
            return "The socket is already bound to an address.\n";
        case 10024:
            return "No more file descriptors are available.\n";
        case 10038:
            return "The descriptor is a file, not a socket.\n";
        case 10039:
            return "A destination address is required.\n";
        case 10047:
            return "Addresses in the specified family cannot be used with this socket.\n";
        case 10048:
            return "The specified address is already in use.\n";
        case 10049:
            return "The specified address is not available from the local machine.\n";
        case 10051:
            return "The network cannot be reached from this host at this time.\n";
        case 10055:
            return "No buffer space is available. The socket cannot be connected.\n";
        case 10056:
            return "The socket is already connected.\n";
        case 10057:
            return "The socket is not connected.\n";
        case 10060:
            return "The attempt to connect timed out without establishing a connection. \n";
        case 10061:
            return "The attempt to connect was forcefully rejected.\n";
        default:
            return {};
    }
}

CProxySocket::CProxySocket() = default;

CProxySocket::~CProxySocket() {
    // The call is qualified because a derived Close cannot run during base destruction; only the
    // base cleanup happens here.
    CProxySocket::Close();
}

bool CProxySocket::Create(int32_t port) {
    // Refuses to create over an open descriptor, so a live one is never overwritten or leaked.
    if (IsValid())
        return false;
    int32_t error = 0;
    int fd = plat::OpenStreamSocket(&error);
    if (fd < 0) {
        m_nLastError = error;
        return false;
    }
    // A listener must come back at once after a restart, while connections
    // of the previous run are still in TIME_WAIT.
    error = plat::BindAnyAddress(fd, port, port != 0);
    // On a bind failure the descriptor was never attached, so it is closed here. The object stays
    // invalid, with the code kept for LastError.
    if (error != plat::kSockOk) {
        m_nLastError = error;
        plat::CloseFd(fd);
        return false;
    }
    Attach(fd);
    return true;
}

bool CProxySocket::CreateFor(int family) {
    if (IsValid())
        return false;
    int32_t error = 0;
    int fd = plat::OpenConnectSocket(family, &error);
    if (fd < 0) {
        m_nLastError = error;
        return false;
    }
    Attach(fd);
    // The family is set after Attach, so an overriding Attach still sees the previous value, which
    // is 0.
    m_nFamily = family;
    return true;
}

void CProxySocket::Attach(int fd) {
    m_hSocket = fd;
}

// Closing at once is safe here even while a connect is under way: the loop
// forgets the descriptor first, so no notification can reach a dead owner.
// The close itself takes it out of epoll: sockets are never duplicated.
void CProxySocket::Close() {
    // This check lets Close run more than once, including from the destructor.
    if (m_hSocket < 0)
        return;
    // Only a registered descriptor is known to the loop. It must be forgotten before the fd number
    // can be reused.
    if (m_bRegistered)
        plat::MainLoop().ForgetBeforeClose(m_hSocket);
    m_bRegistered = false;
    plat::CloseFd(m_hSocket);
    m_hSocket = -1;
    // Resets the family so a later Create or CreateFor starts clean.
    m_nFamily = 0;
}

bool CProxySocket::WatchEvents(uint32_t events) {
    if (m_hSocket < 0)
        return false;
    if (!m_bRegistered) {
        // The callback captures this. Close's ForgetBeforeClose is what keeps it from running
        // after the socket is gone.
        if (!plat::MainLoop().Watch(m_hSocket, events, [this](uint32_t ev) { OnEvents(ev); })) {
            return false;
        }
        m_bRegistered = true;
        m_nWatched = events;
        return true;
    }
    // An unchanged mask skips the loop call.
    if (events == m_nWatched)
        return true;
    m_nWatched = events;
    return plat::MainLoop().Change(m_hSocket, events);
}
