// The session factory and the marker search the dialogue handling rests on.
#include "session/mail_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/listen_socket.h"
#include "net/server_list.h"

namespace {

TEST(CreateSession, OneSessionTypePerKnownProtocol) {
    CListenSocket listener(nullptr, nullptr);
    struct Case {
        int32_t protocol;
        int32_t expected;  // the session's protocol, -1 for none
    };
    const Case cases[] = {{0, 0}, {1, 1}, {3, 3}, {2, -1}, {4, -1}, {-1, -1}};
    for (const Case& c : cases) {
        CServerEntry entry;
        entry.m_nProtocol = c.protocol;
        std::unique_ptr<CProxyConnection> session = CreateSession(listener, entry);
        auto* mail = dynamic_cast<CMailSession*>(session.get());
        EXPECT_EQ(mail ? mail->Protocol() : -1, c.expected) << c.protocol;
        if (mail) {
            // The session holds its own copy: a reload may replace the list.
            ASSERT_NE(mail->ServerEntry(), nullptr);
            EXPECT_NE(mail->ServerEntry(), &entry);
            EXPECT_EQ(mail->ServerEntry()->m_nProtocol, c.protocol);
            EXPECT_FALSE(mail->m_bInMessage);
            EXPECT_FALSE(mail->m_bPassThrough);
        }
    }
}

TEST(FindAfter, PositionJustPastTheFirstWholeMarker) {
    struct Case {
        const char* marker;
        std::string block;
        std::optional<size_t> expected;
    };
    const Case cases[] = {
        {"RETR ", "RETR 1\r\n", 5},
        {"RETR ", "retr 1\r\n", std::nullopt},
        {"RETR ", "RETR", std::nullopt},
        {"DATA\r\n", "MAIL FROM:<a>\r\nDATA\r\n", 21},
        {"DATA\r\n", "DATA \r\n", std::nullopt},
        {"\r\n.\r\n", std::string("x\0y\r\n.\r\n", 8), 8},
        {"\r\n.\r\n", "\r\n.\r\n\r\n.\r\n", 5},
        {"\r\n.\r\n", "\r\n.\r", std::nullopt},
        {"\r\n\r\n", "", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CProxyConnection::FindAfter(c.marker, c.block), c.expected) << c.block;
    }
}

TEST(SessionMarkers, EachProtocolLooksForItsOwnStartAndEnd) {
    CListenSocket listener(nullptr, nullptr);
    CServerEntry entry;
    entry.m_nProtocol = 0;
    auto smtp = CreateSession(listener, entry);
    entry.m_nProtocol = 1;
    auto pop3 = CreateSession(listener, entry);
    entry.m_nProtocol = 3;
    auto relay = CreateSession(listener, entry);
    auto* s = static_cast<CMailSession*>(smtp.get());
    auto* p = static_cast<CMailSession*>(pop3.get());
    auto* r = static_cast<CMailSession*>(relay.get());

    EXPECT_EQ(s->IsMessageStart("DATA\r\n"), 6u);
    EXPECT_FALSE(s->IsMessageStart("RETR 1\r\n"));
    EXPECT_EQ(p->IsMessageStart("RETR 1\r\n"), 5u);
    EXPECT_FALSE(p->IsMessageStart("DATA\r\n"));
    EXPECT_FALSE(r->IsMessageStart("RETR 1\r\nDATA\r\n"));
    EXPECT_TRUE(s->FindMessageEnd("a\r\n.\r\n"));
    EXPECT_TRUE(p->FindMessageEnd("a\r\n.\r\n"));
    EXPECT_FALSE(r->FindMessageEnd("a\r\n.\r\n"));

    EXPECT_TRUE(p->IsErrorReply("-ERR no such message\r\n"));
    EXPECT_FALSE(p->IsErrorReply("+OK -ERR\r\n"));
    EXPECT_FALSE(p->IsErrorReply("-ER"));
}

}  // namespace
