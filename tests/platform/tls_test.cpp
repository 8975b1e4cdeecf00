/*
 * Tests TlsClient against a real TLS server on loopback. It covers certificate checks by CA file,
 * host name or address and pinned fingerprint, re-reading a changed CA file, data split into tiny
 * or partial pieces, both kinds of peer close, refused trust settings and a peer that speaks no
 * TLS. TestPki builds an EC CA, a server certificate signed by it and a self-signed one once per
 * binary with OpenSSL, and writes the CA to a PEM file. Each case starts a TestServer thread and
 * connects a non-blocking socket. It sets up the client on that socket and drives it with
 * DriveHandshake and RoundTrip, which poll for whatever the last TlsResult asked for.
 */
#include "platform/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"

using mavo::platform::ParseFingerprint;
using mavo::platform::TlsClient;
using mavo::platform::TlsResult;
using mavo::platform::TlsTrust;

namespace {

using Clock = std::chrono::steady_clock;

// Deleters that let unique_ptr free OpenSSL keys and certificates.
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Adds one X.509 v3 extension given in OpenSSL's configuration text form, with issuer and subject
// set in the context. If building the extension fails, ASSERT_NE returns only from this helper and
// the certificate goes on without it.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `name`, signed by the issuer (self-signed without one).
Cert MakeCert(EVP_PKEY* key, const char* name, const char* altNames, X509* issuer,
              EVP_PKEY* issuerKey, bool ca) {
    // Version value 2 means X.509 v3, which extensions need; serial numbers come from a counter
    // shared by every call, so no two certificates here share one.
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    static int serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Valid from an hour ago to a day ahead, so small clock differences do not matter and the
    // once-built PKI outlasts a test run.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // Without an issuer, the certificate names itself as issuer and is signed with its own key,
    // which makes it self-signed.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
    X509_set_pubkey(cert.get(), key);
    X509* signer = issuer ? issuer : cert.get();
    // CA certificates get critical basic constraints and a key usage for signing certificates and
    // CRLs; leaf certificates are marked CA:FALSE, so they cannot sign others.
    AddExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca)
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Subject alternative names carry the DNS names and IP addresses that the client's host check
    // matches against.
    if (altNames)
        AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    EXPECT_GT(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()), 0);
    return cert;
}

// The SHA-256 digest of the certificate as upper-case hex bytes joined by colons, the form the pin
// cases use: 32 pairs and 31 colons, 95 characters.
std::string Fingerprint(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    std::string hex;
    char buf[4];
    for (unsigned i = 0; i < length; ++i) {
        // The 4-byte buffer holds a colon, two hex digits and the terminator; the first byte has
        // no leading colon.
        std::snprintf(buf, sizeof buf, i ? ":%02X" : "%02X", digest[i]);
        hex += buf;
    }
    return hex;
}

// A test CA, a server certificate it signed (localhost, 127.0.0.1) and a
// self-signed one nobody trusts; made once for the whole binary.
struct Pki {
    // Members are built in declaration order, so the CA key and certificate exist before the
    // server certificate that needs them; every key is a P-256 EC key.
    Key caKey{EVP_EC_gen("P-256")};
    Cert caCert = MakeCert(caKey.get(), "Mavo Test CA", nullptr, nullptr, nullptr, true);
    Key serverKey{EVP_EC_gen("P-256")};
    Cert serverCert = MakeCert(serverKey.get(), "localhost", "DNS:localhost,IP:127.0.0.1",
                               caCert.get(), caKey.get(), false);
    Key selfKey{EVP_EC_gen("P-256")};
    Cert selfCert = MakeCert(selfKey.get(), "localhost", "DNS:localhost", nullptr, nullptr, false);
    // The folder is declared before caFile, so its path exists when caFile is built, and it holds
    // the CA file for as long as the Pki lives.
    TempFolder folder;
    std::string caFile = folder.File("ca.pem");

    // Writes the CA certificate in PEM form so clients can load it as their trust file.
    Pki() {
        FILE* f = std::fopen(caFile.c_str(), "w");
        PEM_write_X509(f, caCert.get());
        std::fclose(f);
    }
};

// A function-local static, built on first use and shared by every test in the binary, so keys are
// generated only once.
Pki& TestPki() {
    static Pki pki;
    return pki;
}

