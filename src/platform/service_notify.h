// State reports to a service manager (systemd, Type=notify) over $NOTIFY_SOCKET.
#pragma once

#include <string_view>

namespace mavo::platform {

// Whether the process was started by a service manager (NOTIFY_SOCKET or
// INVOCATION_ID set).
bool UnderServiceManager();
// Sends one notify datagram ("READY=1", "STOPPING=1", "STATUS=..."); false
// when there is no notify socket or the send failed.
bool NotifyServiceManager(std::string_view state);

}  // namespace mavo::platform
