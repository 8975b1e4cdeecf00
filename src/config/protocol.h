// Protocol numbers, shared by server entries, filters and the default-server
// slots. They are stored in the profile, so a number never changes meaning.
#pragma once

#include <cstdint>

enum MailProtocol : int32_t {
    PROTO_SMTP = 0,
    PROTO_POP3 = 1,
    // 2 has no session type: stored profiles may hold it all the same.
    PROTO_RELAY = 3,
    PROTO_IMAP = 4,
};

// The protocols with a default-server slot (and filters of their own).
inline constexpr int32_t kDefaultSlots = 2;
