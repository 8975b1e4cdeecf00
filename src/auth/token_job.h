// One trip to the token file (and to the provider when needed) for one
// account, run on a worker thread: open the sealed tokens with the local
// password, and refresh the access token when it is about to expire or was
// refused. The sign-in service runs one at a time per account.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "auth/http_client.h"
#include "auth/sealed_box.h"
#include "auth/secret.h"
#include "net/server_list.h"
#include "platform/atomic_file.h"

namespace mavo::auth {

struct TokenJob {
    std::string name;  // the entry's display name: the account's key in the file
    CServerEntry entry;
    CSecret password;
    // A key derived from this same password before, with the salt it was for.
    CSecret knownKey;
    std::string knownSalt;
    bool forceRefresh = false;  // the real server refused the access token
    std::string tokenFile;
    HttpLimits http;
    int64_t refreshMargin = 60;
    const std::atomic<bool>* cancel = nullptr;
};

struct TokenJobResult {
    bool ok = false;
    CSecret access;
    int64_t accessExpires = 0;
    CSecret key;
    std::string salt;
    // The token file as the job left it: answers may be reused while it is
    // unchanged.
    std::optional<platform::FileStamp> stamp;
    bool passwordChecked = false;  // the password opened the tokens
    bool needsLogin = false;       // only a new `oauth login` helps
    bool refreshed = false;        // a refresh request was sent
    std::string error;             // for the mail program, when !ok
    std::string logLine;           // for the system log; empty when nothing to say
};

TokenJobResult RunTokenJob(TokenJob& job);

// The text that tells the user to sign in again.
std::string LoginAgainText(const std::string& name, std::string_view why);

}  // namespace mavo::auth
