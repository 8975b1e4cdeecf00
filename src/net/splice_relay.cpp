// The splice relay between two connection sockets: what arrives on one is
// moved with splice(2) into a pipe toward the other and on into it, without
// entering the process. The pipe toward a socket is part of its output: it
// goes out after the socket's queue and before anything sent later.
#include <sys/epoll.h>

#include <utility>

#include "net/conn_socket.h"

namespace plat = mavo::platform;

namespace {
// Rounds of splicing per readiness report while the peer's pipe keeps
// filling up: more input is likely waiting, but other sockets get their turn.
constexpr int kPumpRounds = 4;
}  // namespace

bool CConnSocket::SpliceTogether(CConnSocket& a, CConnSocket& b) {
    for (const CConnSocket* s : {&a, &b}) {
        if (s->m_state != State::kOpen || s->m_tls || s->m_pSplicePeer)
            return false;
    }
    if (&a == &b)
        return false;
    std::unique_ptr<plat::RelayPipe> toA =
        a.m_pipe ? std::move(a.m_pipe) : plat::RelayPipe::Open(kSplicePipeSize);
    std::unique_ptr<plat::RelayPipe> toB =
        b.m_pipe ? std::move(b.m_pipe) : plat::RelayPipe::Open(kSplicePipeSize);
    if (!toA || !toB) {
        a.m_pipe = std::move(toA);
        b.m_pipe = std::move(toB);
        return false;
    }
    a.m_pipe = std::move(toA);
    b.m_pipe = std::move(toB);
    a.m_pSplicePeer = &b;
    b.m_pSplicePeer = &a;
    a.UpdateEvents();
    b.UpdateEvents();
    return true;
}

void CConnSocket::Unsplice() {
    CConnSocket* peer = std::exchange(m_pSplicePeer, nullptr);
    if (peer == nullptr)
        return;
    peer->m_pSplicePeer = nullptr;
    peer->UpdateEvents();
    UpdateEvents();
}

bool CConnSocket::PeerTakesInput() const {
    const CConnSocket* peer = m_pSplicePeer;
    return peer != nullptr && peer->WritesNow() && peer->m_pipe && peer->m_pipe->Room() > 0;
}

void CConnSocket::PumpToPeer() {
    CConnSocket* peer = m_pSplicePeer;
    for (int round = 0; round < kPumpRounds && PeerTakesInput(); ++round) {
        const size_t room = peer->m_pipe->Room();
        int32_t error = 0;
        const long n = peer->m_pipe->FillFrom(m_hSocket, room, &error);
        if (n == 0) {
            EndInput();
            m_nLastError = plat::kSockOk;
            return;
        }
        if (n < 0) {
            if (error != plat::kSockWouldBlock) {
                EndInput();
                m_nLastError = error;
            }
            return;
        }
        ++m_nReads;
        peer->Flush();
        // Less than there was room for: nothing more waits now.
        if (static_cast<size_t>(n) < room)
            return;
    }
}

void CConnSocket::OnSplicedEvents(uint32_t events) {
    std::weak_ptr<char> alive = m_alive;
    if ((events & EPOLLOUT) && QueuedBytes() > 0 && (!FlushWritable(alive) || !m_pSplicePeer))
        return;
    const bool hangUp = (events & (EPOLLERR | EPOLLHUP)) != 0;
    if (!m_bPaused && (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) && PeerTakesInput()) {
        PumpToPeer();
        if (InputEnded()) {
            OnClose(m_nLastError);
            return;
        }
    } else if (hangUp) {
        EndInput();
        OnClose(plat::PendingError(m_hSocket));
        return;
    }
    UpdateEvents();
    if (m_pSplicePeer)
        m_pSplicePeer->UpdateEvents();
}
