// Signing in to the real server for the user: what a session asks of it. The
// session takes the mail program's login (the user's local password, never
// relayed) and gets back what to sign in with: an OAuth 2.0 access token for
// SASL XOAUTH2 / OAUTHBEARER, or the stored password. Everything here runs on
// the event loop's thread; answers that need the network come later.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

class CServerEntry;

// How the proxy signs in to a server entry's real server.
enum class SignInMethod {
    kPassthrough,  // the client's own login goes on (no stored credentials)
    kPassword,     // the stored user name and password
    kOAuth2,       // an access token kept by the sign-in service
};

struct SignInGrant {
    bool ok = false;
    std::string user;      // the account name to sign in as
    std::string secret;    // the password, or the access token
    bool isToken = false;  // `secret` is an OAuth 2.0 access token
    // When !ok: the text for the mail program (its protocol's error form is
    // added by the session), saying what to do, e.g. `sign-in expired, run
    // "mavoctl oauth login NAME"`. Holds no secret.
    std::string error;
};

class CSignInService {
  public:
    virtual ~CSignInService() = default;
    // Checks `localPassword` (what the mail program sent as its password) and
    // gets what to sign in with for `entry`. `done` runs on the loop thread,
    // at once or later (a token refresh); sessions that ask while one
    // refresh runs wait for that one. `done` is not called once `alive`
    // has expired.
    virtual void Grant(const CServerEntry& entry, std::string_view localPassword,
                       std::weak_ptr<void> alive, std::function<void(SignInGrant)> done) = 0;
    // The real server refused the token it was given: the next Grant
    // refreshes it first.
    virtual void TokenRefused(const CServerEntry& entry) = 0;
};

// The method of an entry, from its stored fields.
SignInMethod MethodOf(const CServerEntry& entry);

// The process's service (created on first use); tests may put their own.
CSignInService& GetSignInService();
void SetSignInService(std::unique_ptr<CSignInService> service);
