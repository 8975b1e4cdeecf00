/*
 * Runs one account's token job from start to finish. It holds a lock on the token file, loads the
 * file and checks that the account still matches the server entry. It then reuses or derives the
 * key, opens the sealed tokens, and either returns the unexpired access token or refreshes it with
 * the provider and saves the outcome. Each result carries an error for the mail program and a
 * logLine for the system log, and needsLogin marks failures that only a new sign-in can cure. Most
 * paths after a usable load attach the file stamp.
 */
#include "auth/token_job.h"

#include <ctime>

#include "auth/oauth_client.h"
#include "auth/providers.h"
#include "auth/token_file.h"

namespace mavo::auth {
namespace {

// Wall-clock seconds since the epoch, the unit of accessExpires and lastRefresh.
int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// ok stays false and no key, stamp or flag is set, so the caller gets only the two texts.
TokenJobResult Fail(std::string error, std::string logLine) {
    TokenJobResult result;
    result.error = std::move(error);
    result.logLine = std::move(logLine);
    return result;
}

// The error ends with the login command for this name, built by LoginAgainText.
TokenJobResult NeedsLogin(const std::string& name, std::string_view why, std::string logLine) {
    TokenJobResult result = Fail(LoginAgainText(name, why), std::move(logLine));
    result.needsLogin = true;
    return result;
}

}  // namespace

// The quoted command carries the account name, so name "work" and why "not signed in" give a text
// ending in oauth login work".
std::string LoginAgainText(const std::string& name, std::string_view why) {
    return std::string(why) + ", run \"mavoctl oauth login " + name + "\"";
}

TokenJobResult RunTokenJob(TokenJob& job) {
    const std::string& name = job.name;
    const std::string who = "OAuth 2.0 sign-in for " + name + ": ";
    // Without a path there is nothing to lock or load, so this fails before touching the file
    // system.
    if (job.tokenFile.empty())
        return Fail("sign-in failed: no place for the token file", who + "no token file path");
    // Held to the end, so a refresh and an `oauth login` never write over
    // each other.
    platform::FileLock lock(job.tokenFile);
    CTokenFile file(job.tokenFile);
    const TokenFileState state = file.Load();
    // A missing file is not worth logging: logLine stays empty and the user is only told to sign
    // in.
    if (state == TokenFileState::kMissing)
        return NeedsLogin(name, "not signed in", "");
    // A file in any other state is left untouched; its Problem text, which names the file, goes to
    // the log.
    if (state != TokenFileState::kOk) {
        TokenJobResult result =
            NeedsLogin(name, "the token file cannot be used", who + file.Problem());
        result.stamp = file.Stamp();
        return result;
    }
    TokenAccount* account = file.Find(name);
    if (account == nullptr) {
        TokenJobResult result = NeedsLogin(name, "not signed in", "");
        result.stamp = file.Stamp();
        return result;
    }
    // The sealed tokens belong to the user and client id of the sign-in. If the entry now names
    // others, the stored tokens are not used.
    if (account->user != job.entry.m_strUser || account->clientId != job.entry.m_strOAuthClientId) {
        TokenJobResult result = NeedsLogin(
            name, "the server entry's account or client id changed since sign-in",
            who + "signed in as " + account->user + " with another client id or address");
        result.stamp = file.Stamp();
        return result;
    }

    TokenJobResult result;
    result.stamp = file.Stamp();
    // A key derived earlier is reused only when it was derived for this account's current salt,
    // which skips the derivation. A reused key that does not fit fails below exactly like a wrong
    // password.
    if (!job.knownKey.Empty() && job.knownSalt == account->kdf.salt) {
        result.key = job.knownKey.Copy();
    } else if (!DeriveKey(job.password.View(), account->kdf, result.key)) {
        return Fail("sign-in failed: the token file's key settings are not usable",
                    who + "the key derivation failed");
    }
    // The salt goes back with the key, so the caller can pass both as knownKey and knownSalt next
    // time.
    result.salt = account->kdf.salt;
    Tokens tokens;
    if (!OpenTokens(result.key, name, *account, tokens)) {
        TokenJobResult wrong = Fail(
            "wrong password (the local password chosen at \"mavoctl "
            "oauth login " +
                name + "\")",
            who + "a wrong local password was given");
        wrong.stamp = file.Stamp();
        return wrong;
    }
    // The password is known good from here on, even if the refresh below fails.
    result.passwordChecked = true;
    const int64_t now = Now();
    // Example with margin 60 and now 1000: an expiry of 1061 is reused, while 1060 is refreshed.
    // forceRefresh skips this test.
    if (!job.forceRefresh && !tokens.access.Empty() &&
        account->accessExpires > now + job.refreshMargin) {
        result.ok = true;
        result.access = std::move(tokens.access);
        result.accessExpires = account->accessExpires;
        return result;
    }

    OAuthEndpoints endpoints;
    std::string problem;
    CSecret clientSecret;
    if (!ResolveEndpoints(job.entry, endpoints, problem) ||
        !ReadClientSecret(endpoints, clientSecret, problem)) {
        // Setup failures leave ok and needsLogin false, while the key and passwordChecked stay
        // set.
        result.error = "sign-in is not set up: " + problem;
        result.logLine = who + problem;
        return result;
    }
    result.refreshed = true;
    TokenReply reply = RefreshTokens(endpoints, clientSecret, tokens.refresh, job.http, job.cancel);
    // lastRefresh is set whatever the outcome and is the base of the new expiry: 1000 plus an
    // expiresIn of 3600 gives 4600.
    account->lastRefresh = Now();
    if (reply.outcome == TokenOutcome::kGranted) {
        tokens.access = std::move(reply.accessToken);
        // A provider that rotates refresh tokens sends a new one each time.
        if (!reply.refreshToken.Empty())
            tokens.refresh = std::move(reply.refreshToken);
        account->accessExpires = account->lastRefresh + reply.expiresIn;
        account->lastResult = "ok";
        result.ok = true;
        result.accessExpires = account->accessExpires;
        // A seal or save failure goes only to the log. The fresh access token is still returned,
        // but the file keeps the tokens it held before.
        if (!SealTokens(result.key, name, tokens, *account)) {
            result.logLine = who + "cannot seal the new tokens; they are not kept";
        } else if (!file.Save(problem)) {
            result.logLine = who + "the new tokens are not kept: " + problem;
        }
        result.access = std::move(tokens.access);
        result.stamp = file.Stamp();
        return result;
    }
    const bool refused = reply.outcome == TokenOutcome::kRefused;
    // Failures are saved too, so lastRefresh and lastResult are recorded. A save error is logged
    // ahead of the refresh result.
    account->lastResult = (refused ? "refused: " : "failed: ") + reply.problem;
    if (!file.Save(problem))
        result.logLine = who + problem + "; ";
    result.logLine += who + "refresh " + account->lastResult;
    result.stamp = file.Stamp();
    // Only kRefused calls for a new login. kFailed and the device-flow states are reported as
    // worth retrying.
    if (refused) {
        result.needsLogin = true;
        result.error = LoginAgainText(name, "sign-in expired");
    } else {
        result.error = "sign-in failed: " + reply.problem + "; try again later";
    }
    return result;
}

}  // namespace mavo::auth
