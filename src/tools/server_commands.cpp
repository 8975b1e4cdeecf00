// mavoctl server list|add|remove: the "ServersCount" / "Server%d" list of the
// current schema.
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "auth/http_client.h"
#include "auth/providers.h"
#include "config/options.h"
#include "filter/filter.h"
#include "net/server_list.h"
#include "platform/tls.h"
#include "tools/commands.h"
#include "tools/names.h"
#include "tools/output.h"
#include "tools/prompt.h"
#include "tools/settings_session.h"

namespace {

// Which protocol slot an entry is the default of, if any.
bool IsDefault(const CServerList& list, const CServerEntry& entry) {
    const COptions& options = GetOptions();
    // Slot 0 pairs DefaultPort0 with DefaultServer0, slot 1 DefaultPort1 with DefaultServer1. An
    // entry is a default when its protocol number equals the slot and Find on that port and server
    // number returns this very entry.
    for (int slot = 0; slot < 2; ++slot) {
        if (entry.m_nProtocol == slot &&
            list.Find(options.m_nDefaultPort[slot], options.m_nDefaultServer[slot]) == &entry) {
            return true;
        }
    }
    return false;
}

// How the proxy checks the real server's certificate.
std::string TlsCheck(const CServerEntry& entry) {
    // Plain entries have no check, so the column stays empty; a pinned fingerprint comes before a
    // CA file, and only its first 16 characters are shown.
    if (entry.m_nSecurity == kSecurityPlain)
        return "";
    if (!entry.m_strTlsFingerprint.empty())
        return "sha256 " + entry.m_strTlsFingerprint.substr(0, 16) + "...";
    if (!entry.m_strTlsCaFile.empty())
        return "CA file " + entry.m_strTlsCaFile;
    return "system CAs";
}

// An entry that cannot have a listener of its own: another one is on its
// local port. On a protocol's default port several entries of that protocol
// are alternatives, one chosen as the default; anywhere else only the first
// one gets the port.
const CServerEntry* PortTakenBy(const CServerList& list, const CServerEntry& entry) {
    // Returns the first other entry on the same local port that is not an alternative to this one,
    // or nullptr when there is none.
    const COptions& options = GetOptions();
    for (const CServerEntry* other : list) {
        if (other == &entry || other->m_nLocalPort != entry.m_nLocalPort)
            continue;
        const int32_t protocol = entry.m_nProtocol;
        // Sharing is allowed only when both entries have the same protocol, that protocol is SMTP
        // or POP3, and the port is that protocol's default port. Example: with the SMTP default
        // port at 2525, two SMTP entries on 2525 are alternatives, but an SMTP and a POP3 entry on
        // 2525 are not.
        const bool alternatives = protocol == other->m_nProtocol &&
                                  (protocol == PROTO_SMTP || protocol == PROTO_POP3) &&
                                  options.m_nDefaultPort[protocol] == entry.m_nLocalPort;
        if (!alternatives)
            return other;
    }
    return nullptr;
}

// "password", or "oauth2" with the provider.
std::string AuthName(const CServerEntry& entry) {
    if (entry.m_nAuthMethod != kAuthOAuth2)
        return "password";
    return "oauth2 (" + (entry.m_strOAuthProvider.empty() ? "custom" : entry.m_strOAuthProvider) +
           ")";
}

// The OAuth 2.0 options of `server add`; none of them without --auth oauth2.
void TakeOAuthOptions(CArgs& args, CServerEntry& entry) {
    // Without --auth the entry signs in with a password.
    const std::string auth = args.Value("auth").value_or("password");
    const char* const oauthOptions[] = {"provider", "client-id", "client-secret-file",
                                        "auth-url", "token-url", "device-url",
                                        "scope"};
    // Every OAuth option is refused with password sign-in instead of being silently dropped.
    if (auth == "password") {
        for (const char* option : oauthOptions) {
            if (args.Value(option)) {
                throw CUsageError(std::string("--") + option + " needs --auth oauth2");
            }
        }
        return;
    }
    if (auth != "oauth2") {
        throw CUsageError("unknown sign-in method '" + auth + "' (password, oauth2)");
    }
    // Each check below throws on failure, so AddServer never goes on to store an entry that failed
    // one.
    entry.m_nAuthMethod = kAuthOAuth2;
    if (entry.m_strUser.empty()) {
        throw CUsageError("--auth oauth2 needs --user: the account's address");
    }
    if (args.Value("password-file")) {
        throw CUsageError("--auth oauth2 takes no password: the proxy signs in with a token");
    }
    // Provider and client id are required; the URLs and the scope default to empty.
    entry.m_strOAuthProvider = args.Required("provider");
    if (!mavo::auth::IsKnownProvider(entry.m_strOAuthProvider)) {
        throw CUsageError("unknown provider '" + entry.m_strOAuthProvider +
                          "' (microsoft, google, custom)");
    }
    entry.m_strOAuthClientId = args.Required("client-id");
    entry.m_strOAuthAuthUrl = args.Value("auth-url").value_or("");
    entry.m_strOAuthTokenUrl = args.Value("token-url").value_or("");
    entry.m_strOAuthDeviceUrl = args.Value("device-url").value_or("");
    entry.m_strOAuthScope = args.Value("scope").value_or("");
    // A custom provider must name its own endpoints: a token URL plus at least one of the
    // authorization and device URLs.
    if (entry.m_strOAuthProvider == "custom" &&
        (entry.m_strOAuthTokenUrl.empty() ||
         (entry.m_strOAuthAuthUrl.empty() && entry.m_strOAuthDeviceUrl.empty()))) {
        throw CUsageError(
            "--provider custom needs --token-url and --auth-url or --device-url (or both)");
    }
    // Only URLs that were given are checked; CheckEndpointUrl fills problem with the message
    // shown.
    for (const std::string* url :
         {&entry.m_strOAuthAuthUrl, &entry.m_strOAuthTokenUrl, &entry.m_strOAuthDeviceUrl}) {
        std::string problem;
        if (!url->empty() && !mavo::auth::CheckEndpointUrl(*url, problem)) {
            throw CUsageError(problem);
        }
    }
    if (auto file = args.Value("client-secret-file")) {
        // The server reads it at every refresh, from wherever it runs.
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(*file, error);
        // If the path cannot be made absolute, the text as given is stored.
        entry.m_strOAuthSecretFile = error ? *file : absolute.string();
        // Readability is checked now, with the rights of the user running mavoctl.
        if (::access(entry.m_strOAuthSecretFile.c_str(), R_OK) != 0) {
            throw CUsageError("cannot read the client secret file " + entry.m_strOAuthSecretFile);
        }
    }
    CheckFieldText(entry.m_strOAuthClientId, "the client id");
    CheckFieldText(entry.m_strOAuthSecretFile, "the client secret file name");
    CheckFieldText(entry.m_strOAuthScope, "the scope");
}

// Options are loaded so that IsDefault sees the stored default ports and servers.
int ListServers(CArgs& args) {
    args.Allow({"json", "schema", "names"});
    args.ExpectEnd();
    CSettingsSession settings(args);
    LoadOptions();
    CServerList list;
    list.Load();
    if (args.Flag("names")) {
        // What --server and 'autoselect add' take: one name a line.
        for (const CServerEntry* entry : list)
            std::cout << entry->DisplayName() << '\n';
        return 0;
    }
    if (args.Flag("json")) {
        std::vector<std::string> items;
        int index = 0;
        for (const CServerEntry* entry : list) {
            // The JSON says only whether a password is stored, never the password itself; index
            // counts entries in list order, the index that remove takes.
            items.push_back(
                CJsonObject()
                    .Add("index", index++)
                    .Add("local_port", entry->m_nLocalPort)
                    .Add("protocol", ProtocolName(entry->m_nProtocol))
                    .Add("host", entry->m_strHost)
                    .Add("port", entry->m_nServerPort)
                    .Add("name", entry->m_strName)
                    .Add("user", entry->m_strUser)
                    .AddBool("password", !entry->m_strPassword.empty())
                    .AddBool("default", IsDefault(list, *entry))
                    .Add("security", SecurityName(entry->m_nSecurity))
                    .Add("tls_ca_file", entry->m_strTlsCaFile)
                    .Add("tls_fingerprint", entry->m_strTlsFingerprint)
                    .Add("auth", entry->m_nAuthMethod == kAuthOAuth2 ? "oauth2" : "password")
                    .Add("oauth_provider", entry->m_strOAuthProvider)
                    .Add("oauth_client_id", entry->m_strOAuthClientId)
                    .Text());
        }
        std::cout << JsonArray(items) << '\n';
        return 0;
    }
    CTable table({"#", "LOCAL", "PROTOCOL", "HOST", "PORT", "NAME", "USER", "DEFAULT", "SECURITY",
                  "TLS CHECK", "SIGN-IN"});
    int index = 0;
    for (const CServerEntry* entry : list) {
        // The user cell adds "(password)" only when one is stored; an entry without a user shows
        // an empty cell.
        table.AddRow({std::to_string(index++), std::to_string(entry->m_nLocalPort),
                      ProtocolName(entry->m_nProtocol), entry->m_strHost,
                      std::to_string(entry->m_nServerPort), entry->m_strName,
                      entry->m_strUser.empty()
                          ? ""
                          : entry->m_strUser + (entry->m_strPassword.empty() ? "" : " (password)"),
                      IsDefault(list, *entry) ? "yes" : "", SecurityName(entry->m_nSecurity),
                      TlsCheck(*entry), AuthName(*entry)});
    }
    table.Print(std::cout);
    return 0;
}

// Builds and checks the whole entry from the flags, asks for a password when needed, then loads
// the list, appends the entry, saves and warns when the local port is already taken.
int AddServer(CArgs& args) {
    args.Allow({"local-port", "host",      "port",          "protocol",
                "name",       "user",      "password-file", "schema",
                "no-reload",  "security",  "tls-ca-file",   "tls-fingerprint",
                "auth",       "provider",  "client-id",     "client-secret-file",
                "auth-url",   "token-url", "device-url",    "scope"});
    args.ExpectEnd();
    CServerEntry entry;
    entry.m_nProtocol = ParseServerProtocol(args.Required("protocol"));
    entry.m_nLocalPort = ParsePort(args.Required("local-port"), "--local-port");
    entry.m_strHost = args.Required("host");
    // Without --security the entry is plain.
    entry.m_nSecurity = ParseServerSecurity(args.Value("security").value_or("plain"));
    entry.m_strTlsCaFile = args.Value("tls-ca-file").value_or("");
    entry.m_strTlsFingerprint = args.Value("tls-fingerprint").value_or("");
    if (entry.m_nSecurity == kSecurityPlain &&
        (!entry.m_strTlsCaFile.empty() || !entry.m_strTlsFingerprint.empty())) {
        throw CUsageError("--tls-ca-file and --tls-fingerprint need --security tls or starttls");
    }
    if (entry.m_nSecurity == kSecurityStartTls && entry.m_nProtocol == PROTO_RELAY) {
        throw CUsageError("a relay has no STARTTLS: use --security tls or plain");
    }
    // digest is filled only to check the text; the entry keeps the fingerprint as typed.
    std::string digest;
    if (!entry.m_strTlsFingerprint.empty() &&
        !mavo::platform::ParseFingerprint(entry.m_strTlsFingerprint, &digest)) {
        throw CUsageError(
            "--tls-fingerprint must be the SHA-256 of the certificate: 64 hex digits");
    }
    // When the path cannot be made absolute, it is kept as given.
    if (!entry.m_strTlsCaFile.empty()) {
        // The server reads it later, from wherever it runs.
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(entry.m_strTlsCaFile, error);
        if (!error)
            entry.m_strTlsCaFile = absolute.string();
        CheckFieldText(entry.m_strTlsCaFile, "the CA file name");
        // Loaded now as a session would load it, not first at a connection.
        std::string problem;
        if (!mavo::platform::CheckCaFile(entry.m_strTlsCaFile, &problem)) {
            // Drops a leading "TLS: " so the message reads "--tls-ca-file: ..." without it.
            if (problem.rfind("TLS: ", 0) == 0)
                problem.erase(0, 5);
            throw CUsageError("--tls-ca-file: " + problem);
        }
    }
    // An explicit --port wins; otherwise a non-relay entry gets the usual port for its protocol
    // and security, and a relay has no default.
    if (auto port = args.Value("port")) {
        entry.m_nServerPort = ParsePort(*port, "--port");
    } else if (entry.m_nProtocol != PROTO_RELAY) {
        // The well-known ports: 25/110/143 plain, 465/995/993 TLS, 587/110/143
        // STARTTLS.
        const bool tls = entry.m_nSecurity == kSecurityTls;
        switch (entry.m_nProtocol) {
            case PROTO_SMTP:
                entry.m_nServerPort = tls ? 465 : entry.m_nSecurity == kSecurityStartTls ? 587 : 25;
                break;
            case PROTO_POP3:
                // POP3 with STARTTLS keeps 110.
                entry.m_nServerPort = tls ? 995 : 110;
                break;
            // Every other non-relay protocol gets 993 with TLS and 143 otherwise, STARTTLS
            // included.
            default:
                entry.m_nServerPort = tls ? 993 : 143;
                break;
        }
    } else {
        throw CUsageError("a relay needs --port");
    }
    entry.m_strName = args.Value("name").value_or("");
    entry.m_strUser = args.Value("user").value_or("");
    if (entry.m_strHost.empty()) {
        throw CUsageError("--host must not be empty");
    }
    CheckFieldText(entry.m_strHost, "the host");
    CheckFieldText(entry.m_strName, "the name");
    CheckFieldText(entry.m_strUser, "the user name");
    // The OAuth checks come before the session is made and before any password is asked for.
    TakeOAuthOptions(args, entry);
    CSettingsSession settings(args);
    // The password is the first line of the file, without its line end.
    if (auto file = args.Value("password-file")) {
        if (entry.m_strUser.empty()) {
            throw CUsageError("--password-file needs --user");
        }
        entry.m_strPassword = ReadFirstLine(*file);
    } else if (!entry.m_strUser.empty() && entry.m_nAuthMethod != kAuthOAuth2) {
        auto password =
            PromptSecret("Password for " + entry.m_strUser + " at " + entry.m_strHost + ": ");
        if (!password) {
            throw CUsageError("no terminal to ask for the password: use --password-file");
        }
        entry.m_strPassword = *password;
    }
    CheckFieldText(entry.m_strPassword, "the password");
    if (!IsStorable(entry)) {
        throw CUsageError(
            "the user name or password holds a byte that cannot be stored (0xe1 turns into the "
            "field separator when scrambled)");
    }
    // The length is checked on the formatted entry, the text that is stored in the profile.
    const std::string item = FormatServerEntry(entry);
    CheckStoredLength(item, "the server entry");

    CServerList list;
    list.Load();
    LoadOptions();
    // The count before Add, handed to SaveList together with the changed list.
    const int previous = settings.StoredCount(list);
    const CServerEntry* added = list.Add(std::make_unique<CServerEntry>(entry));
    settings.SaveList(list, previous);
    std::cout << "added server " << entry.DisplayName() << " on local port " << entry.m_nLocalPort
              << '\n';
    // The entry stays saved even when its port is taken; only a warning goes to stderr.
    if (const CServerEntry* other = PortTakenBy(list, *added)) {
        std::cerr << "mavoctl: warning: local port " << entry.m_nLocalPort << " is taken by server "
                  << other->DisplayName() << " (" << ProtocolName(other->m_nProtocol)
                  << ") already, so this one gets no listener (entries share a port only as "
                     "choices on their protocol's default port, DefaultPort0 or DefaultPort1)\n";
    }
    settings.AfterChange(args);
    return 0;
}

int RemoveServer(CArgs& args) {
    args.Allow({"schema", "no-reload"});
    // The index is the position shown by server list, counted from 0; the range refuses negative
    // numbers.
    const int index = ParseNumber(args.Next("server index (see 'mavoctl server list')"), 0,
                                  INT32_MAX, "the index");
    args.ExpectEnd();
    CSettingsSession settings(args);
    CServerList list;
    list.Load();
    const int previous = settings.StoredCount(list);
    // Checked against the loaded list; e.g. with 3 entries, index 3 is refused.
    if (index >= static_cast<int>(list.GetCount())) {
        throw CUsageError("there is no server " + std::to_string(index) + " (" +
                          std::to_string(list.GetCount()) + " configured)");
    }
    // The name is taken before RemoveAt, since the entry is gone afterwards.
    const std::string name = list.Entries()[static_cast<size_t>(index)]->DisplayName();
    list.RemoveAt(index);
    settings.SaveList(list, previous);
    std::cout << "removed server " << name << '\n';
    settings.AfterChange(args);
    return 0;
}

}  // namespace

int RunServerCommand(CArgs& args) {
    std::string action = args.Next("server action (list, add, remove)");
    if (action == "list") {
        return ListServers(args);
    }
    if (action == "add") {
        return AddServer(args);
    }
    if (action == "remove") {
        return RemoveServer(args);
    }
    throw CUsageError("unknown server action '" + action + "' (list, add, remove)");
}