// A TLS server on loopback in a thread, for one client. It drives OpenSSL
// through memory buffers so it can hand its output to the socket in chunks
// of `chunk` bytes with a pause between them; it echoes what it reads until
// the client closes, or closes after `closeAfter` echoed bytes.
class TestServer {
  public:
    // chunk caps each send. Below the 16 KiB buffer size every piece is followed by a 300
    // microsecond pause, so the client sees its input arrive in many small reads.
    struct Options {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        size_t chunk = 1 << 16;
        size_t closeAfter = 0;  // 0: echo until the client closes
        // Whether the server sends a close_notify before it drops the connection after closeAfter
        // bytes.
        bool closeNotify = true;
    };

    explicit TestServer(Options options) : m_options(options) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(m_listen, 1), 0);
        socklen_t len = sizeof sa;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // m_stop is set and the listener shut down before the join, to wake a Serve that is still
    // polling it; the descriptor is closed only after the thread has ended.
    ~TestServer() {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        close(m_listen);
    }

    // A non-blocking client socket connected to the server.
    int Connect() const {
        // The connect blocks until the connection is established, before any TLS byte flows; only
        // then is the socket made non-blocking for the client.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(m_port);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }

    // Bytes echoed so far, read from the atomic counter the serving thread updates.
    size_t Echoed() const { return m_echoed; }

  private:
    // Waits at most ten seconds for its one client, then runs OpenSSL over two memory BIOs. Bytes
    // from the socket are written into `in`; everything OpenSSL produces is taken from `out` by
    // Flush, which decides how it reaches the socket.
    void Serve() {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0 || m_stop)
            return;
        int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, m_options.cert);
        SSL_CTX_use_PrivateKey(ctx, m_options.key);
        SSL* ssl = SSL_new(ctx);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        // SSL_set_bio hands both BIOs to the SSL object, so SSL_free releases them with it.
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
        // A 20-second deadline bounds the whole session even if the client stalls.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        bool closed = false;
        char buf[16384];
        while (!m_stop && !closed && Clock::now() < deadline) {
            if (!SSL_is_init_finished(ssl)) {
                SSL_do_handshake(ssl);
            } else {
                int n;
                // Echoes each decrypted piece as soon as it is read; once closeAfter bytes have
                // been echoed it stops, sending close_notify first when closeNotify is set.
                while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
                    SSL_write(ssl, buf, n);
                    m_echoed += static_cast<size_t>(n);
                    if (m_options.closeAfter != 0 && m_echoed >= m_options.closeAfter) {
                        if (m_options.closeNotify)
                            SSL_shutdown(ssl);
                        closed = true;
                        break;
                    }
                }
                // A zero-return error means the client sent close_notify, which ends the session.
                if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN)
                    closed = true;
            }
            // Output is flushed before the close check, so the last echo and any close_notify
            // reach the client before the socket is closed.
            if (!Flush(fd, out))
                break;
            if (closed)
                break;
            pollfd q{fd, POLLIN, 0};
            // Waits at most 100 ms for input, so m_stop and the deadline are checked again often.
            if (poll(&q, 1, 100) <= 0)
                continue;
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            // End-of-file or an error on the socket ends the session.
            if (got <= 0)
                break;
            BIO_write(in, buf, static_cast<int>(got));
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    }

    // Drains everything OpenSSL has queued and sends it in pieces of at most `chunk` bytes; a
    // short or failed send returns false and ends the session. With chunk 7, a 700-byte flight
    // goes out as 100 sends, each followed by a pause.
    bool Flush(int fd, BIO* out) {
        char buf[16384];
        int n;
        while ((n = BIO_read(out, buf, sizeof buf)) > 0) {
            for (int at = 0; at < n;) {
                const int piece = std::min<int>(n - at, static_cast<int>(m_options.chunk));
                if (send(fd, buf + at, static_cast<size_t>(piece), MSG_NOSIGNAL) != piece)
                    return false;
                at += piece;
                if (m_options.chunk < sizeof buf)
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        }
        return true;
    }

    Options m_options;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    // Shared with the test thread through Echoed, hence atomic.
    std::atomic<size_t> m_echoed{0};
    std::thread m_thread;
};

// Waits (bounded) for what the last result asked for; false on time-out.
bool WaitFor(int fd, TlsResult want, Clock::time_point deadline) {
    // The poll time is what is left of the deadline in whole milliseconds; a deadline already
    // passed returns false without polling.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return false;
    // kWantWrite waits for room to send; every other result, kWantRead included, waits for input.
    pollfd p{fd, static_cast<short>(want == TlsResult::kWantWrite ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, static_cast<int>(left.count())) > 0;
}

struct HandshakeOutcome {
    TlsResult result;
    int waitsForInput = 0;
};

// Calls Handshake until it returns anything but a want, polling in between for the wanted
// direction, all within ten seconds. waitsForInput counts the kWantRead results, which shows how
// often the handshake stalled for data. A time-out returns kFailed with the count so far.
HandshakeOutcome DriveHandshake(TlsClient& client, int fd) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    HandshakeOutcome outcome{TlsResult::kFailed};
    for (;;) {
        outcome.result = client.Handshake();
        if (outcome.result != TlsResult::kWantRead && outcome.result != TlsResult::kWantWrite)
            return outcome;
        if (outcome.result == TlsResult::kWantRead)
            ++outcome.waitsForInput;
        if (!WaitFor(fd, outcome.result, deadline))
            return {TlsResult::kFailed, outcome.waitsForInput};
    }
}

