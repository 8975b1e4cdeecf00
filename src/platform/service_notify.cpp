/*
 * Detects a start by a service manager from two environment variables. It sends each state message
 * as a single datagram to the Unix socket named by NOTIFY_SOCKET, opening a fresh socket for every
 * message.
 */
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/control_transport.h"

namespace mavo::platform {

bool UnderServiceManager() {
    const char* notify = std::getenv("NOTIFY_SOCKET");
    const char* invocation = std::getenv("INVOCATION_ID");
    return (notify && *notify) || (invocation && *invocation);
}

bool NotifyServiceManager(std::string_view state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path)
        return false;
    std::string name = path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // A leading '@' names an abstract socket: that byte becomes zero and the length counts no
    // terminator. A path name gets one extra byte for its terminating zero, so "/run/n" gives the
    // offset plus 7.
    if (name[0] == '@') {
        address.sun_path[0] = '\0';  // abstract namespace
    } else {
        length += 1;
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return false;
    ssize_t n = sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&address), length);
    return n == static_cast<ssize_t>(state.size());
}

}  // namespace mavo::platform
