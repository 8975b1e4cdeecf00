// TLS under a connection socket, in the terms of plain socket calls: reads and
// writes give the byte counts and error numbers of ReceiveSome and SendSome,
// so the socket's queueing and closing need no second path, and the
// transport says which readiness of the socket it waits for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/tls.h"

class CTlsTransport {
  public:
    enum class Handshake { kWaiting, kDone, kFailed };

    // A client for `host` over the connected socket `fd`; false (reason in
    // Error()) when the trust settings cannot be used.
    bool Setup(int fd, std::string_view host, const mavo::platform::TlsTrust& trust);
    // Starts or continues the handshake. While kWaiting, HandshakeEvents()
    // names the readiness to wait for.
    Handshake ContinueHandshake();
    uint32_t HandshakeEvents() const { return m_nHandshakeEvents; }

    // >0 bytes, 0 the peer ended the stream, -1 (*error; kSockWouldBlock
    // when the socket must become ready first). Several records per call.
    long Read(char* data, size_t size, int32_t* error);
    // Bytes taken, or -1 as above; a peer that ended the stream takes none.
    long Write(std::string_view data, int32_t* error);

    // A read may need the socket writable (a post-handshake message to
    // answer) and a write may need it readable. The readiness to watch for
    // that, given whether the socket reads and whether output waits.
    uint32_t CrossEvents(bool reading, bool outputWaits) const;
    // Readiness reported for the socket, widened to the direction that waited
    // for it: readable lets a waiting write go on, writable a waiting read.
    uint32_t Redirect(uint32_t events);

    // Decrypted input that no readiness of the socket will announce.
    bool HasBufferedInput() const { return m_client.HasBufferedInput(); }
    // Sends close_notify, without waiting for the peer's.
    void Shutdown() { m_client.Shutdown(); }
    const std::string& Error() const { return m_client.Error(); }

  private:
    mavo::platform::TlsClient m_client;
    uint32_t m_nHandshakeEvents = 0;
    bool m_bReadWantsWrite = false;
    bool m_bWriteWantsRead = false;
};