// Sends `data` and reads back as many bytes, interleaving both so neither
// side's buffers fill up; what came back, or less on failure.
std::string RoundTrip(TlsClient& client, int fd, const std::string& data) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::string back;
    size_t sent = 0;
    char buf[65536];
    // Each round offers the unsent rest to Write and then tries one Read; either call may ask to
    // wait in either direction, because TLS can need to read while writing and to write while
    // reading.
    while (back.size() < data.size() && Clock::now() < deadline) {
        bool progress = false;
        if (sent < data.size()) {
            size_t n = 0;
            TlsResult r = client.Write(std::string_view(data).substr(sent), &n);
            if (r == TlsResult::kDone) {
                // Write reports how many bytes it took; the rest is offered again next round.
                sent += n;
                progress = true;
            } else if (r != TlsResult::kWantRead && r != TlsResult::kWantWrite) {
                break;
            }
        }
        size_t n = 0;
        TlsResult r = client.Read(buf, sizeof buf, &n);
        if (r == TlsResult::kDone) {
            back.append(buf, n);
            progress = true;
        } else if (r != TlsResult::kWantRead && r != TlsResult::kWantWrite) {
            break;
        }
        // Only when neither side moved does the loop wait, in a poll of at most 50 ms for input
        // or, while data remains unsent, for room to send.
        if (!progress) {
            pollfd p{fd, static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
            poll(&p, 1, 50);
        }
    }
    return back;
}

// Reads the error text through a const reference.
std::string ErrorOf(const TlsClient& client) {
    return client.Error();
}

class Tls : public ::testing::Test {
  protected:
    // SIGPIPE is ignored, so writing to a socket the server has closed fails with an error instead
    // of ending the test process.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

}  // namespace

