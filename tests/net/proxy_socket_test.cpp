// The family's error numbering and the texts users see for it.
#include "net/proxy_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "platform/socket.h"

namespace {

namespace plat = mavo::platform;

struct TextCase {
    int32_t code;
    const char* text;
};

TEST(SocketErrorText, KnownCodesHaveTheirTextsOthersNone) {
    // Only the five codes with texts give a non-empty string, each text ending in a newline; every
    // other code, including 0 and -1, gives an empty string.
    const TextCase cases[] = {
        {10061, "The attempt to connect was forcefully rejected.\n"},
        {10060, "The attempt to connect timed out without establishing a connection. \n"},
        {10051, "The network cannot be reached from this host at this time.\n"},
        {10048, "The specified address is already in use.\n"},
        {10024, "No more file descriptors are available.\n"},
        {10054, ""},
        {10053, ""},
        {10050, ""},
        {10035, ""},
        {0, ""},
        {-1, ""},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(GetSocketErrorText(c.code), c.text) << c.code;
}

TEST(SocketErrorText, ErrnoValuesMapOntoTheWindowsNumbers) {
    // Several errno values share one number: EINPROGRESS and EAGAIN both give 10035, and
    // ECONNRESET and EPIPE both give 10054. EPERM gives 10022, and 0 stays 0.
    const std::pair<int, int32_t> cases[] = {
        {0, 0},
        {ECONNREFUSED, 10061},
        {ETIMEDOUT, 10060},
        {ENETUNREACH, 10051},
        {EADDRINUSE, 10048},
        {EINPROGRESS, 10035},
        {EAGAIN, 10035},
        {ECONNRESET, 10054},
        {EPIPE, 10054},
        {EMFILE, 10024},
        {ENOTCONN, 10057},
        {EPERM, 10022},
    };
    for (const auto& [err, code] : cases)
        EXPECT_EQ(plat::MapErrno(err), code) << err;
}

}  // namespace
