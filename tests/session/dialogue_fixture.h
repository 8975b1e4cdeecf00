// A mail session between two socket pairs, driven by the test: it plays both
// peers and hands the session each read itself. The filters most session
// tests use: SMTP adds "X-Out: sent" and drops X-Drop, POP3 adds "X-Mavo:
// seen" and drops X-Drop.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "filter/filter.h"
#include "filter/filter_list.h"
#include "net/listen_socket.h"
#include "net/server_list.h"
#include "session/mail_session.h"
#include "session/test_owner.h"

// A session between two socket pairs; the test plays both peers and hands
// the session each read itself.
class Dialogue {
  public:
    explicit Dialogue(int32_t protocol, TestSessionOwner& owner = SharedTestOwner())
        : Dialogue(EntryFor(protocol), owner) {}
    Dialogue(const CServerEntry& entry, TestSessionOwner& owner) : m_listener(nullptr, nullptr) {
        m_entry = entry;
        const int32_t protocol = entry.m_nProtocol;
        m_session = CreateSession(owner, m_listener, m_entry);
        m_mail = dynamic_cast<CMailSession*>(m_session.get());
        int client[2] = {-1, -1};
        int server[2] = {-1, -1};
        if (m_mail == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, client) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, server) != 0)
            return;
        m_mail->AttachForTest(client[0], server[0]);
        m_clientPeer = client[1];
        m_serverPeer = server[1];
        // The server speaks first; every later reply answers a command.
        FromServer(protocol == PROTO_SMTP   ? "220 ready\r\n"
                   : protocol == PROTO_IMAP ? "* OK ready\r\n"
                                            : "+OK ready\r\n");
        ClientGot();
    }
    ~Dialogue() {
        m_session.reset();
        for (int fd : {m_clientPeer, m_serverPeer}) {
            if (fd >= 0)
                close(fd);
        }
    }
    Dialogue(const Dialogue&) = delete;
    Dialogue& operator=(const Dialogue&) = delete;

    bool Ready() const { return m_clientPeer >= 0 && m_serverPeer >= 0; }
    CMailSession& Session() { return *m_mail; }
    void FromClient(std::string_view block) { m_mail->ProcessData(m_mail->ClientSocket(), block); }
    void FromServer(std::string_view block) { m_mail->ProcessData(m_mail->ServerSocket(), block); }
    // Everything written to that peer since the last call.
    std::string ClientGot() { return Drain(m_clientPeer); }
    std::string ServerGot() { return Drain(m_serverPeer); }

  private:
    static CServerEntry EntryFor(int32_t protocol) {
        CServerEntry entry;
        entry.m_nProtocol = protocol;
        return entry;
    }
    static std::string Drain(int fd) {
        std::string got;
        char buffer[4096];
        for (int i = 0; i < 1000; ++i) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    CListenSocket m_listener;
    CServerEntry m_entry;
    std::unique_ptr<CProxyConnection> m_session;
    CMailSession* m_mail = nullptr;
    int m_clientPeer = -1;
    int m_serverPeer = -1;
};

inline std::string Stored(std::string text) {
    for (char& c : text) {
        if (c == '|')
            c = '\x87';
    }
    return text;
}

inline void LoadTestFilters() {
    CFilterList& filters = LoadFilterList();
    filters.Clear();
    for (const char* stored :
         {"0|0|0|X-Out|sent|0", "0|1|0|X-Mavo|seen|0", "0|1|2|X-Drop||0", "0|0|2|X-Drop||0"})
        filters.Add(ParseFilter(Stored(stored)));
}
