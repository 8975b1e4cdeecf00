// The token and device answers of a provider on arbitrary bytes: the first
// byte picks the HTTP status. A grant always carries a token of visible ASCII
// and a positive lifetime; anything else carries a problem text for people,
// printable and bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/token_reply.h"

namespace {

void Require(bool condition) {
    if (!condition)
        std::abort();
}

bool Printable(std::string_view text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    static constexpr long kStatuses[] = {200, 400, 401, 500};
    const long status = kStatuses[data[0] % 4];
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    using mavo::auth::TokenOutcome;
    const mavo::auth::TokenReply token = mavo::auth::ParseTokenReply(status, body);
    if (token.outcome == TokenOutcome::kGranted) {
        Require(status == 200);
        Require(!token.accessToken.Empty() && Printable(token.accessToken.View()));
        Require(token.accessToken.View().find(' ') == std::string_view::npos);
        Require(Printable(token.refreshToken.View()));
        Require(token.expiresIn > 0);
        Require(token.problem.empty());
    } else {
        Require(token.accessToken.Empty() && token.refreshToken.Empty());
        Require(Printable(token.problem) && token.problem.size() < 1024);
        if (token.outcome == TokenOutcome::kFailed)
            Require(!token.problem.empty());
    }

    const mavo::auth::DeviceReply device = mavo::auth::ParseDeviceReply(status, body);
    if (device.ok) {
        Require(!device.deviceCode.Empty() && !device.userCode.empty());
        Require(Printable(device.userCode) && Printable(device.verificationUri));
        Require(device.expiresIn > 0 && device.interval > 0 && device.interval <= 60);
    } else {
        Require(!device.problem.empty() && Printable(device.problem));
    }
    return 0;
}
