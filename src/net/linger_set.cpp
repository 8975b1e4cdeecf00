/*
 * Keeps a socket whose session let it go alive until its queued output is written. Linger passes
 * on only a valid socket that still takes output and has bytes queued; any other is destroyed on
 * return, which closes it. A CSlot in the process-wide set becomes the socket's owner. A drain
 * report, a close report, a failed connect or handshake, or the timer each call Drop, whose erase
 * destroys the slot and with it the socket.
 */
#include "net/linger_set.h"

#include <utility>

#include "platform/event_loop.h"
#include "platform/socket.h"

namespace {
int g_nLingerMs = 30000;

CLingerSet& Lingering() {
    // The loop first, so that it outlives the set: at exit the set's sockets
    // and timers still take themselves off it.
    mavo::platform::MainLoop();
    static CLingerSet set;
    return set;
}
}  // namespace

CLingerSet::CSlot::CSlot(CLingerSet& set, std::unique_ptr<CConnSocket> socket, int milliseconds)
    : m_set(set), m_pSocket(std::move(socket)) {
    m_pSocket->SetOwner(this);
    // The slot never reads, so arriving data is not reported to it.
    m_pSocket->PauseReading(true);
    m_timer.Arm(milliseconds, [this] { m_set.Drop(this); });
}

bool CLingerSet::CSlot::OnSocketClose(CConnSocket*, int32_t) {
    m_set.Drop(this);
    return true;
}

bool CLingerSet::CSlot::OnServerConnect(int32_t error) {
    // Connected: the queue goes out, and its end is reported as drained.
    if (error != mavo::platform::kSockOk)
        m_set.Drop(this);
    return false;
}

void CLingerSet::CSlot::OnSocketDrained(CConnSocket*) {
    m_set.Drop(this);
}

void CLingerSet::CSlot::OnTlsReady(CConnSocket*, int32_t error, const std::string&) {
    if (error != mavo::platform::kSockOk)
        m_set.Drop(this);
}

void CLingerSet::Add(std::unique_ptr<CConnSocket> socket, int milliseconds) {
    auto slot = std::make_unique<CSlot>(*this, std::move(socket), milliseconds);
    CSlot* key = slot.get();
    m_slots.emplace(key, std::move(slot));
}

void CLingerSet::Drop(CSlot* slot) {
    m_slots.erase(slot);
}

void CConnSocket::Linger(std::unique_ptr<CConnSocket> socket) {
    if (!socket)
        return;
    // Unspliced first, so the queued count below is only this socket's own output.
    socket->Unsplice();
    if (!socket->IsValid() || !socket->TakesOutput() || socket->QueuedBytes() == 0)
        return;
    Lingering().Add(std::move(socket), g_nLingerMs);
}

void CConnSocket::SetLingerMilliseconds(int ms) {
    g_nLingerMs = ms;
}

size_t CConnSocket::LingeringCount() {
    return Lingering().Count();
}
