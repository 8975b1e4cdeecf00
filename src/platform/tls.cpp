/*
 * Runs the client side of TLS over an already connected non-blocking socket, using OpenSSL. Setup
 * parses an optional SHA-256 pin, takes a shared context from a cache kept per CA file, and sets
 * up host or IP verification and SNI. Handshake is then called again until it returns kDone, and
 * it checks the pin at the end. Read, Write, HasBufferedInput and Shutdown act only after that.
 * Each failing OpenSSL call goes through Classify, which yields want-read, want-write, closed, or
 * a lasting failure whose text Fail records.
 */
#include "platform/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace mavo::platform {

// Holds one reference to the shared context and the connection; SSL_free and SSL_CTX_free accept
// null, so a client whose Setup stopped partway is freed all the same.
struct TlsClient::State {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~State() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
};

namespace {

// The reason of the oldest queued OpenSSL error, emptied from the queue so
// the next connection starts clean.
std::string TakeErrorReason() {
    std::string reason;
    unsigned long code = ERR_get_error();
    if (code != 0) {
        const char* text = ERR_reason_error_string(code);
        // A code with no reason string is shown by its number, as "error 123".
        reason = text ? text : "error " + std::to_string(ERR_GET_REASON(code));
    }
    ERR_clear_error();
    return reason;
}

// Both families are tried; the 16-byte buffer fits either result.
bool IsIpLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Contexts by extra CA file ("" for the system store only). Loading a trust
// store parses every certificate in it, far more work than a handshake, so
// sessions share one context per file; a file that changed is read anew.
struct CachedContext {
    SSL_CTX* ctx = nullptr;
    // The CA file's modification time and size when its context was built; when a new stat differs
    // from them, the context is rebuilt.
    struct timespec modified {};
    off_t size = 0;
};

// Held across the lookup and any rebuild, so two callers never build the same entry at once.
std::mutex g_contextLock;
std::map<std::string, CachedContext>& Contexts() {
    static auto* contexts = new std::map<std::string, CachedContext>();  // lives to exit
    return *contexts;
}

SSL_CTX* NewContext(const std::string& caFile, std::string* error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        *error = "TLS: cannot set up (" + TakeErrorReason() + ")";
        return nullptr;
    }
    // Mail servers still on TLS 1.0 are broken beyond what a proxy should hide.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        ERR_clear_error();  // no system store: only the CA file or the pin can pass
    // A CA file adds to the system store loaded just above; it does not replace it.
    if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
        *error = "TLS: cannot read the CA file " + caFile + " (" + TakeErrorReason() + ")";
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Whatever the kernel takes is taken: the output queue above keeps the rest.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The cheapest strong ciphers first: every byte of mail is decrypted here
    // on the one loop thread.
    SSL_CTX_set_ciphersuites(ctx,
                             "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
                             "TLS_AES_256_GCM_SHA384");
    return ctx;
}

// A referenced context for the CA file; the caller frees its reference.
SSL_CTX* SharedContext(const std::string& caFile, std::string* error) {
    struct stat st {};
    if (!caFile.empty() && ::stat(caFile.c_str(), &st) != 0) {
        *error = "TLS: cannot read the CA file " + caFile + " (" + std::strerror(errno) + ")";
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_contextLock);
    // On first use operator[] adds an empty entry, and its null ctx makes `same` false.
    CachedContext& cached = Contexts()[caFile];
    const bool same = cached.ctx != nullptr && cached.size == st.st_size &&
                      cached.modified.tv_sec == st.st_mtim.tv_sec &&
                      cached.modified.tv_nsec == st.st_mtim.tv_nsec;
    if (!same) {
        // A failed rebuild returns before the entry is touched, so the older context for the file
        // stays cached and the next call tries again.
        SSL_CTX* fresh = NewContext(caFile, error);
        if (fresh == nullptr)
            return nullptr;
        // This drops only the cache's reference; connections built on the old context keep it
        // alive until they free their own.
        SSL_CTX_free(cached.ctx);
        cached.ctx = fresh;
        cached.modified = st.st_mtim;
        cached.size = st.st_size;
    }
    // The caller's reference is taken under the lock, so a rebuild cannot free the context in
    // between; State's destructor hands it back.
    SSL_CTX_up_ref(cached.ctx);
    return cached.ctx;
}

