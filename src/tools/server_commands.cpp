// mavoctl server list|add|remove: the "ServersCount" / "Server%d" list of the
// current schema.
#include <filesystem>
#include <iostream>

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
    for (int slot = 0; slot < 2; ++slot) {
        if (entry.m_nProtocol == slot &&
            list.Find(options.m_nDefaultPort[slot], options.m_nDefaultServer[slot]) == &entry) {
            return true;
        }
    }
    return false;
}

int ListServers(CArgs& args) {
    args.Allow({"json", "schema"});
    args.ExpectEnd();
    CSettingsSession settings(args);
    LoadOptions();
    CServerList list;
    list.Load();
    if (args.Flag("json")) {
        std::vector<std::string> items;
        int index = 0;
        for (const CServerEntry* entry : list) {
            items.push_back(CJsonObject()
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
                                .Text());
        }
        std::cout << JsonArray(items) << '\n';
        return 0;
    }
    CTable table({"#", "LOCAL", "PROTOCOL", "HOST", "PORT", "NAME", "USER", "DEFAULT", "SECURITY"});
    int index = 0;
    for (const CServerEntry* entry : list) {
        table.AddRow({std::to_string(index++), std::to_string(entry->m_nLocalPort),
                      ProtocolName(entry->m_nProtocol), entry->m_strHost,
                      std::to_string(entry->m_nServerPort), entry->m_strName,
                      entry->m_strUser.empty()
                          ? ""
                          : entry->m_strUser + (entry->m_strPassword.empty() ? "" : " (password)"),
                      IsDefault(list, *entry) ? "yes" : "", SecurityName(entry->m_nSecurity)});
    }
    table.Print(std::cout);
    return 0;
}

int AddServer(CArgs& args) {
    args.Allow({"local-port", "host", "port", "protocol", "name", "user", "password-file", "schema",
                "no-reload", "security", "tls-ca-file", "tls-fingerprint"});
    args.ExpectEnd();
    CServerEntry entry;
    entry.m_nProtocol = ParseServerProtocol(args.Required("protocol"));
    entry.m_nLocalPort = ParsePort(args.Required("local-port"), "--local-port");
    entry.m_strHost = args.Required("host");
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
    std::string digest;
    if (!entry.m_strTlsFingerprint.empty() &&
        !mavo::platform::ParseFingerprint(entry.m_strTlsFingerprint, &digest)) {
        throw CUsageError(
            "--tls-fingerprint must be the SHA-256 of the certificate: 64 hex digits");
    }
    if (!entry.m_strTlsCaFile.empty()) {
        // The server reads it later, from wherever it runs.
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(entry.m_strTlsCaFile, error);
        if (!error)
            entry.m_strTlsCaFile = absolute.string();
        CheckFieldText(entry.m_strTlsCaFile, "the CA file name");
    }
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
                entry.m_nServerPort = tls ? 995 : 110;
                break;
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
    CSettingsSession settings(args);
    if (auto file = args.Value("password-file")) {
        if (entry.m_strUser.empty()) {
            throw CUsageError("--password-file needs --user");
        }
        entry.m_strPassword = ReadFirstLine(*file);
    } else if (!entry.m_strUser.empty()) {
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
    const std::string item = FormatServerEntry(entry);
    CheckStoredLength(item, "the server entry");

    CServerList list;
    list.Load();
    const int previous = settings.StoredCount(list);
    list.Add(std::make_unique<CServerEntry>(entry));
    settings.SaveList(list, previous);
    std::cout << "added server " << entry.DisplayName() << " on local port " << entry.m_nLocalPort
              << '\n';
    settings.AfterChange(args);
    return 0;
}

int RemoveServer(CArgs& args) {
    args.Allow({"schema", "no-reload"});
    const int index = ParseNumber(args.Next("server index (see 'mavoctl server list')"), 0,
                                  INT32_MAX, "the index");
    args.ExpectEnd();
    CSettingsSession settings(args);
    CServerList list;
    list.Load();
    const int previous = settings.StoredCount(list);
    if (index >= static_cast<int>(list.GetCount())) {
        throw CUsageError("there is no server " + std::to_string(index) + " (" +
                          std::to_string(list.GetCount()) + " configured)");
    }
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
