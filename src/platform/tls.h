// A non-blocking TLS client over a connected socket, for the link to the real
// mail server. Nothing here waits: every call reports whether it needs the
// socket readable or writable before it can go on, so the event loop watches
// the right events. The server's certificate is always checked, against the
// system's trust store and the host name, or against one extra CA file or one
// pinned certificate; there is no mode that accepts any certificate.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace mavo::platform {

// What a connection trusts besides the system's certificate store.
struct TlsTrust {
    // A PEM file of CA certificates also trusted for this server; empty: none.
    std::string caFile;
    // SHA-256 of the server certificate (DER), as hex with or without colons.
    // When set, this certificate is accepted whoever signed it and whatever
    // names it holds, and no other one is.
    std::string fingerprint;
};

enum class TlsResult {
    kDone,       // the call did its work
    kWantRead,   // call again once the socket is readable
    kWantWrite,  // call again once the socket is writable
    kClosed,     // the peer ended the connection (close_notify or plain EOF)
    kFailed,     // broken for good; Error() says why
};

class TlsClient {
  public:
    TlsClient();
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Prepares a client for `host` (a name, sent as SNI and checked against
    // the certificate, or an IP address, checked as one) over `fd`, which
    // must be connected and non-blocking and stays owned by the caller.
    // False with Error() set when the trust settings cannot be used.
    bool Setup(int fd, std::string_view host, const TlsTrust& trust);
    // Starts or continues the handshake; kDone once it is complete and the
    // certificate accepted.
    TlsResult Handshake();
    bool IsEstablished() const { return m_bEstablished; }

    // kDone with *count > 0 bytes read.
    TlsResult Read(char* data, size_t size, size_t* count);
    // kDone with *count > 0 bytes taken. After kWantRead/kWantWrite the same
    // bytes (at least as many, possibly at another address) must be offered
    // again.
    TlsResult Write(std::string_view data, size_t* count);
    // Decrypted bytes held inside the client that no readiness of the
    // socket will announce.
    bool HasBufferedInput() const;
    // Sends close_notify once, without waiting for the peer's.
    void Shutdown();

    // Why the last call failed, in words for the user.
    const std::string& Error() const { return m_strError; }

  private:
    struct State;
    TlsResult Fail(std::string text);
    TlsResult Classify(int ret, const char* stage);
    bool CheckPin();

    std::unique_ptr<State> m_state;
    std::string m_strError;
    std::string m_strPin;  // 32 bytes when a certificate is pinned
    bool m_bEstablished = false;
    bool m_bFailed = false;
};

// A fingerprint as hex (colons, blanks and case ignored) to its 32 bytes;
// false for anything that is not exactly 64 hex digits.
bool ParseFingerprint(std::string_view text, std::string* digest);

// Whether `caFile` can be loaded as the extra CA file of a connection, as a
// session would load it; *error says why not.
bool CheckCaFile(const std::string& caFile, std::string* error);

}  // namespace mavo::platform
