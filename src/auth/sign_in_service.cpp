/*
 * Tells each session what to sign in with: stored passwords directly, and OAuth 2.0 tokens through
 * a per-account cache and worker jobs. Grant answers from the cache when AnswerAtOnce allows;
 * otherwise it queues the request as a Waiter and, if the account has no job running, StartJob
 * runs RunTokenJob on a new thread. The worker posts JobDone to the main loop, which updates the
 * cache, answers the waiters that gave the job's password and starts another job for the rest.
 * Workers use only their job copy, the cancel flag and the loop's Post.
 */
#include "auth/sign_in_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "auth/sealed_box.h"
#include "auth/token_file.h"
#include "platform/system_log.h"
#include "platform/event_loop.h"

namespace mavo::auth {
namespace {

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

SignInGrant Refusal(std::string error) {
    SignInGrant grant;
    grant.error = std::move(error);
    return grant;
}

void Deliver(const std::weak_ptr<void>& alive, const std::function<void(SignInGrant)>& done,
             SignInGrant grant) {
    if (!alive.expired() && done)
        done(std::move(grant));
}

}  // namespace

CStandardSignInService::CStandardSignInService(SignInServiceOptions options)
    : m_options(std::move(options)), m_strPepper(RandomBytes(32)) {}

CStandardSignInService::~CStandardSignInService() {
    m_cancel = true;
    for (auto& [id, worker] : m_workers) {
        if (worker.joinable())
            worker.join();
    }
    Wipe(m_strPepper);
}

std::string CStandardSignInService::CheckOf(std::string_view password) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // HMAC-SHA256 under the pepper: equal passwords give equal checks, and the password itself is
    // never cached.
    HMAC(EVP_sha256(), m_strPepper.data(), static_cast<int>(m_strPepper.size()),
         reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest, &size);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string CStandardSignInService::TokenFile() const {
    return m_options.tokenFile.empty() ? CTokenFile::DefaultPath() : m_options.tokenFile;
}

bool CStandardSignInService::AnswerAtOnce(Account& account, const std::string& check,
                                          SignInGrant& grant) const {
    // The cache counts only for the same password and an unchanged token file; a changed stamp,
    // e.g. after a new sign-in rewrote the file, forces a job.
    if (account.check.empty() || !SameSecret(account.check, check) ||
        platform::StatFile(TokenFile()) != account.stamp) {
        return false;
    }
    // A stored failure is answered before the token's age is looked at.
    if (!account.failure.empty()) {
        grant = Refusal(account.failure);
        return true;
    }
    // With the default 60-second margin, a token expiring at t is no longer handed out from t − 60
    // on.
    if (account.refused || account.access.Empty() ||
        account.accessExpires <= Now() + m_options.refreshMargin) {
        return false;
    }
    grant.ok = true;
    grant.user = account.entry.m_strUser;
    grant.secret.assign(account.access.View());
    grant.isToken = true;
    return true;
}

void CStandardSignInService::Grant(const CServerEntry& entry, std::string_view localPassword,
                                   std::weak_ptr<void> alive,
                                   std::function<void(SignInGrant)> done) {
    switch (MethodOf(entry)) {
        case SignInMethod::kPassthrough:
            Deliver(alive, done, Refusal("no sign-in is stored for this server"));
            return;
        case SignInMethod::kPassword: {
            SignInGrant grant;
            grant.ok = true;
            grant.user = entry.m_strUser;
            grant.secret = entry.m_strPassword;
            Deliver(alive, done, std::move(grant));
            return;
        }
        case SignInMethod::kOAuth2:
            break;
    }
    const std::string name = entry.DisplayName();
    Account& account = m_accounts[name];
    account.entry = entry;
    std::string check = CheckOf(localPassword);
    SignInGrant grant;
    // While a job runs every request queues, so it gets the job's result and not a cache about to
    // be replaced.
    if (!account.busy && AnswerAtOnce(account, check, grant)) {
        Deliver(alive, done, std::move(grant));
        return;
    }
    account.waiters.push_back(
        Waiter{std::move(check), CSecret(localPassword), std::move(alive), std::move(done)});
    if (!account.busy)
        StartJob(name, account);
}

void CStandardSignInService::TokenRefused(const CServerEntry& entry) {
    auto it = m_accounts.find(entry.DisplayName());
    if (it == m_accounts.end())
        return;
    it->second.refused = true;
    it->second.access.Clear();
}

void CStandardSignInService::StartJob(const std::string& name, Account& account) {
    auto job = std::make_shared<TokenJob>();
    job->name = name;
    job->entry = account.entry;
    const Waiter& first = account.waiters.front();
    job->password = first.password.Copy();
    // The derived key is reused only for the password it came from; any other password is checked
    // anew.
    if (!account.check.empty() && SameSecret(account.check, first.check)) {
        job->knownKey = account.key.Copy();
        job->knownSalt = account.salt;
    }
    job->forceRefresh = account.refused;
    job->tokenFile = TokenFile();
    job->http = m_options.http;
    job->refreshMargin = m_options.refreshMargin;
    job->cancel = &m_cancel;
    account.busy = true;
    const uint64_t id = m_nNextJob++;
    // The posted task holds only a weak reference, so it does nothing once the service has gone.
    std::weak_ptr<bool> life = m_life;
    try {
        m_workers.emplace(id, std::thread([this, life, job, id] {
                              auto result = std::make_shared<TokenJobResult>(RunTokenJob(*job));
                              job->password.Clear();
                              // After cancellation nothing is posted, since the destructor is
                              // joining and the task could outlive the service.
                              if (job->cancel->load())
                                  return;  // the service is going away
                              const bool posted =
                                  platform::MainLoop().Post([this, life, id, job, result] {
                                      if (life.lock())
                                          JobDone(job->name, id, std::move(*result));
                                  });
                              (void)posted;  // a loop that cannot be woken is gone already
                          }));
    } catch (const std::system_error&) {
        // No thread could be started, so no job will answer the queued requests: all are refused
        // now.
        account.busy = false;
        std::vector<Waiter> waiters = std::move(account.waiters);
        account.waiters.clear();
        mavo::platform::WriteSystemLog("Mavo", mavo::platform::LogEventType::kInformation, 0, 0,
                                       "OAuth 2.0 sign-in for " + name + ": no worker thread");
        for (Waiter& waiter : waiters)
            Deliver(waiter.alive, waiter.done, Refusal("sign-in failed: out of resources"));
    }
}

void CStandardSignInService::JobDone(const std::string& name, uint64_t id, TokenJobResult result) {
    // The worker has already posted, so the join only waits for its thread to return.
    auto worker = m_workers.find(id);
    if (worker != m_workers.end()) {
        if (worker->second.joinable())
            worker->second.join();
        m_workers.erase(worker);
    }
    if (!result.logLine.empty())
        mavo::platform::WriteSystemLog("Mavo", mavo::platform::LogEventType::kInformation, 0, 0,
                                       result.logLine);
    if (result.refreshed)
        ++m_nRefreshes;
    // Map references stay valid across inserts, so the Account reference holds while JobDone runs.
    Account& account = m_accounts[name];
    account.busy = false;
    std::vector<Waiter> waiters = std::move(account.waiters);
    account.waiters.clear();
    // The password the job was run with is that of the first waiter.
    const std::string check = waiters.empty() ? std::string() : waiters.front().check;
    if (result.ok) {
        account.check = check;
        account.key = std::move(result.key);
        account.salt = result.salt;
        account.access = std::move(result.access);
        account.accessExpires = result.accessExpires;
        account.refused = false;
        account.failure.clear();
        account.stamp = result.stamp;
    } else if (result.needsLogin) {
        // Asked again, the same answer, without the file or the network,
        // until the file changes (a new sign-in).
        account.check = check;
        account.failure = result.error;
        account.access.Clear();
        account.stamp = result.stamp;
        // A job that did not get as far as the password check leaves no key to reuse, so the next
        // job derives it again.
        if (!result.passwordChecked) {
            account.key.Clear();
            account.salt.clear();
        }
    }
    std::vector<Waiter> others;
    for (Waiter& waiter : waiters) {
        if (waiter.alive.expired())
            continue;
        // Only the job's password gets its result, e.g. two sessions with password A and one with
        // B: both A are answered, and B gets a job of its own.
        if (!SameSecret(waiter.check, check)) {
            others.push_back(std::move(waiter));
            continue;
        }
        SignInGrant grant;
        if (result.ok) {
            grant.ok = true;
            grant.user = account.entry.m_strUser;
            grant.secret.assign(account.access.View());
            grant.isToken = true;
        } else {
            grant.error = result.error;
        }
        Deliver(waiter.alive, waiter.done, std::move(grant));
    }
    if (!others.empty()) {
        // Another password was given meanwhile: it gets a job of its own,
        // which finds the fresh token and only checks the password.
        Account& again = m_accounts[name];
        for (Waiter& waiter : others)
            again.waiters.push_back(std::move(waiter));
        if (!again.busy)
            StartJob(name, again);
    }
}

}  // namespace mavo::auth
