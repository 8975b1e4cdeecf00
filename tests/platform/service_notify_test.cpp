/*
 * Tests the service manager notification calls by binding a Unix datagram socket at a temporary
 * path and pointing NOTIFY_SOCKET at it. UnderServiceManager is true when either NOTIFY_SOCKET or
 * INVOCATION_ID is set, while NotifyServiceManager succeeds only with the socket.
 */
#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/temp_folder.h"

namespace {

// A datagram socket standing in for the service manager's notify socket.
class NotifyReceiver {
  public:
    explicit NotifyReceiver(const std::string& path) {
        // Non-blocking, so Next returns an empty string instead of waiting when nothing has been
        // sent.
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifyReceiver() { close(m_fd); }
    // Returns one datagram per call, or an empty string when none is queued or recv fails.
    std::string Next() {
        char buffer[512];
        ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

  private:
    int m_fd;
};

}  // namespace

TEST(ServiceNotify, SendsStatesToTheNotifySocket) {
    TempFolder folder;
    std::string path = folder.File("notify");
    NotifyReceiver receiver(path);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    EXPECT_TRUE(mavo::platform::UnderServiceManager());
    EXPECT_TRUE(mavo::platform::NotifyServiceManager("READY=1"));
    EXPECT_TRUE(mavo::platform::NotifyServiceManager("STOPPING=1"));
    // Each state arrives as its own datagram, in the order sent.
    EXPECT_EQ(receiver.Next(), "READY=1");
    EXPECT_EQ(receiver.Next(), "STOPPING=1");
    // Unset so that later tests do not send to a socket whose folder is gone.
    unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceNotify, OutsideAServiceManager) {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("INVOCATION_ID");
    EXPECT_FALSE(mavo::platform::UnderServiceManager());
    EXPECT_FALSE(mavo::platform::NotifyServiceManager("READY=1"));
    // INVOCATION_ID alone makes UnderServiceManager true, even with no socket to notify.
    setenv("INVOCATION_ID", "0123", 1);
    EXPECT_TRUE(mavo::platform::UnderServiceManager());
    unsetenv("INVOCATION_ID");
}
