// mavoctl option get|set and mavoctl stats: the options and the traffic
// counters, read and written through the options code the server uses.
#include <iostream>
#include <variant>

#include "config/options.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "tools/settings_session.h"

namespace {

// How an option's text is checked.
enum class OptionType { kPort, kCount, kFlag, kState, kNumber };

// One row of the option table: the profile key, whether it belongs to the Common section rather
// than the schema's section, how its text is checked, and where in COptions its value is held.
struct COptionInfo {
    std::string_view key;
    bool common;
    OptionType type;
    // Points at an int32 field, a bool field or a two-element int32 array; GetValue and SetValue
    // choose the access by which alternative is held.
    std::variant<int32_t COptions::*, bool COptions::*, int32_t (COptions::*)[2]> member;
    // Index into the two-element array, read only for the array alternative, so 0 elsewhere;
    // DefaultPort0 and DefaultPort1 share m_nDefaultPort through slots 0 and 1.
    int slot = 0;
    // One line, the same as in mavo(5).
    std::string_view meaning = {};
};

// In the order the options are loaded and saved.
const std::vector<COptionInfo>& OptionTable() {
    // Built once, on the first call. FindOption, GetOptions and DescribeOptions all walk it, so
    // its order is the order of the table, the JSON and the descriptions.
    static const std::vector<COptionInfo> table = {
        {"DefaultPort0", false, OptionType::kPort, &COptions::m_nDefaultPort, 0,
         "local port of the default SMTP route"},
        {"DefaultPort1", false, OptionType::kPort, &COptions::m_nDefaultPort, 1,
         "local port of the default POP3 route"},
        {"DefaultServer0", false, OptionType::kCount, &COptions::m_nDefaultServer, 0,
         "which server on DefaultPort0 takes SMTP clients (0 is the first)"},
        {"DefaultServer1", false, OptionType::kCount, &COptions::m_nDefaultServer, 1,
         "which server on DefaultPort1 takes POP3 clients (0 is the first)"},
        {"ConnectTimeout", false, OptionType::kCount, &COptions::m_nConnectTimeout, 0,
         "seconds to wait for the real server to accept a connection; 0 waits for ever"},
        {"MessageTimeout", false, OptionType::kCount, &COptions::m_nMessageTimeout, 0,
         "kept for the graphical client; the server does not use it"},
        {"POPCycleChange", false, OptionType::kFlag, &COptions::m_bPOPCycleChange, 0,
         "1: each POP3 client goes to the next server on DefaultPort1 in turn"},
        {"UseService", true, OptionType::kFlag, &COptions::m_bUseService, 0,
         "kept for the graphical client (run the server as a service); unused here"},
        {"Enabled", true, OptionType::kState, &COptions::m_nEnabled, 0,
         "state at start: 0 stopped, 1 filtering, 2 relaying without filtering"},
        {"AutoStart", true, OptionType::kFlag, &COptions::m_bAutoStart, 0,
         "kept for the graphical client (start the server with it); unused here"},
        {"LocalConnOnly", true, OptionType::kFlag, &COptions::m_bLocalConnOnly, 0,
         "1: accept mail clients on this machine only"},
        {"AllowOtherUsers", true, OptionType::kFlag, &COptions::m_bAllowOtherUsers, 0,
         "1: also serve clients that run as another user than the server"},
        {"AutoSelect", true, OptionType::kFlag, &COptions::m_bAutoSelect, 0,
         "1: choose the SMTP server by the network this machine is on (autoselect)"},
        {"StopMode", true, OptionType::kNumber, &COptions::m_nStopMode, 0,
         "kept for the graphical client; the server does not use it"},
        {"StartMode", true, OptionType::kNumber, &COptions::m_nStartMode, 0,
         "kept for the graphical client; the server does not use it"},
        {"ListOptions", true, OptionType::kNumber, &COptions::m_nListOptions, 0,
         "kept for the graphical client (how it shows its lists); unused here"},
        {"AlwaysOnTop", true, OptionType::kFlag, &COptions::m_bAlwaysOnTop, 0,
         "kept for the graphical client (its window stays on top); unused here"},
    };
    return table;
}

// Keys match exactly, with case. On a miss the usage error lists every key in table order, e.g.
// "unknown option 'x' (one of: DefaultPort0, DefaultPort1, ...)".
const COptionInfo& FindOption(std::string_view key) {
    for (const auto& info : OptionTable()) {
        if (info.key == key) {
            return info;
        }
    }
    std::string names;
    for (const auto& info : OptionTable()) {
        names += (names.empty() ? "" : ", ") + std::string(info.key);
    }
    throw CUsageError("unknown option '" + std::string(key) + "' (one of: " + names + ")");
}

// Flags read as 1 or 0, so every kind of option fits one int32 for printing and JSON.
int32_t GetValue(COptions& options, const COptionInfo& info) {
    if (auto* number = std::get_if<int32_t COptions::*>(&info.member)) {
        return options.**number;
    }
    if (auto* flag = std::get_if<bool COptions::*>(&info.member)) {
        return options.**flag ? 1 : 0;
    }
    // Whatever the two checks above did not match is the array alternative, the only one left of
    // the three.
    return (options.*std::get<int32_t(COptions::*)[2]>(info.member))[info.slot];
}

void SetValue(COptions& options, const COptionInfo& info, int32_t value) {
    if (auto* number = std::get_if<int32_t COptions::*>(&info.member)) {
        options.** number = value;
    } else if (auto* flag = std::get_if<bool COptions::*>(&info.member)) {
        // Any nonzero value sets the flag; for flags ParseOptionValue only hands over 0 or 1.
        options.** flag = value != 0;
    } else {
        (options.*std::get<int32_t(COptions::*)[2]>(info.member))[info.slot] = value;
    }
}

// Turns the command-line text into the value to store, by the option's type: ports through
// ParsePort, counts 0 to INT32_MAX, state 0 to 2, numbers the whole int32 range. Flags leave the
// switch and are matched against the words below.
int32_t ParseOptionValue(const COptionInfo& info, const std::string& text) {
    const std::string what(info.key);
    switch (info.type) {
        case OptionType::kPort:
            return ParsePort(text, what);
        case OptionType::kCount:
            return ParseNumber(text, 0, INT32_MAX, what);
        case OptionType::kState:
            return ParseNumber(text, 0, 2, what);
        case OptionType::kNumber:
            return ParseNumber(text, INT32_MIN, INT32_MAX, what);
        case OptionType::kFlag:
            break;
    }
    // Matching is exact, so "On", "YES" and "2" are all refused with the usage error.
    if (text == "1" || text == "on" || text == "yes" || text == "true") {
        return 1;
    }
    if (text == "0" || text == "off" || text == "no" || text == "false") {
        return 0;
    }
    throw CUsageError(what + " is 0 or 1 (or on/off), not '" + text + "'");
}

// With a key, prints only that value as a bare number; without one, all options as JSON or as a
// table.
int GetOptions(CArgs& args) {
    auto key = args.NextIf();
    args.ExpectEnd();
    // The key is checked before the settings session is made and before options are loaded, so an
    // unknown name fails first.
    const COptionInfo* only = key ? &FindOption(*key) : nullptr;
    CSettingsSession settings(args);
    // A reference to the shared options object; LoadOptions fills it, and values are read only
    // after that.
    COptions& options = ::GetOptions();
    LoadOptions();
    if (only != nullptr) {
        std::cout << GetValue(options, *only) << '\n';
        return 0;
    }
    if (args.Flag("json")) {
        CJsonObject object;
        for (const auto& info : OptionTable()) {
            object.Add(info.key, GetValue(options, info));
        }
        std::cout << object.Text() << '\n';
        return 0;
    }
    CTable table({"OPTION", "VALUE", "SECTION", "MEANING"});
    for (const auto& info : OptionTable()) {
        // The section column names where the key is stored: Common for shared options, otherwise
        // the section SchemaSection reports for the schema in use.
        table.AddRow({std::string(info.key), std::to_string(GetValue(options, info)),
                      info.common ? "Common" : settings.SchemaSection(),
                      std::string(info.meaning)});
    }
    table.Print(std::cout);
    return 0;
}

// Name and value are both checked before the session is made or anything is loaded, so bad input
// stops before the save.
int SetOption(CArgs& args) {
    const COptionInfo& info = FindOption(args.Next("option name"));
    const int32_t value = ParseOptionValue(info, args.Next("value"));
    args.ExpectEnd();
    CSettingsSession settings(args);
    LoadOptions();
    // LoadOptions ran first so that every other option keeps its stored value when SaveOptions
    // writes all of them back.
    SetValue(::GetOptions(), info, value);
    // All options are written together, as the server writes them.
    if (!SaveOptions()) {
        throw CCommandError("cannot write " + settings.ProfilePath());
    }
    std::cout << info.key << " = " << value << '\n';
    // Reached only after a successful save.
    settings.AfterChange(args);
    return 0;
}

// The type word DescribeOptions reports; kNumber falls out of the switch to "number".
std::string TypeName(OptionType type) {
    switch (type) {
        case OptionType::kPort:
            return "port";
        case OptionType::kCount:
            return "count";
        case OptionType::kFlag:
            return "flag";
        case OptionType::kState:
            return "state";
        case OptionType::kNumber:
            break;
    }
    return "number";
}

// The profile keys of the traffic counters, read one by one by the stats command in this order.
constexpr std::string_view kCounters[] = {"MessagesIn",       "MessagesOut",       "BytesIn",
                                          "BytesOut",         "CutData",           "FilteredData",
                                          "ConnectionsCount", "UnfilteredMessages"};

}  // namespace

