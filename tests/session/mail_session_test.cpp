// The session factory and the marker search the dialogue handling rests on.
#include "session/mail_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/listen_socket.h"
#include "net/server_list.h"
#include "session/test_owner.h"

namespace {

// Protocols 0, 1, 3 and 4 each give a CMailSession that reports that protocol. Protocols 2, 5 and
// -1 give no mail session, whether the pointer is null or points to another type.
TEST(CreateSession, OneSessionTypePerKnownProtocol) {
    CListenSocket listener(nullptr, nullptr);
    struct Case {
        int32_t protocol;
        int32_t expected;  // the session's protocol, -1 for none
    };
    const Case cases[] = {{0, 0}, {1, 1}, {3, 3}, {4, 4}, {2, -1}, {5, -1}, {-1, -1}};
    for (const Case& c : cases) {
        CServerEntry entry;
        entry.m_nProtocol = c.protocol;
        std::unique_ptr<CProxyConnection> session =
            CreateSession(SharedTestOwner(), listener, entry);
        auto* mail = dynamic_cast<CMailSession*>(session.get());
        EXPECT_EQ(mail ? mail->Protocol() : -1, c.expected) << c.protocol;
        if (mail) {
            // The session holds its own copy: a reload may replace the list.
            ASSERT_NE(mail->ServerEntry(), nullptr);
            EXPECT_NE(mail->ServerEntry(), &entry);
            EXPECT_EQ(mail->ServerEntry()->m_nProtocol, c.protocol);
            // A new session starts in command mode, outside any message and not passing text
            // through.
            EXPECT_FALSE(mail->m_bInMessage);
            EXPECT_FALSE(mail->m_bPassThrough);
        }
    }
}

// FindAfter matches case by case and returns the offset just past the first whole match, or
// nullopt. "MAIL FROM:<a>\r\n" is 15 bytes, so DATA\r\n ends at 21. The NUL case shows that the
// block is searched by its length, not up to a NUL.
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

}  // namespace