// With a pinned certificate the pin alone decides, after the handshake: the
// chain may well be self-signed or carry other names.
int AcceptForPinCheck(int, X509_STORE_CTX*) {
    return 1;
}

}  // namespace

// Takes 64 hex digits in either case, with colons or spaces anywhere among them, and stores the 32
// raw bytes: "AB:cd…" starts with bytes 0xAB, 0xCD. On any other input `digest` is left untouched.
bool ParseFingerprint(std::string_view text, std::string* digest) {
    std::string bytes;
    int high = -1;
    for (char c : text) {
        if (c == ':' || c == ' ')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
        // A 33rd byte stops the parse at once.
        if (bytes.size() > 32)
            return false;
    }
    // A leftover odd digit, or fewer than 32 bytes, fails.
    if (high >= 0 || bytes.size() != 32)
        return false;
    *digest = std::move(bytes);
    return true;
}

TlsClient::TlsClient() : m_state(std::make_unique<State>()) {}

TlsClient::~TlsClient() = default;

// The failure lasts: from now on Handshake, Read and Write return kFailed without touching the
// connection. The thread's error queue is emptied so it does not spill into the next call.
TlsResult TlsClient::Fail(std::string text) {
    m_bFailed = true;
    m_strError = std::move(text);
    ERR_clear_error();
    return TlsResult::kFailed;
}

bool TlsClient::Setup(int fd, std::string_view host, const TlsTrust& trust) {
    // Clears errors left on this thread so that TakeErrorReason reports this connection's own.
    ERR_clear_error();
    if (m_state->ssl != nullptr) {
        Fail("TLS: already set up");
        return false;
    }
    // The pin is parsed before any context is taken, so a malformed one fails without loading a
    // trust store.
    if (!trust.fingerprint.empty() && !ParseFingerprint(trust.fingerprint, &m_strPin)) {
        Fail("TLS: the pinned fingerprint is not 64 hex digits");
        return false;
    }
    std::string error;
    m_state->ctx = SharedContext(trust.caFile, &error);
    if (m_state->ctx == nullptr) {
        Fail(error);
        return false;
    }
    m_state->ssl = SSL_new(m_state->ctx);
    if (m_state->ssl == nullptr || SSL_set_fd(m_state->ssl, fd) != 1) {
        Fail("TLS: cannot set up (" + TakeErrorReason() + ")");
        return false;
    }
    SSL* ssl = m_state->ssl;
    const std::string name(host);
    // With no pin, the chain must verify against the trust store and match the host: an IP literal
    // against the certificate's addresses, and any other name through SSL_set1_host.
    if (m_strPin.empty()) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        if (IsIpLiteral(name)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
        } else if (SSL_set1_host(ssl, name.c_str()) != 1) {
            Fail("TLS: cannot check the host name " + name);
            return false;
        }
    } else {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, AcceptForPinCheck);
    }
    // SNI takes names only, never address literals (RFC 6066).
    if (!name.empty() && !IsIpLiteral(name))
        SSL_set_tlsext_host_name(ssl, name.c_str());
    // Marks this end as the client; nothing is sent until the first Handshake.
    SSL_set_connect_state(ssl);
    return true;
}

// Want-read and want-write tell the caller to wait on the socket, and a close_notify from the
// server is kClosed; everything else becomes a failure text. errno is saved before TakeErrorReason
// calls into the library.
TlsResult TlsClient::Classify(int ret, const char* stage) {
    const int code = SSL_get_error(m_state->ssl, ret);
    switch (code) {
        case SSL_ERROR_WANT_READ:
            return TlsResult::kWantRead;
        case SSL_ERROR_WANT_WRITE:
            return TlsResult::kWantWrite;
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            return TlsResult::kClosed;
        default:
            break;
    }
    const int savedErrno = errno;
    std::string reason = TakeErrorReason();
    // During the handshake a host mismatch gets its own message; otherwise any certificate verdict
    // other than X509_V_OK is added in brackets after the reason.
    if (!m_bEstablished) {
        const long verify = SSL_get_verify_result(m_state->ssl);
        if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
            return Fail("TLS: host name mismatch");
        if (reason.empty())
            reason = code == SSL_ERROR_SYSCALL && ret == 0 ? "connection closed by the server"
                     : savedErrno != 0                     ? std::strerror(savedErrno)
                                                           : "unexpected end of the connection";
        std::string text = std::string(stage) + " failed: " + reason;
        if (verify != X509_V_OK)
            text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        return Fail(std::move(text));
    }
    // Many servers close without close_notify; for mail the protocol's own
    // end markers tell a whole transfer from a cut one.
    if (code == SSL_ERROR_SYSCALL && (ret == 0 || savedErrno == 0))
        return TlsResult::kClosed;
    // An end of file without close_notify also counts as a close, matched by OpenSSL's reason
    // text.
    if (reason == "unexpected eof while reading")
        return TlsResult::kClosed;
    if (reason.empty())
        reason = savedErrno != 0 ? std::strerror(savedErrno) : "connection broken";
    return Fail(std::string(stage) + " failed: " + reason);
}

