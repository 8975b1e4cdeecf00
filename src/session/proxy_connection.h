// One proxied session: the accepted mail client, the connection to the real
// server made for it, and the text of a message being collected. The protocol
// sessions build on it; it relays bytes both ways and owns the error replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/conn_socket.h"
#include "session/session_owner.h"

class CIpAddress;
class CStartTlsDialogue;
class CListenSocket;
class CServerEntry;

class CProxyConnection : public CConnSocketOwner {
  public:
    // Room of a client command block once rewritten, and the most of a
    // collected message's room kept between messages.
    static constexpr size_t kBlockSize = 65536;
    // Size of the receive buffer: the most one read takes. A bulk transfer
    // often has more than a block waiting; taking it at once halves the
    // reads and writes per megabyte. The buffer is shared by all sessions
    // of a thread, so its size costs nothing per session.
    static constexpr size_t kReadSize = 256 * 1024;
    // While more than this waits for one side, the other side is not read;
    // reads are cut so that no more than this and a block ever wait.
    static constexpr size_t kMaxQueued = 256 * 1024;

    CProxyConnection(CSessionOwner& owner, CListenSocket* listenSocket, CServerEntry* entry);
    ~CProxyConnection() override;
    CProxyConnection(const CProxyConnection&) = delete;
    CProxyConnection& operator=(const CProxyConnection&) = delete;

    // Counts the connection, accepts the client, checks access and starts the
    // upstream connect. False: the caller removes the session.
    bool Start();
    bool AcceptClient();
    bool CheckAccess();
    // A client on this machine runs as the server's user, unless the option
    // AllowOtherUsers lets others in; otherwise it is refused.
    bool CheckClientUser();
    bool ConnectServer();
    static bool IsLocalAddress(const CIpAddress& address);

    // The connect deadline passed.
    virtual void OnTimeout();
    virtual bool ProcessBlock(CConnSocket* socket) = 0;
    virtual void SendBlock(CConnSocket* socket, std::string_view data);
    virtual bool ReceiveBlock(CConnSocket* socket);

    bool OnSocketClose(CConnSocket* socket, int32_t error) override;
    bool OnSocketReceive(CConnSocket* socket, int32_t error) override;
    bool OnServerConnect(int32_t error) override;
    void OnSocketDrained(CConnSocket* socket) override;
    void OnTlsReady(CConnSocket* socket, int32_t error, const std::string& text) override;
    // The real server can take the client's dialogue: connected, and with
    // TLS up when the entry asks for it.
    bool IsServerReady() const { return m_bServerReady; }

    // The error line to the client (ErrorReplyLine); with an upstream
    // socket this ends the session.
    void SendErrorReply(std::string_view text);
    // "-ERR Mavo: <text> \r\n"; protocols whose clients expect another form
    // give their own.
    virtual std::string ErrorReplyLine(std::string_view text) const;
    CConnSocket* GetOtherSocket(const CConnSocket* socket) const;
    void AppendToMessage(std::string_view data);
    // Just past the first `marker` within the block, or nothing.
    static std::optional<size_t> FindAfter(std::string_view marker, std::string_view block);

    // Starts relaying between two connected descriptors without a listener or
    // an upstream connect (socketpair ends in tests).
    void AttachForTest(int clientFd, int serverFd);
    // The session has asked the server core to remove it.
    bool IsRemoved() const { return m_bRemoved; }

    // The client's address and port for a log line ("127.0.0.1:40000");
    // empty when unknown.
    std::string ClientText() const;
    CConnSocket* ClientSocket() const { return m_pClientSocket.get(); }
    CConnSocket* ServerSocket() const { return m_pServerSocket.get(); }
    CServerEntry* ServerEntry() const { return m_pServerEntry; }
    // The last block read, until any session of this thread reads again.
    std::string_view Block() const {
        return std::string_view(ReceiveBuffer(), m_nBlockLength > 0 ? size_t(m_nBlockLength) : 0);
    }
    const std::string& MessageText() const { return m_strMessageText; }

    bool m_bTimedOut = false;
    CListenSocket* m_pListenSocket;
    bool m_bInMessage = false;
    int32_t m_nBlockLength = 0;

  protected:
    // False while the session must not read `socket` (it is paused; the
    // session resumes it).
    virtual bool MayRead(CConnSocket*) { return true; }
    // The most one read of `socket` may take now.
    virtual size_t ReadLimit(CConnSocket*) { return static_cast<size_t>(-1); }
    // The server's greeting, kept through the proxy's own STARTTLS exchange.
    virtual void OnUpstreamGreeting(std::string_view text);
    // Expires with the session, for callbacks that may come later.
    std::weak_ptr<char> AliveToken() const { return m_alive; }

    // Hands the session back to its owner once; the owner destroys it
    // later, and nothing may be sent or read from then on.
    void RemoveSelf();
    // The upstream connection is up (at once or by notification).
    void OnConnected();

    // The receive buffer of every session of the calling thread. A block is
    // used up (relayed, queued by copy, or appended to the message text)
    // before the receive handler returns and nothing keeps a view of it, so
    // one buffer serves them all; an idle session holds none.
    static char* ReceiveBuffer();

    CSessionOwner& m_owner;
    int32_t m_nMessageLength = 0;
    std::string m_strMessageText;
    std::unique_ptr<CConnSocket> m_pClientSocket;
    std::unique_ptr<CConnSocket> m_pServerSocket;
    CServerEntry* m_pServerEntry;
    std::unique_ptr<CServerEntry> m_entryCopy;
    bool m_bRemoved = false;

  private:
    // Connects to the next address of the server that has one; the last
    // one's failure is the session's.
    void StartConnect();
    void Unwatch();
    // The client waits (unread) until the server is ready, so none of its
    // bytes can leave before TLS is up.
    void BeginTls();
    void ServerReady();
    // Server text of the plain exchange before STARTTLS.
    void FeedStartTls(CConnSocket* socket);
    // A failure found while the caller still runs: reported from the loop.
    void ReportLater(std::string text);

    // From the accept; family AF_UNSPEC when unknown.
    mavo::platform::Endpoint m_clientPeer;
    bool m_bWatched = false;
    bool m_bServerReady = false;
    std::vector<mavo::platform::Endpoint> m_endpoints;
    size_t m_nNextEndpoint = 0;
    std::unique_ptr<CStartTlsDialogue> m_pStartTls;
    // Expires with the session, for results that arrive later (name lookups).
    std::shared_ptr<char> m_alive;
};
