#include "net/tls_transport.h"

#include <sys/epoll.h>

#include "platform/socket.h"

namespace plat = mavo::platform;

namespace {
// A TLS result as a plain socket call's: bytes, 0 for the end, or -1 with
// the error number. Waiting on the other direction is noted in *wantsOther.
long TlsOutcome(plat::TlsResult result, size_t count, int32_t* error, bool* wantsOther,
                bool otherWant) {
    switch (result) {
        case plat::TlsResult::kDone:
            *error = plat::kSockOk;
            return static_cast<long>(count);
        case plat::TlsResult::kWantRead:
        case plat::TlsResult::kWantWrite:
            *wantsOther = otherWant;
            *error = plat::kSockWouldBlock;
            return -1;
        case plat::TlsResult::kClosed:
            *error = plat::kSockOk;
            return 0;
        default:
            *error = plat::kSockConnReset;
            return -1;
    }
}
}  // namespace

bool CTlsTransport::Setup(int fd, std::string_view host, const plat::TlsTrust& trust) {
    if (!m_client.Setup(fd, host, trust))
        return false;
    m_nHandshakeEvents = EPOLLOUT;  // the client speaks first
    return true;
}

CTlsTransport::Handshake CTlsTransport::ContinueHandshake() {
    switch (m_client.Handshake()) {
        case plat::TlsResult::kWantRead:
            m_nHandshakeEvents = EPOLLIN;
            return Handshake::kWaiting;
        case plat::TlsResult::kWantWrite:
            m_nHandshakeEvents = EPOLLOUT;
            return Handshake::kWaiting;
        case plat::TlsResult::kDone:
            m_nHandshakeEvents = 0;
            return Handshake::kDone;
        default:
            m_nHandshakeEvents = 0;
            return Handshake::kFailed;
    }
}

long CTlsTransport::Read(char* data, size_t size, int32_t* error) {
    // One record is at most 16 KB; a read takes more.
    size_t total = 0;
    while (total < size) {
        size_t count = 0;
        plat::TlsResult result = m_client.Read(data + total, size - total, &count);
        if (result == plat::TlsResult::kDone) {
            total += count;
            continue;
        }
        if (total > 0)
            break;  // the end or the error shows again on the next read
        return TlsOutcome(result, count, error, &m_bReadWantsWrite,
                          result == plat::TlsResult::kWantWrite);
    }
    *error = plat::kSockOk;
    return static_cast<long>(total);
}

long CTlsTransport::Write(std::string_view data, int32_t* error) {
    size_t count = 0;
    plat::TlsResult result = m_client.Write(data, &count);
    long n =
        TlsOutcome(result, count, error, &m_bWriteWantsRead, result == plat::TlsResult::kWantRead);
    // A peer that closed cannot take more: the write failed.
    if (n == 0 && result == plat::TlsResult::kClosed) {
        *error = plat::kSockConnReset;
        return -1;
    }
    return n;
}

uint32_t CTlsTransport::CrossEvents(bool reading, bool outputWaits) const {
    uint32_t events = 0;
    if (m_bWriteWantsRead && outputWaits)
        events |= EPOLLIN;
    if (m_bReadWantsWrite && reading)
        events |= EPOLLOUT;
    return events;
}

uint32_t CTlsTransport::Redirect(uint32_t events) {
    if ((events & EPOLLIN) && m_bWriteWantsRead) {
        m_bWriteWantsRead = false;
        events |= EPOLLOUT;
    }
    if ((events & EPOLLOUT) && m_bReadWantsWrite) {
        m_bReadWantsWrite = false;
        events |= EPOLLIN;
    }
    return events;
}
