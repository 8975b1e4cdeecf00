// mavoctl oauth login|status|logout: the OAuth 2.0 sign-in of a server entry
// and the tokens it leaves in the token file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

#include "auth/oauth_client.h"
#include "auth/providers.h"
#include "auth/token_file.h"
#include "net/server_list.h"
#include "platform/atomic_file.h"
#include "tools/commands.h"
#include "tools/oauth_redirect.h"
#include "tools/output.h"
#include "tools/prompt.h"
#include "tools/settings_session.h"

// environ is handed to posix_spawnp so xdg-open gets mavoctl's environment, including the display
// variables checked in OpenBrowser.
extern char** environ;

namespace {

using namespace mavo::auth;

// How long a sign-in may wait for the user, unless --timeout says otherwise.
constexpr int kDefaultWaitSeconds = 300;

// The server entry NAME, which must sign in with OAuth 2.0.
CServerEntry FindOAuthEntry(CArgs& args, const std::string& name) {
    // The settings session and list live only for this lookup; the entry is returned by copy, so
    // it stays valid after both are gone.
    CSettingsSession settings(args);
    CServerList list;
    list.Load();
    const CServerEntry* entry = list.FindByName(name);
    if (entry == nullptr) {
        throw CCommandError("there is no server named '" + name + "' (see 'mavoctl server list')");
    }
    // An entry that exists but uses another sign-in method gets its own error, separate from a
    // missing name.
    if (entry->m_nAuthMethod != kAuthOAuth2) {
        throw CCommandError("server '" + name +
                            "' does not sign in with OAuth 2.0 (add it with --auth oauth2)");
    }
    return *entry;
}

// Zero or negative seconds mean the event never happened; other values print in local time as 19
// characters, within the 32-byte buffer.
std::string TimeText(int64_t seconds) {
    if (seconds <= 0)
        return "never";
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The local password, twice on the terminal or from a file; wiped by the caller.
CSecret LocalPassword(const CArgs& args, const std::string& name) {
    CSecret password;
    // With --local-password-file only the first line of the file is used, and that plain copy is
    // wiped once the CSecret holds it.
    if (auto file = args.Value("local-password-file")) {
        std::string line = ReadFirstLine(*file);
        password.Assign(line);
        Wipe(line);
    } else {
        auto first = PromptSecret("Local password for " + name +
                                  " (your mail program logs in to the proxy with it): ");
        if (!first) {
            throw CUsageError(
                "no terminal to ask for the local password: use "
                "--local-password-file");
        }
        // A failed second prompt counts as a mismatch. Both plain answers are wiped before the
        // mismatch error is thrown, so no unwiped copy outlives the exception.
        auto second = PromptSecret("The same again: ");
        const bool same = second && SameSecret(*first, *second);
        password.Assign(*first);
        Wipe(*first);
        if (second)
            Wipe(*second);
        if (!same) {
            throw CUsageError("the two passwords differ");
        }
    }
    // Checked after either source, so an empty first line of the file or two empty answers on the
    // terminal both fail here.
    if (password.Empty()) {
        throw CUsageError("the local password must not be empty");
    }
    return password;
}

int WaitSeconds(const CArgs& args) {
    if (auto value = args.Value("timeout")) {
        // --timeout takes 1 to 86400 seconds; without it the sign-in waits kDefaultWaitSeconds.
        return ParseNumber(*value, 1, 86400, "--timeout");
    }
    return kDefaultWaitSeconds;
}

// Opens the address in the desktop's browser when there is a desktop; the
// address is printed in any case.
void OpenBrowser(const std::string& url) {
    // With neither display variable set no browser is tried; the caller has already printed the
    // address.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The spawned program's standard output and error go to /dev/null, so its messages do not mix
    // with mavoctl's output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char program[] = "xdg-open";
    std::string target = url;
    // posix_spawnp takes non-const char pointers, so the address is copied into a string whose
    // buffer can be passed.
    char* argv[] = {program, target.data(), nullptr};
    pid_t pid = -1;
    // The call blocks until xdg-open exits; its exit status is not looked at, and a failed spawn
    // is silent, leaving the printed address.
    if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

// The answer of the browser step: a code for the redirect URI, checked
// against the state it was asked with.
std::string CodeFrom(const std::map<std::string, std::string>& answer, const std::string& state) {
    // A key missing from the answer reads as the empty string.
    auto value = [&](const char* key) {
        auto it = answer.find(key);
        return it == answer.end() ? std::string() : it->second;
    };
    // A provider error is reported before the state check; its text passes through Printable
    // before it reaches the terminal.
    if (!value("error").empty()) {
        const std::string description = value("error_description");
        throw CCommandError("the provider refused the sign-in: " + Printable(value("error")) +
                            (description.empty() ? "" : " (" + Printable(description) + ")"));
    }
    // The state must equal the value made for this sign-in exactly; an answer from any other
    // request is refused before its code is used.
    if (value("state") != state) {
        throw CCommandError("the answer does not belong to this sign-in (its state differs)");
    }
    const std::string code = value("code");
    if (code.empty()) {
        throw CCommandError("the answer holds no authorization code");
    }
    return code;
}

TokenReply BrowserSignIn(const CArgs& args, const CServerEntry& entry,
                         const OAuthEndpoints& endpoints, const CSecret& clientSecret) {
    if (endpoints.authUrl.empty()) {
        throw CCommandError("the server entry has no authorization URL: use --device");
    }
    // Only the PKCE challenge goes into the address; the verifier stays in this process and is
    // sent with the code exchange at the end.
    const Pkce pkce = MakePkce();
    const std::string state = RandomState();
    const bool paste = args.Flag("no-browser");
    CRedirectReceiver receiver;
    // The receiver is started first because the redirect URI in the address comes from it; in
    // paste mode it is only needed for that URI and is never waited on.
    if (!receiver.Start()) {
        throw CCommandError("cannot listen on 127.0.0.1 for the browser's answer: use --device");
    }
    const std::string redirect = receiver.RedirectUri();
    const std::string url =
        AuthorizationUrl(endpoints, redirect, state, pkce.challenge, entry.m_strUser);
    std::map<std::string, std::string> answer;
    if (paste) {
        std::cout << "Open this address in a browser and sign in as " << entry.m_strUser
                  << ":\n\n  " << url << "\n\n"
                  << "The browser is then sent to " << redirect
                  << "... (the page may not load).\nPaste that whole address here: " << std::flush;
        std::string line;
        if (!std::getline(std::cin, line)) {
            throw CCommandError("no address was pasted");
        }
        // Trailing carriage returns and spaces are cut from the pasted line before its parameters
        // are parsed.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!RedirectParameters(line, answer)) {
            throw CCommandError("what was pasted is not an address");
        }
    } else {
        std::cout << "Sign in as " << entry.m_strUser << " in your browser; if it does not "
                  << "open by itself, open this address:\n\n  " << url << "\n\n"
                  << "Waiting for the browser..." << std::endl;
        OpenBrowser(url);
        // Wait returns false when nothing arrives within the chosen number of seconds.
        if (!receiver.Wait(std::chrono::seconds(WaitSeconds(args)), answer)) {
            throw CCommandError("no answer from the browser in time (see --timeout)");
        }
    }
    const std::string code = CodeFrom(answer, state);
    // The redirect URI and verifier sent here are the ones the authorization address was built
    // with.
    return ExchangeCode(endpoints, clientSecret, code, redirect, pkce.verifier, HttpLimits{});
}

TokenReply DeviceSignIn(const CArgs& args, const CServerEntry& entry,
                        const OAuthEndpoints& endpoints, const CSecret& clientSecret) {
    DeviceReply device = StartDeviceGrant(endpoints, clientSecret, HttpLimits{});
    if (!device.ok) {
        throw CCommandError("the device sign-in could not start: " + device.problem);
    }
    std::cout << "On any device, open " << device.verificationUri << " and enter the code "
              << device.userCode << " (sign in as " << entry.m_strUser << ")";
    if (!device.verificationUriComplete.empty())
        std::cout << ",\nor open " << device.verificationUriComplete;
    std::cout << ".\nWaiting..." << std::endl;
    // The deadline is the shorter of the code's lifetime from the provider and the wait limit:
    // expiresIn 900 with the default 300 gives 300 seconds.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::seconds(std::min<int64_t>(device.expiresIn, WaitSeconds(args)));
    int64_t interval = device.interval;
    for (;;) {
        // Each poll, the first included, comes after a full interval of sleep.
        std::this_thread::sleep_for(std::chrono::seconds(interval));
        TokenReply reply =
            PollDeviceGrant(endpoints, clientSecret, device.deviceCode, HttpLimits{});
        // A slow-down answer adds five seconds to every later wait; a pending answer keeps
        // polling; any other outcome, granted or failed, is returned for the caller to check.
        if (reply.outcome == TokenOutcome::kSlowDown) {
            interval += 5;  // RFC 8628 3.5
        } else if (reply.outcome != TokenOutcome::kPending) {
            return reply;
        }
        // The deadline is checked only after a poll, so the last poll can start up to one interval
        // after it.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw CCommandError("the code was not entered in time");
        }
    }
}

// The token file, checked before the user signs in, so a sign-in is not
// wasted on a file that cannot take it.
void CheckTokenFile(const std::string& path, bool force) {
    CTokenFile file(path);
    const TokenFileState state = file.Load();
    // A readable file or none at all passes; any other state is an error unless --force is given,
    // in which case StoreTokens moves the file aside.
    if (state != TokenFileState::kOk && state != TokenFileState::kMissing && !force) {
        throw CCommandError(file.Problem() +
                            "; move it aside, or add --force to replace it (it "
                            "is then kept as " +
                            path + ".old)");
    }
}

void StoreTokens(const std::string& path, const std::string& name, const CServerEntry& entry,
                 const OAuthEndpoints& endpoints, const CSecret& password, TokenReply& reply,
                 bool force) {
    // The lock covers the whole load, change and save, and Logout takes the same lock, so one
    // command does not save over the other's change.
    mavo::platform::FileLock lock(path);
    CTokenFile file(path);
    const TokenFileState state = file.Load();
    if (state != TokenFileState::kOk && state != TokenFileState::kMissing) {
        if (!force) {
            throw CCommandError(file.Problem() + "; add --force to replace it");
        }
        // With --force the unreadable file is renamed to path.old, which on POSIX replaces an
        // earlier .old, and the path is loaded again with the old file gone.
        const std::string aside = path + ".old";
        if (std::rename(path.c_str(), aside.c_str()) != 0) {
            throw CCommandError("cannot move " + path + " aside to " + aside);
        }
        std::cerr << "mavoctl: the old token file is kept as " << aside << '\n';
        file.Load();
    }
    TokenAccount account;
    account.user = entry.m_strUser;
    account.provider = endpoints.provider;
    account.clientId = endpoints.clientId;
    account.tokenUrl = endpoints.tokenUrl;
    // The KDF parameters are stored in the account, so they go into the token file with the sealed
    // tokens.
    account.kdf = NewKdfParams();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // The access expiry is stored as an absolute time: now 1000 with expiresIn 3600 gives 4600.
    account.accessExpires = now + reply.expiresIn;
    account.signedIn = now;
    account.lastResult = "ok (signed in)";
    CSecret key;
    Tokens tokens;
    // The tokens are moved out of reply, which is why reply is taken by non-const reference.
    tokens.refresh = std::move(reply.refreshToken);
    tokens.access = std::move(reply.accessToken);
    // The key comes from the local password and the stored KDF parameters; the tokens are sealed
    // with it and the server name. A failure throws before the file is changed.
    if (!DeriveKey(password.View(), account.kdf, key) || !SealTokens(key, name, tokens, account)) {
        throw CCommandError("cannot seal the tokens (OpenSSL failed)");
    }
    // The account enters the file only after sealing has succeeded, and nothing reaches disk until
    // Save.
    file.Put(name, std::move(account));
    std::string problem;
    if (!file.Save(problem)) {
        throw CCommandError(problem);
    }
}

int Login(CArgs& args) {
    args.Allow({"device", "no-browser", "local-password-file", "timeout", "force", "schema"});
    const std::string name = args.Next("server name (see 'mavoctl server list')");
    args.ExpectEnd();
    const CServerEntry entry = FindOAuthEntry(args, name);
    OAuthEndpoints endpoints;
    std::string problem;
    // Endpoints and the client secret are resolved before any prompt, so a broken entry fails
    // before the user types a password or signs in.
    if (!ResolveEndpoints(entry, endpoints, problem)) {
        throw CCommandError(problem);
    }
    CSecret clientSecret;
    if (!ReadClientSecret(endpoints, clientSecret, problem)) {
        throw CCommandError(problem);
    }
    const std::string path = CTokenFile::DefaultPath();
    const bool force = args.Flag("force");
    // Checked before the password prompt and the sign-in, and checked again under the lock in
    // StoreTokens, since the file can change in between.
    CheckTokenFile(path, force);
    const CSecret password = LocalPassword(args, name);

    TokenReply reply = args.Flag("device") ? DeviceSignIn(args, entry, endpoints, clientSecret)
                                           : BrowserSignIn(args, entry, endpoints, clientSecret);
    if (reply.outcome != TokenOutcome::kGranted) {
        throw CCommandError("the sign-in failed: " + reply.problem);
    }
    // A granted sign-in without a refresh token is refused and nothing is stored.
    if (reply.refreshToken.Empty()) {
        throw CCommandError(
            "the provider gave no refresh token, so the proxy could not keep the sign-in "
            "(Microsoft needs the scope offline_access)");
    }
    // The lifetime is read before StoreTokens, which takes the tokens out of reply, and is shown
    // in the message below.
    const int64_t lifetime = reply.expiresIn;
    StoreTokens(path, name, entry, endpoints, password, reply, force);
    std::cout << "signed in " << name << " as " << entry.m_strUser << "; the access token "
              << "is renewed by the server (this one lasts " << lifetime << " s).\n"
              << "Mail programs log in to the proxy with the local password.\n";
    return 0;
}

// The token file as status and logout read it; a file that is not ours is
// an error for both.
CTokenFile LoadForReading(const std::string& path) {
    CTokenFile file(path);
    const TokenFileState state = file.Load();
    if (state != TokenFileState::kOk && state != TokenFileState::kMissing) {
        throw CCommandError(file.Problem());
    }
    return file;
}

int Status(CArgs& args) {
    args.Allow({"json", "schema"});
    // An optional name narrows the listing to the OAuth 2.0 entry whose DisplayName matches it.
    auto only = args.NextIf();
    args.ExpectEnd();
    std::vector<CServerEntry> entries;
    {
        CSettingsSession settings(args);
        CServerList list;
        list.Load();
        for (const CServerEntry* entry : list) {
            if (entry->m_nAuthMethod == kAuthOAuth2 && (!only || entry->DisplayName() == *only))
                entries.push_back(*entry);
        }
    }
    // Without a name, having no OAuth 2.0 entries is no error and prints an empty table or an
    // empty JSON array.
    if (only && entries.empty()) {
        throw CCommandError("there is no OAuth 2.0 server named '" + *only + "'");
    }
    const CTokenFile file = LoadForReading(CTokenFile::DefaultPath());
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::vector<std::string> items;
    CTable table({"NAME", "ACCOUNT", "SIGNED IN", "ACCESS TOKEN", "LAST REFRESH", "RESULT"});
    for (const CServerEntry& entry : entries) {
        const std::string name = entry.DisplayName();
        const TokenAccount* account = file.Find(name);
        // Tokens of another address or client are no sign-in for this entry.
        const bool signedIn = account != nullptr && account->user == entry.m_strUser &&
                              account->clientId == entry.m_strOAuthClientId;
        // JSON items carry the times as raw seconds; the table below shows them through TimeText.
        if (args.Flag("json")) {
            CJsonObject item;
            item.Add("name", name).Add("user", entry.m_strUser).AddBool("signed_in", signedIn);
            if (signedIn) {
                item.Add("signed_in_at", account->signedIn)
                    .Add("access_expires", account->accessExpires)
                    .AddBool("access_valid", account->accessExpires > now)
                    .Add("last_refresh", account->lastRefresh)
                    .Add("last_result", account->lastResult);
            }
            items.push_back(item.Text());
            continue;
        }
        if (!signedIn) {
            table.AddRow({name, entry.m_strUser, "no", "", "", ""});
            continue;
        }
        // A token whose expiry is not after now shows "expired" with its time; an expiry of 0
        // shows "expired never".
        const std::string access = account->accessExpires > now
                                       ? "until " + TimeText(account->accessExpires)
                                       : "expired " + TimeText(account->accessExpires);
        table.AddRow({name, entry.m_strUser, TimeText(account->signedIn), access,
                      TimeText(account->lastRefresh), account->lastResult});
    }
    // The JSON output is one array with one object per entry, in server-list order.
    if (args.Flag("json")) {
        std::cout << JsonArray(items) << '\n';
    } else {
        table.Print(std::cout);
    }
    return 0;
}

int Logout(CArgs& args) {
    args.Allow({"schema"});
    const std::string name = args.Next("server name");
    args.ExpectEnd();
    const std::string path = CTokenFile::DefaultPath();
    // The lock is taken before loading, so the removal and save cannot interleave with a login's
    // save.
    mavo::platform::FileLock lock(path);
    CTokenFile file = LoadForReading(path);
    // A name without tokens is no error: it exits 0 and the file is not written.
    if (!file.Remove(name)) {
        std::cout << name << " was not signed in\n";
        return 0;
    }
    std::string problem;
    if (!file.Save(problem)) {
        throw CCommandError(problem);
    }
    std::cout << "signed out " << name << "; its tokens are forgotten\n";
    return 0;
}

}  // namespace

// Dispatches on the first word after oauth; an unknown action is a usage error, which main reports
// with exit status 2.
int RunOAuthCommand(CArgs& args) {
    const std::string action = args.Next("oauth action (login, status, logout)");
    if (action == "login") {
        return Login(args);
    }
    if (action == "status") {
        return Status(args);
    }
    if (action == "logout") {
        return Logout(args);
    }
    throw CUsageError("unknown oauth action '" + action + "' (login, status, logout)");
}
