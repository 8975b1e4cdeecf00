// mavoctl autoselect list|add|remove: the networks on which the default SMTP
// server is chosen by name ("SMTPAutoSelectCount" / "SMTPAutoSelect%d").
#include <charconv>
#include <iostream>

#include "config/auto_select.h"
#include "net/server_list.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "tools/settings_session.h"

namespace {

// Strictly four dotted numbers of 0 to 255: the stored reader turns anything
// else into 0.0.0.0, which would match every network.
CIpAddress ParseAddress(const std::string& text, std::string_view what) {
    int parts[4] = {0, 0, 0, 0};
    const char* pos = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos == end || *pos != '.') {
                pos = nullptr;
                break;
            }
            ++pos;
        }
        auto [next, ec] = std::from_chars(pos, end, parts[i]);
        if (ec != std::errc() || next == pos || parts[i] < 0 || parts[i] > 255) {
            pos = nullptr;
            break;
        }
        pos = next;
    }
    if (pos != end) {
        throw CUsageError(std::string(what) + " must be an address like 192.168.1.0, not '" +
                          Printable(text) + "'");
    }
    return CIpAddress(parts[0], parts[1], parts[2], parts[3]);
}

// Replaces the in-memory list with `items` in their given order and saves it. `previous` is the
// count stored before the change, passed on to SaveList.
void Rewrite(CSettingsSession& settings, CAutoSelectList& list,
             const std::vector<std::string>& items, int previous) {
    list.Clear();
    for (const auto& item : items) {
        list.AddItemText(item);
    }
    settings.SaveList(list, previous);
}

}  // namespace

// Dispatches on the first positional word. Each action checks its options with Allow and its
// positionals with ExpectEnd (add also checks its addresses and server text) before it creates the
// CSettingsSession.
int RunAutoSelectCommand(CArgs& args) {
    std::string action = args.Next("autoselect action (list, add, remove)");
    if (action == "list") {
        args.Allow({"json", "schema"});
        args.ExpectEnd();
        CSettingsSession settings(args);
        CAutoSelectList list;
        list.Load();
        std::vector<std::string> items;
        CTable table({"NETWORK", "MASK", "SERVER"});
        // Every entry fills both a JSON object and a table row, and --json chooses which of the
        // two is printed.
        for (const auto& [key, entry] : list.Entries()) {
            items.push_back(CJsonObject()
                                .Add("network", entry->m_network.ToString())
                                .Add("mask", entry->m_mask.ToString())
                                .Add("server", entry->m_strServerName)
                                .Text());
            table.AddRow(
                {entry->m_network.ToString(), entry->m_mask.ToString(), entry->m_strServerName});
        }
        if (args.Flag("json")) {
            std::cout << JsonArray(items) << '\n';
        } else {
            table.Print(std::cout);
        }
        return 0;
    }
    if (action == "add") {
        args.Allow({"network", "mask", "server", "schema", "no-reload"});
        args.ExpectEnd();
        const CIpAddress network = ParseAddress(args.Required("network"), "--network");
        const CIpAddress mask = ParseAddress(args.Required("mask"), "--mask");
        const std::string server = args.Required("server");
        if (server.empty()) {
            throw CUsageError("--server must name a server");
        }
        CheckFieldText(server, "the server name");
        CSettingsSession settings(args);
        CAutoSelectList list;
        list.Load();
        // The stored count is read before the list changes.
        const int previous = settings.StoredCount(list);
        // Entries are keyed by the network's text, so a second entry for the same network is
        // refused even with a different mask.
        if (list.Entries().count(network.ToString()) != 0) {
            throw CUsageError("the network " + network.ToString() + " has an entry already");
        }
        // The new entry goes last, and the existing entries keep their stored item texts.
        std::vector<std::string> items = list.ItemTexts();
        items.push_back(FormatAutoSelectEntry(CAutoSelectEntry(network, mask, server)));
        Rewrite(settings, list, items, previous);
        CServerList servers;
        servers.Load();
        // A server name that matches no server is still saved; only a note goes to stderr.
        if (servers.FindByName(server) == nullptr) {
            std::cerr << "mavoctl: note: no server is named '" << server << "' yet\n";
        }
        std::cout << "added network " << network.ToString() << " -> " << server << '\n';
        settings.AfterChange(args);
        return 0;
    }
    if (action == "remove") {
        args.Allow({"schema", "no-reload"});
        // The network is a positional word here, unlike the --network option of add.
        const CIpAddress network = ParseAddress(args.Next("network address"), "the network");
        args.ExpectEnd();
        CSettingsSession settings(args);
        CAutoSelectList list;
        list.Load();
        const int previous = settings.StoredCount(list);
        std::vector<std::string> items;
        // The list is rebuilt from every entry except the one keyed by the given network's text.
        for (const auto& [key, entry] : list.Entries()) {
            if (key != network.ToString()) {
                items.push_back(FormatAutoSelectEntry(*entry));
            }
        }
        // If no entry was left out, nothing matched, and the stored list is not rewritten.
        if (items.size() == list.GetCount()) {
            throw CUsageError("no entry for the network " + network.ToString());
        }
        Rewrite(settings, list, items, previous);
        std::cout << "removed network " << network.ToString() << '\n';
        settings.AfterChange(args);
        return 0;
    }
    // Any other action word is a usage error that lists the three valid actions.
    throw CUsageError("unknown autoselect action '" + action + "' (list, add, remove)");
}
