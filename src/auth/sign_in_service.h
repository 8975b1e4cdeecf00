// The sign-in service of the server: stored passwords at once, and OAuth 2.0
// access tokens kept per account. A token that is valid and was opened with
// the same local password before is handed out at once; otherwise one job
// per account runs on a worker thread (token file, key derivation, refresh)
// and every session that asked meanwhile gets its answer on the loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/http_client.h"
#include "auth/sign_in.h"
#include "auth/token_job.h"
#include "net/server_list.h"

namespace mavo::auth {

struct SignInServiceOptions {
    // Empty: CTokenFile::DefaultPath(), looked up at each use.
    std::string tokenFile;
    HttpLimits http;
    // An access token is refreshed this many seconds before it expires.
    int64_t refreshMargin = 60;
};

class CStandardSignInService : public CSignInService {
  public:
    explicit CStandardSignInService(SignInServiceOptions options = {});
    // Cancels the requests under way and waits for the workers; answers not
    // yet given are dropped.
    ~CStandardSignInService() override;

    void Grant(const CServerEntry& entry, std::string_view localPassword, std::weak_ptr<void> alive,
               std::function<void(SignInGrant)> done) override;
    void TokenRefused(const CServerEntry& entry) override;

    // Refresh requests sent since the service was made (for tests and
    // status).
    int RefreshCount() const { return m_nRefreshes; }

  private:
    struct Waiter {
        std::string check;
        CSecret password;
        std::weak_ptr<void> alive;
        std::function<void(SignInGrant)> done;
    };
    struct Account {
        CServerEntry entry;  // as last asked for
        std::vector<Waiter> waiters;
        bool busy = false;
        bool refused = false;  // the real server refused `access`
        // What the last job found, answered at once while the token file is
        // unchanged and the same password is given.
        std::string check;
        CSecret key;
        std::string salt;
        CSecret access;
        int64_t accessExpires = 0;
        std::string failure;  // a sign-in that needs `oauth login` first
        std::optional<platform::FileStamp> stamp;
    };

    std::string CheckOf(std::string_view password) const;
    std::string TokenFile() const;
    bool AnswerAtOnce(Account& account, const std::string& check, SignInGrant& grant) const;
    void StartJob(const std::string& name, Account& account);
    void JobDone(const std::string& name, uint64_t id, TokenJobResult result);

    SignInServiceOptions m_options;
    std::string m_strPepper;  // keys the in-memory password checks
    std::map<std::string, Account> m_accounts;
    std::map<uint64_t, std::thread> m_workers;
    uint64_t m_nNextJob = 1;
    int m_nRefreshes = 0;
    std::atomic<bool> m_cancel{false};
    // Tasks posted by workers find out through it whether the service is still there.
    std::shared_ptr<bool> m_life = std::make_shared<bool>(true);
};

}  // namespace mavo::auth