TEST_F(Tls, CertificatesAreCheckedAgainstHostAndTrust) {
    Pki& pki = TestPki();
    struct Case {
        const char* what;
        bool selfSigned;
        std::string host;
        TlsTrust trust;
        bool accepted;
        std::string error;  // the whole text when refused
    };
    // Fingerprints in colon-separated upper-case hex, for pinning the self-signed and the server
    // certificate.
    const std::string pinSelf = Fingerprint(pki.selfCert.get());
    const std::string pinServer = Fingerprint(pki.serverCert.get());
    // A pin alone accepts its certificate even when the host does not match and no CA is given. A
    // pin with a CA file refuses a different certificate with the pin's message rather than a
    // verify failure. A pin in small letters without colons is still accepted.
    const std::vector<Case> cases = {
        {"trusted CA, name", false, "localhost", {pki.caFile, ""}, true, ""},
        {"trusted CA, address", false, "127.0.0.1", {pki.caFile, ""}, true, ""},
        {"wrong host name",
         false,
         "mail.example.org",
         {pki.caFile, ""},
         false,
         "TLS: host name mismatch"},
        {"wrong address", false, "127.0.0.2", {pki.caFile, ""}, false, "TLS: host name mismatch"},
        {"CA not trusted",
         false,
         "localhost",
         {"", ""},
         false,
         "TLS handshake failed: certificate verify failed (unable to get local issuer "
         "certificate)"},
        {"self-signed",
         true,
         "localhost",
         {pki.caFile, ""},
         false,
         "TLS handshake failed: certificate verify failed (self-signed certificate)"},
        {"self-signed, pinned, any name", true, "mail.example.org", {"", pinSelf}, true, ""},
        {"pinned, other certificate",
         true,
         "localhost",
         {pki.caFile, pinServer},
         false,
         "TLS: the server certificate does not match the pinned fingerprint"},
        {"pinned in small letters without colons",
         false,
         "x",
         {"",
          [&] {
              // Strips the colons from the server's fingerprint and lower-cases it; host "x"
              // matches nothing, so only the pin can let this handshake through.
              std::string hex;
              for (char c : pinServer)
                  if (c != ':')
                      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
              return hex;
          }()},
         true,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer::Options options;
        options.cert = c.selfSigned ? pki.selfCert.get() : pki.serverCert.get();
        options.key = c.selfSigned ? pki.selfKey.get() : pki.serverKey.get();
        TestServer server(options);
        const int fd = server.Connect();
        TlsClient client;
        // Setup only prepares the client; certificates are checked during the handshake.
        ASSERT_TRUE(client.Setup(fd, c.host, c.trust)) << client.Error();
        const HandshakeOutcome outcome = DriveHandshake(client, fd);
        if (c.accepted) {
            EXPECT_EQ(outcome.result, TlsResult::kDone) << ErrorOf(client);
            EXPECT_TRUE(client.IsEstablished());
            EXPECT_EQ(RoundTrip(client, fd, "+OK ping\r\n"), "+OK ping\r\n");
        } else {
            EXPECT_EQ(outcome.result, TlsResult::kFailed);
            EXPECT_FALSE(client.IsEstablished());
            EXPECT_EQ(client.Error(), c.error);
            size_t n = 0;
            char byte;
            // After a failed handshake, both Read and Write keep returning kFailed.
            EXPECT_EQ(client.Read(&byte, 1, &n), TlsResult::kFailed);
            EXPECT_EQ(client.Write("x", &n), TlsResult::kFailed);
        }
        client.Shutdown();
        close(fd);
    }
}

TEST_F(Tls, ChangedCaFileIsReadAnew) {
    Pki& pki = TestPki();
    TempFolder folder;
    const std::string caFile = folder.File("ca.pem");
    // Writes the given certificate over the CA file, truncating what was there.
    auto writeCert = [&](X509* cert) {
        FILE* f = std::fopen(caFile.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
    };
    // Trusted, then replaced by a certificate that signed nothing here, then
    // trusted again: each handshake follows the file as it is now.
    struct Step {
        X509* ca;
        TlsResult result;
    };
    for (const Step& step :
         {Step{pki.caCert.get(), TlsResult::kDone}, Step{pki.selfCert.get(), TlsResult::kFailed},
          Step{pki.caCert.get(), TlsResult::kDone}}) {
        writeCert(step.ca);
        // A fresh server and client per step; the client gets only the file path, so what it
        // trusts comes from the file's content at that moment.
        TestServer server({pki.serverCert.get(), pki.serverKey.get()});
        const int fd = server.Connect();
        TlsClient client;
        ASSERT_TRUE(client.Setup(fd, "localhost", {caFile, ""})) << client.Error();
        EXPECT_EQ(DriveHandshake(client, fd).result, step.result) << client.Error();
        close(fd);
    }
}

TEST_F(Tls, HandshakeSplitOverManySmallReadsCompletes) {
    Pki& pki = TestPki();
    // A chunk of 7 bytes: the server's output arrives a few bytes at a time with pauses, so the
    // client must resume the handshake after many partial reads.
    TestServer::Options options{pki.serverCert.get(), pki.serverKey.get(), 7};
    TestServer server(options);
    const int fd = server.Connect();
    TlsClient client;
    ASSERT_TRUE(client.Setup(fd, "localhost", {pki.caFile, ""}));
    const HandshakeOutcome outcome = DriveHandshake(client, fd);
    EXPECT_EQ(outcome.result, TlsResult::kDone) << client.Error();
    // The server's first flight alone is several hundred bytes.
    EXPECT_GT(outcome.waitsForInput, 20);
    EXPECT_EQ(RoundTrip(client, fd, "EHLO proxy\r\n"), "EHLO proxy\r\n");
    close(fd);
}

TEST_F(Tls, LargeTransfersSurvivePartialWritesAndRecords) {
    Pki& pki = TestPki();
    TestServer server({pki.serverCert.get(), pki.serverKey.get()});
    const int fd = server.Connect();
    // A small send buffer forces writes that the kernel takes only in part.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    TlsClient client;
    ASSERT_TRUE(client.Setup(fd, "localhost", {pki.caFile, ""}));
    ASSERT_EQ(DriveHandshake(client, fd).result, TlsResult::kDone) << client.Error();
    // Just over 3 MiB, with a pattern that shifts from one 4096-byte block to the next: byte 0 is
    // 0 and byte 4096 is 1, so misplaced or repeated blocks would not compare equal.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    const std::string back = RoundTrip(client, fd, data);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    close(fd);
}

TEST_F(Tls, PeerCloseReadsAsClosedWithOrWithoutCloseNotify) {
    Pki& pki = TestPki();
    for (bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "close_notify" : "plain EOF");
        TestServer::Options options{pki.serverCert.get(), pki.serverKey.get()};
        // The server closes after echoing the four bytes of QUIT, with a close_notify in the first
        // pass and as a bare end of stream in the second.
        options.closeAfter = 4;
        options.closeNotify = notify;
        TestServer server(options);
        const int fd = server.Connect();
        TlsClient client;
        ASSERT_TRUE(client.Setup(fd, "localhost", {pki.caFile, ""}));
        ASSERT_EQ(DriveHandshake(client, fd).result, TlsResult::kDone) << client.Error();
        EXPECT_EQ(RoundTrip(client, fd, "QUIT"), "QUIT");
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        TlsResult r;
        char buf[64];
        size_t n = 0;
        // Reads until the result is something other than kWantRead; both a close_notify and a
        // plain end of stream must come out as kClosed.
        while ((r = client.Read(buf, sizeof buf, &n)) == TlsResult::kWantRead &&
               WaitFor(fd, r, deadline)) {
        }
        EXPECT_EQ(r, TlsResult::kClosed) << client.Error();
        close(fd);
    }
}

TEST_F(Tls, UnusableTrustSettingsFailSetupWithAReason) {
    TempFolder folder;
    WriteAll(folder.File("junk.pem"), "not a certificate\n");
    struct Case {
        TlsTrust trust;
        std::string errorStart;
    };
    // A missing file and a file holding no certificate give the same message naming the path, and
    // a short pin fails on its length. Only the start of the text is compared, so anything after
    // it may vary.
    const std::vector<Case> cases = {
        {{folder.File("missing.pem"), ""},
         "TLS: cannot read the CA file " + folder.File("missing.pem")},
        {{folder.File("junk.pem"), ""}, "TLS: cannot read the CA file " + folder.File("junk.pem")},
        {{"", "AB:CD"}, "TLS: the pinned fingerprint is not 64 hex digits"},
    };
    for (const Case& c : cases) {
        int fds[2];
        // A connected socket pair gives Setup a real descriptor; nothing is written to it.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        TlsClient client;
        EXPECT_FALSE(client.Setup(fds[0], "localhost", c.trust));
        EXPECT_EQ(client.Error().substr(0, c.errorStart.size()), c.errorStart);
        // After a failed Setup, the handshake fails at once.
        EXPECT_EQ(client.Handshake(), TlsResult::kFailed);
        close(fds[0]);
        close(fds[1]);
    }
}

TEST_F(Tls, ServerThatIsNotTlsFailsTheHandshake) {
    // A plain POP3 server on a port configured for TLS: the greeting is no
    // TLS record.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    // The greeting is written and the write side shut, so the client reads these 16 bytes and then
    // end-of-file.
    ASSERT_EQ(write(fds[1], "+OK POP3 ready\r\n", 16), 16);
    shutdown(fds[1], SHUT_WR);
    TlsClient client;
    // Empty trust settings are enough: the handshake fails on the first record, before any
    // certificate can arrive.
    ASSERT_TRUE(client.Setup(fds[0], "localhost", {}));
    const HandshakeOutcome outcome = DriveHandshake(client, fds[0]);
    EXPECT_EQ(outcome.result, TlsResult::kFailed);
    // rfind from position 0 checks that the error begins with the prefix.
    EXPECT_EQ(client.Error().rfind("TLS handshake failed: ", 0), 0u) << client.Error();
    close(fds[0]);
    close(fds[1]);
}

TEST(TlsFingerprint, HexFormsAreAcceptedAndOthersRefused) {
    const std::string hex64(64, 'a');
    struct Case {
        std::string text;
        bool ok;
    };
    // Accepted: 64 hex digits in either case, bare or with colons or spaces between pairs.
    // Refused: 62, 63 or 66 digits, a letter that is not hex, and the empty string. Each accepted
    // form must yield the 32 raw digest bytes.
    const std::vector<Case> cases = {
        {hex64, true},
        {"AA:" + std::string(62, 'B'), true},
        {"aa bb" + std::string(60, '0'), true},
        {std::string(62, 'a'), false},
        {std::string(66, 'a'), false},
        {std::string(63, 'a') + "g", false},
        {std::string(63, 'a'), false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::string digest;
        EXPECT_EQ(ParseFingerprint(c.text, &digest), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(digest.size(), 32u);
        }
    }
    std::string digest;
    // Each pair of hex digits becomes one byte, first pair first: 0F gives 0x0f and the following
    // 11 gives 0x11.
    ASSERT_TRUE(ParseFingerprint("0F:" + std::string(62, '1'), &digest));
    EXPECT_EQ(static_cast<unsigned char>(digest[0]), 0x0f);
    EXPECT_EQ(static_cast<unsigned char>(digest[1]), 0x11);
}
