/*
 * Chooses an entry's sign-in method and holds the process-wide sign-in service, made on first use
 * unless one was set.
 */
#include "auth/sign_in.h"

#include "auth/sign_in_service.h"
#include "net/server_list.h"

namespace {

std::unique_ptr<CSignInService> g_signInService;

}  // namespace

SignInMethod MethodOf(const CServerEntry& entry) {
    // OAuth 2.0 comes first; a password needs both user and password set.
    if (entry.m_nAuthMethod == kAuthOAuth2)
        return SignInMethod::kOAuth2;
    if (!entry.m_strUser.empty() && !entry.m_strPassword.empty())
        return SignInMethod::kPassword;
    return SignInMethod::kPassthrough;
}

CSignInService& GetSignInService() {
    if (!g_signInService)
        g_signInService = std::make_unique<mavo::auth::CStandardSignInService>();
    return *g_signInService;
}

void SetSignInService(std::unique_ptr<CSignInService> service) {
    g_signInService = std::move(service);
}