bool TlsClient::CheckPin() {
    if (m_strPin.empty())
        return true;
    // The certificate comes with a reference, which X509_free gives back.
    X509* cert = SSL_get1_peer_certificate(m_state->ssl);
    if (cert == nullptr)
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // X509_digest hashes the DER form of the certificate; SHA-256 must give the 32 bytes that
    // ParseFingerprint stored.
    const bool ok = X509_digest(cert, EVP_sha256(), digest, &length) == 1 && length == 32 &&
                    std::memcmp(digest, m_strPin.data(), 32) == 0;
    X509_free(cert);
    return ok;
}

// Called again after each kWantRead or kWantWrite until it gives kDone. A pin mismatch fails only
// once the TLS handshake itself has finished, and an established client returns kDone at once.
TlsResult TlsClient::Handshake() {
    if (m_bFailed || m_state->ssl == nullptr)
        return TlsResult::kFailed;
    if (m_bEstablished)
        return TlsResult::kDone;
    // errno is cleared so that Classify can tell a system error from this call apart from a
    // leftover value.
    errno = 0;
    const int ret = SSL_connect(m_state->ssl);
    if (ret != 1)
        return Classify(ret, "TLS handshake");
    if (!CheckPin())
        return Fail("TLS: the server certificate does not match the pinned fingerprint");
    m_bEstablished = true;
    return TlsResult::kDone;
}

TlsResult TlsClient::Read(char* data, size_t size, size_t* count) {
    *count = 0;
    if (m_bFailed || !m_bEstablished)
        return TlsResult::kFailed;
    errno = 0;
    size_t got = 0;
    const int ret = SSL_read_ex(m_state->ssl, data, size, &got);
    if (ret == 1) {
        *count = got;
        return TlsResult::kDone;
    }
    return Classify(ret, "TLS read");
}

TlsResult TlsClient::Write(std::string_view data, size_t* count) {
    *count = 0;
    if (m_bFailed || !m_bEstablished)
        return TlsResult::kFailed;
    // An empty write returns kDone without calling OpenSSL.
    if (data.empty())
        return TlsResult::kDone;
    errno = 0;
    size_t put = 0;
    // Partial writes are enabled in the context, so `put` may be less than data.size(); the caller
    // sends the rest later.
    const int ret = SSL_write_ex(m_state->ssl, data.data(), data.size(), &put);
    if (ret == 1) {
        *count = put;
        return TlsResult::kDone;
    }
    return Classify(ret, "TLS write");
}

bool TlsClient::HasBufferedInput() const {
    // Bytes already decrypted inside OpenSSL do not make the socket readable, so a caller driven
    // by poll must check this after each read.
    return m_state->ssl != nullptr && m_bEstablished && SSL_pending(m_state->ssl) > 0;
}

// Sends close_notify at most once and does not wait for the server's reply; errors are dropped
// with the queue. Nothing is done before the handshake finished or after a failure.
void TlsClient::Shutdown() {
    if (m_state->ssl == nullptr || !m_bEstablished || m_bFailed)
        return;
    if ((SSL_get_shutdown(m_state->ssl) & SSL_SENT_SHUTDOWN) == 0)
        SSL_shutdown(m_state->ssl);
    ERR_clear_error();
}

// Tests a CA file by building a context the way SharedContext would, without touching the cache,
// and frees it straight away.
bool CheckCaFile(const std::string& caFile, std::string* error) {
    struct stat st {};
    if (::stat(caFile.c_str(), &st) != 0) {
        *error = "TLS: cannot read the CA file " + caFile + " (" + std::strerror(errno) + ")";
        return false;
    }
    SSL_CTX* ctx = NewContext(caFile, error);
    if (ctx == nullptr)
        return false;
    SSL_CTX_free(ctx);
    return true;
}

}  // namespace mavo::platform
