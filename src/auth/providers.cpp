/*
 * Turns a server entry's OAuth 2.0 settings into the URLs, scope and client data a sign-in uses,
 * and reads the client secret from its file. ResolveEndpoints lets each non-empty URL or scope of
 * the entry replace the one in the preset table, and ReadClientSecret then reads the secret file
 * named in its result into a CSecret's wiped buffer.
 */
#include "auth/providers.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/server_list.h"

namespace mavo::auth {
namespace {

// One provider's defaults; an empty field leaves that value to the server entry, as the custom row
// does for all of them.
struct Preset {
    std::string_view name;
    std::string_view authUrl;
    std::string_view tokenUrl;
    std::string_view deviceUrl;
    std::string_view scope;
};

// Microsoft's "common" tenant serves work, school and personal accounts;
// offline_access is what brings a refresh token.
constexpr Preset kPresets[] = {
    {"microsoft", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
     "https://outlook.office.com/POP.AccessAsUser.All "
     "https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send "
     "offline_access"},
    {"google", "https://accounts.google.com/o/oauth2/v2/auth",
     "https://oauth2.googleapis.com/token", "https://oauth2.googleapis.com/device/code",
     "https://mail.google.com/"},
    {"custom", "", "", "", ""},
};

// A client secret is a short line; the rest of a larger file is not read.
constexpr size_t kMaxSecretFile = 4096;

const Preset* FindPreset(std::string_view name) {
    for (const Preset& preset : kPresets) {
        if (preset.name == name)
            return &preset;
    }
    return nullptr;
}

// The entry's value wins when it is non-empty, e.g. an entry under microsoft with only a client id
// gets all three Microsoft URLs and their scope.
std::string Either(const std::string& own, std::string_view preset) {
    return own.empty() ? std::string(preset) : own;
}

}  // namespace

bool IsKnownProvider(std::string_view name) {
    return FindPreset(name) != nullptr;
}

bool ResolveEndpoints(const CServerEntry& entry, OAuthEndpoints& endpoints, std::string& problem) {
    // An entry without a provider counts as custom, so it must bring its own URLs.
    const std::string provider =
        entry.m_strOAuthProvider.empty() ? "custom" : entry.m_strOAuthProvider;
    const Preset* preset = FindPreset(provider);
    if (preset == nullptr) {
        problem = "unknown OAuth 2.0 provider '" + provider + "'";
        return false;
    }
    // Reset first so no field of an earlier resolution survives a call on the same object.
    endpoints = OAuthEndpoints();
    endpoints.provider = provider;
    endpoints.authUrl = Either(entry.m_strOAuthAuthUrl, preset->authUrl);
    endpoints.tokenUrl = Either(entry.m_strOAuthTokenUrl, preset->tokenUrl);
    endpoints.deviceUrl = Either(entry.m_strOAuthDeviceUrl, preset->deviceUrl);
    endpoints.scope = Either(entry.m_strOAuthScope, preset->scope);
    endpoints.clientId = entry.m_strOAuthClientId;
    endpoints.secretFile = entry.m_strOAuthSecretFile;
    if (provider == "google")
        endpoints.extraAuthParams = {{"access_type", "offline"}, {"prompt", "consent"}};
    // Checked after the merge, so a preset can supply the token URL, but nothing supplies a client
    // id.
    if (endpoints.clientId.empty()) {
        problem = "the server entry has no OAuth 2.0 client id";
        return false;
    }
    if (endpoints.tokenUrl.empty()) {
        problem = "the server entry has no token URL";
        return false;
    }
    return true;
}

bool ReadClientSecret(const OAuthEndpoints& endpoints, CSecret& secret, std::string& problem) {
    secret.Clear();
    if (endpoints.secretFile.empty())
        return true;
    // Read straight into memory that is wiped, not through a stream's buffer.
    std::string& text = secret.Buffer();
    // Sized once to the limit, so the reads below write into the secret's own memory and never
    // make it reallocate.
    text.assign(kMaxSecretFile, '\0');
    const int fd = ::open(endpoints.secretFile.c_str(), O_RDONLY | O_CLOEXEC);
    size_t size = 0;
    bool ok = fd >= 0;
    // Stops at end of file or once 4096 bytes are in; an interrupted read is retried, and any
    // other error or a failed open ends with ok false.
    while (ok && size < text.size()) {
        const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        size += static_cast<size_t>(n);
    }
    if (fd >= 0)
        ::close(fd);
    if (!ok) {
        secret.Clear();
        problem = "cannot read the client secret file " + endpoints.secretFile;
        return false;
    }
    const size_t end = text.find_first_of("\r\n\0");
    // Zero everything after the first line before shrinking, so those bytes do not linger in spare
    // capacity while the secret is in use.
    OPENSSL_cleanse(text.data() + std::min(end, size), text.size() - std::min(end, size));
    text.resize(std::min(end, size));
    if (text.empty()) {
        problem = "the client secret file " + endpoints.secretFile + " is empty";
        return false;
    }
    return true;
}

}  // namespace mavo::auth
