// The file that keeps the OAuth 2.0 tokens of every account, beside the
// registry file and apart from the profile, private to its owner (0600). The
// refresh and access tokens are sealed with a key derived from the local
// password the user chose at sign-in; what `mavoctl oauth status` shows
// (the account, expiry, last refresh) is in clear. A file that does not read
// as one of ours is never written over: the user decides what to do with it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "auth/sealed_box.h"
#include "auth/secret.h"
#include "platform/atomic_file.h"

namespace mavo::auth {

struct TokenAccount {
    std::string user;  // the account's address
    std::string provider;
    std::string clientId;
    std::string tokenUrl;
    KdfParams kdf;
    Sealed sealed;              // the refresh and the access token
    int64_t accessExpires = 0;  // seconds since the epoch
    int64_t signedIn = 0;
    int64_t lastRefresh = 0;
    std::string lastResult;  // "ok" or what went wrong, for people
};

struct Tokens {
    CSecret refresh;
    CSecret access;
};

enum class TokenFileState {
    kOk,
    kMissing,     // no file yet: an empty one is written on Save
    kUnreadable,  // cannot be opened or read
    kDamaged,     // not valid JSON, or an account's fields are broken
    kForeign,     // something else than a token file, or another user's
    kNewer,       // written by a newer version of this program
};

class CTokenFile {
  public:
    explicit CTokenFile(std::string path);

    // Beside the registry file ($MAVO_REGISTRY's folder, or ~/.config/mavo);
    // empty when there is no such place.
    static std::string DefaultPath();

    const std::string& Path() const { return m_strPath; }

    TokenFileState Load();
    TokenFileState State() const { return m_state; }
    // What is wrong with the file, for people (it names the file).
    const std::string& Problem() const { return m_strProblem; }
    // The version that was loaded; none for a missing file.
    const std::optional<platform::FileStamp>& Stamp() const { return m_stamp; }

    const std::map<std::string, TokenAccount>& Accounts() const { return m_accounts; }
    const TokenAccount* Find(const std::string& name) const;
    TokenAccount* Find(const std::string& name);
    void Put(const std::string& name, TokenAccount account);
    bool Remove(const std::string& name);

    // Writes the accounts (atomically, mode 0600). Refused when the last Load
    // found a file that is not ours, unless `replace` (the user agreed).
    bool Save(std::string& problem, bool replace = false);

  private:
    std::string m_strPath;
    TokenFileState m_state = TokenFileState::kMissing;
    std::string m_strProblem;
    std::optional<platform::FileStamp> m_stamp;
    std::map<std::string, TokenAccount> m_accounts;
};

// A fresh salt with the default costs.
KdfParams NewKdfParams();

// Seals `tokens` into `account` (its sealed value) with `key`, tied to the
// account's name, user and client id.
bool SealTokens(const CSecret& key, std::string_view name, const Tokens& tokens,
                TokenAccount& account);
// False when the key is wrong or the sealed value was changed or moved.
bool OpenTokens(const CSecret& key, std::string_view name, const TokenAccount& account,
                Tokens& tokens);

}  // namespace mavo::auth