// Values come from the shared options as they stand; nothing here loads them.
std::vector<COptionDescription> DescribeOptions() {
    std::vector<COptionDescription> options;
    for (const auto& info : OptionTable()) {
        options.push_back({std::string(info.key), GetValue(::GetOptions(), info), info.common,
                           TypeName(info.type), std::string(info.meaning)});
    }
    return options;
}

// The allowed flags are set per action before its handler reads the rest of the arguments.
int RunOptionCommand(CArgs& args) {
    std::string action = args.Next("option action (get, set)");
    if (action == "get") {
        args.Allow({"json", "schema"});
        return GetOptions(args);
    }
    if (action == "set") {
        args.Allow({"schema", "no-reload"});
        return SetOption(args);
    }
    throw CUsageError("unknown option action '" + action + "' (get, set)");
}

int RunStatsCommand(CArgs& args) {
    args.Allow({"json", "reset"});
    args.ExpectEnd();
    CSettingsSession settings(args);
    if (args.Flag("reset")) {
        // The counters are written together, by the code the server updates
        // them with; the server adds to whatever the profile holds next time.
        COptions& options = ::GetOptions();
        // The lock and unlock pair is the path that writes the counters; a false result from
        // UnlockStatistics is reported as a failed write of the profile.
        options.LockStatistics(false);
        options.m_stats = CStatistics{};
        if (!options.UnlockStatistics()) {
            throw CCommandError("cannot write " + settings.ProfilePath());
        }
        std::cout << "counters set to 0\n";
        return 0;
    }
    // Read only: writing back what was read could undo an update the server
    // makes in between.
    CJsonObject object;
    CTable table({"COUNTER", "VALUE"});
    for (const auto& counter : kCounters) {
        // Each counter is read straight from the profile as an int64 with default 0, not through
        // COptions.
        int64_t value = LoadInt64(counter, 0, true);
        object.Add(counter, value);
        table.AddRow({std::string(counter), std::to_string(value)});
    }
    if (args.Flag("json")) {
        std::cout << object.Text() << '\n';
    } else {
        table.Print(std::cout);
    }
    return 0;
}
