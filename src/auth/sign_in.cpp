#include "auth/sign_in.h"

#include <utility>

#include "net/server_list.h"

namespace {

// Signs in with what the entry stores.
class CStoredSignIn : public CSignInService {
  public:
    void Grant(const CServerEntry& entry, std::string_view, std::weak_ptr<void> alive,
               std::function<void(SignInGrant)> done) override {
        SignInGrant grant;
        if (MethodOf(entry) == SignInMethod::kPassword) {
            grant.ok = true;
            grant.user = entry.m_strUser;
            grant.secret = entry.m_strPassword;
        } else {
            grant.error = "this server entry has no way to sign in";
        }
        if (!alive.expired())
            done(std::move(grant));
    }
    void TokenRefused(const CServerEntry&) override {}
};

std::unique_ptr<CSignInService>& Service() {
    static std::unique_ptr<CSignInService> service;
    return service;
}

}  // namespace

SignInMethod MethodOf(const CServerEntry& entry) {
    if (entry.m_nAuthMethod == kAuthOAuth2)
        return SignInMethod::kOAuth2;
    if (!entry.m_strUser.empty() && !entry.m_strPassword.empty())
        return SignInMethod::kPassword;
    return SignInMethod::kPassthrough;
}

CSignInService& GetSignInService() {
    if (!Service())
        Service() = std::make_unique<CStoredSignIn>();
    return *Service();
}

void SetSignInService(std::unique_ptr<CSignInService> service) {
    Service() = std::move(service);
}
