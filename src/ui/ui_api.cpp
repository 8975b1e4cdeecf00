/*
 * Turns the page's requests into mavoctl commands and keeps the shared view that the page polls.
 * Refresh tracks whether the server runs, its record, the counters read from the profile, and a
 * version number that changes with the traffic history file. OnRecord feeds status records, server
 * texts and the stop question into the same view. Change checks a request against a fixed table of
 * actions, builds command words from it and runs them through RunInProcess, so the page gets the
 * command line's checks and texts. It then maps any error back to the form field that the error
 * names.
 */
#include "ui/ui_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "config/options.h"
#include "config/traffic_history.h"
#include "control/server_record.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "tools/commands.h"
#include "tools/names.h"
#include "tools/server_locator.h"
#include "tools/settings_session.h"
#include "ui/command_runner.h"
#include "util/text.h"

using nlohmann::json;

namespace {

// One kind of change the page may ask for: the mavoctl words it becomes and
// the options and positional words it may carry. Nothing else gets through.
struct CAction {
    // The key the page sends as "action".
    std::string_view name;
    // The leading command words, placed before any options.
    std::vector<std::string> words;
    // Options that take a value, passed as --name=value.
    std::vector<std::string_view> fields;
    // Options without a value, passed as --name only when the page sends true.
    std::vector<std::string_view> flags;
    // The exact number of positional words required; Change rejects any other count.
    size_t positionals = 0;
    // Whether a password may come with the request; it travels through a pipe, never as a field.
    bool password = false;
};

// Built once on first use and kept for the program's life, so Change can hold a pointer into it.
const std::vector<CAction>& Actions() {
    static const std::vector<CAction> actions = {
        {"server.add",
         {"server", "add"},
         {"local-port", "protocol", "host", "port", "name", "user", "security", "tls-ca-file",
          "tls-fingerprint"},
         {},
         0,
         true},
        {"server.remove", {"server", "remove"}, {}, {}, 1},
        {"filter.add",
         {"filter", "add"},
         {"protocol", "kind", "pattern", "value", "flags", "log-file", "marker", "position"},
         {"cut"},
         0},
        {"filter.edit",
         {"filter", "edit"},
         {"protocol", "kind", "pattern", "value", "flags", "log-file", "marker"},
         {"cut"},
         1},
        {"filter.enable", {"filter", "enable"}, {}, {}, 1},
        {"filter.disable", {"filter", "disable"}, {}, {}, 1},
        {"filter.remove", {"filter", "remove"}, {}, {}, 1},
        {"filter.move", {"filter", "move"}, {}, {}, 2},
        {"schema.add", {"schema", "add"}, {}, {}, 1},
        {"schema.use", {"schema", "use"}, {}, {}, 1},
        {"schema.remove", {"schema", "remove"}, {}, {}, 1},
        {"autoselect.add", {"autoselect", "add"}, {"network", "mask", "server"}, {}, 0},
        {"autoselect.remove", {"autoselect", "remove"}, {}, {}, 1},
        {"option.set", {"option", "set"}, {}, {}, 2},
        {"stats.reset", {"stats", "--reset"}, {}, {}, 0},
    };
    return actions;
}

// The page's value as the text a user would type.
std::string Text(const json& value) {
    // Integers and booleans become what a user would type, with true as 1. Null, floating-point
    // numbers, arrays and objects are all refused with a usage error.
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_integer())
        return std::to_string(value.get<int64_t>());
    if (value.is_boolean())
        return value.get<bool>() ? "1" : "0";
    throw CUsageError("a value of the page is not text");
}

// The field an error text is about, so the page can show it there; empty
// when it is about the whole form.
std::string FieldOfError(const std::string& error, const CAction& action) {
    // An option written as --name in the text wins first: a text containing "--host" gives "host"
    // when the action has that field.
    for (std::string_view field : action.fields) {
        if (error.find("--" + std::string(field)) != std::string::npos)
            return std::string(field);
    }
    // Checked in this order, so "the user name or password" matches before "the user name". A
    // phrase counts only when its field belongs to the action.
    static const std::array<std::pair<std::string_view, std::string_view>, 16> phrases{{
        {"the pattern", "pattern"},
        {"the value", "value"},
        {"the flag log", "log-file"},
        {"the log file", "log-file"},
        {"the marker", "marker"},
        {"the host", "host"},
        {"the user name or password", "password"},
        {"the user name", "user"},
        {"the password", "password"},
        {"the CA file", "tls-ca-file"},
        {"the server name", "server"},
        {"filter flag", "flags"},
        {"log-after", "flags"},
        {"filter kind", "kind"},
        {"protocol", "protocol"},
        {"security", "security"},
    }};
    for (const auto& [phrase, field] : phrases) {
        if (error.find(phrase) == std::string::npos)
            continue;
        // "password" is in no field list, so the action's password flag lets it through instead.
        if (field == "password" && action.password)
            return "password";
        for (std::string_view allowed : action.fields) {
            if (allowed == field)
                return std::string(field);
        }
    }
    // With no named field, the error goes on the positional words if the action has any, otherwise
    // on the whole form.
    return action.positionals > 0 ? "args" : "";
}

// A pipe holding the password, named as a file for --password-file: the
// password never touches the disk or a command line.
class CPasswordPipe {
  public:
    explicit CPasswordPipe(const std::string& password) {
        // Passwords of 4096 bytes or more are refused, since the whole line is written before any
        // reader opens the pipe. On any failure Ready stays false.
        if (password.size() >= 4096 || pipe2(m_fds, O_CLOEXEC) != 0)
            return;
        const std::string line = password + "\n";
        m_bReady = write(m_fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        // Closing the write end lets the command reading the file see end of file after the one
        // line.
        close(m_fds[1]);
        m_fds[1] = -1;
    }
    ~CPasswordPipe() {
        for (int fd : m_fds) {
            if (fd >= 0)
                close(fd);
        }
    }
    CPasswordPipe(const CPasswordPipe&) = delete;
    CPasswordPipe& operator=(const CPasswordPipe&) = delete;
    bool Ready() const { return m_bReady; }
    // The read end stays open in this process, so /dev/fd/N names it for as long as the object
    // lives. O_CLOEXEC keeps the descriptor out of any program started with exec.
    std::string Path() const { return "/dev/fd/" + std::to_string(m_fds[0]); }

  private:
    int m_fds[2] = {-1, -1};
    bool m_bReady = false;
};

// Every failure the page gets has the same three keys; field stays empty unless the error is tied
// to one input.
json Failure(const std::string& error, const std::string& field = "") {
    return {{"ok", false}, {"error", error}, {"field", field}};
}

json StatusJson(const CStatusRecord& status) {
    return {{"state", status.m_nState},
            {"stateName", StateName(status.m_nState)},
            {"defaultSmtp", status.m_nDefaultSmtp},
            {"defaultPop3", status.m_nDefaultPop3},
            {"enabled", status.m_nEnabled},
            {"enabledName", StateName(status.m_nEnabled)}};
}

std::string ProfilePath() {
    return mavo::platform::LoadValue("", "ProfilePath", "");
}

json Buckets(const std::vector<CTrafficBucket>& buckets) {
    json rows = json::array();
    for (const CTrafficBucket& b : buckets) {
        rows.push_back({b.m_nStart, b.m_totals.m_nMessagesIn, b.m_totals.m_nMessagesOut,
                        b.m_totals.m_nBytesIn, b.m_totals.m_nBytesOut});
    }
    return rows;
}

// The JSON a listing command printed; null when it failed.
json Listing(const std::vector<std::string>& words, std::string& error) {
    CCommandOutcome outcome = RunInProcess(words);
    if (!outcome.Ok()) {
        // Only the first failing listing's text is kept, so a caller making several listings
        // reports one error.
        if (error.empty())
            error = outcome.error;
        return nullptr;
    }
    // Parsed without exceptions: output that is not JSON yields a discarded value rather than
    // throwing.
    return json::parse(outcome.out, nullptr, false);
}

}  // namespace

CUiApi::CUiApi(CUiState& state, CControlClient& client) : m_state(state), m_client(client) {
    // The view starts with no status and the server not running until the first Refresh.
    m_state.SetView("status", nullptr);
    m_state.SetView("running", false);
}

void CUiApi::Refresh() {
    const bool running = m_client.ServerRunning();
    // A status is requested only on the step from not running to running; later ones arrive
    // through OnRecord.
    if (running && !m_bWasRunning) {
        // A server that has just come up: its first status may have gone
        // out before our window existed.
        if (auto status = m_client.RequestStatus())
            m_state.SetView("status", StatusJson(*status));
    }
    if (!running)
        m_state.SetView("status", nullptr);
    m_bWasRunning = running;
    m_state.SetView("running", running);

    json server = nullptr;
    // The record is shown only while the server is seen running; otherwise server is null.
    if (std::optional<CServerRecord> record = ReadLiveServerRecord(); running && record) {
        json failures = json::array();
        for (const auto& [port, reason] : record->failures)
            failures.push_back({{"port", port}, {"reason", reason}});
        server = {{"pid", record->pid},
                  {"listening", record->listening},
                  {"ports", record->ports},
                  {"failures", failures}};
    }
    m_state.SetView("server", server);
    RefreshCounters();
}

void CUiApi::RefreshCounters() {
    const std::string profile = ProfilePath();
    auto stamp = mavo::platform::StatFile(profile);
    // Counters are reread only when the profile's stamp changes, and on every call while there is
    // no profile, so the error text stays current.
    if (stamp != m_profileStamp || !stamp) {
        m_profileStamp = stamp;
        if (!stamp) {
            // No profile: the command says why and what to do.
            std::string error;
            m_state.SetView("counters", Listing({"stats", "--json"}, error));
            m_state.SetView("settingsError", error.empty() ? json(nullptr) : json(error));
        } else {
            // The server writes the counters up to once a second while mail
            // flows: read them straight from the profile, as `stats` does,
            // without opening the whole settings each time.
            json counters = json::object();
            for (const char* key : {"MessagesIn", "MessagesOut", "BytesIn", "BytesOut", "CutData",
                                    "FilteredData", "ConnectionsCount", "UnfilteredMessages"}) {
                // A key missing from the profile reads as 0.
                counters[key] = TextToInt64(
                    mavo::platform::FindProfileValue(profile, "Common", key).value_or("0"));
            }
            m_state.SetView("counters", counters);
            m_state.SetView("settingsError", nullptr);
        }
    }
    // Only a version number is published here; the buckets themselves are served by History.
    auto history = mavo::platform::StatFile(TrafficHistoryPath(profile));
    if (history != m_historyStamp) {
        m_historyStamp = history;
        m_state.SetView("historyVersion", ++m_nHistoryVersion);
    }
}

// Unknown codes are ignored and answered with 0. The question's reply is 1 when Ask returns true
// and 0 otherwise, with both waits passed to Ask.
int32_t CUiApi::OnRecord(uint32_t code, std::string_view bytes) {
    if (code == CC_STATUS) {
        if (auto status = DecodeStatusRecord(bytes))
            m_state.SetView("status", StatusJson(*status));
        return 0;
    }
    if (code == CC_ERROR_TEXT) {
        m_state.AddServerMessage(std::string(bytes));
        return 0;
    }
    if (code == CC_QUESTION) {
        return m_state.Ask(std::string(bytes), std::chrono::milliseconds(kQuestionWaitMs),
                           std::chrono::milliseconds(kPageGoneMs))
                   ? 1
                   : 0;
    }
    return 0;
}

CApiReply CUiApi::Settings() {
    std::string error;
    // The four listings share one error string, so the first failure is the one reported. A
    // failing listing comes back as null.
    json body = {{"servers", Listing({"server", "list", "--json"}, error)},
                 {"filters", Listing({"filter", "list", "--json"}, error)},
                 {"schemas", Listing({"schema", "list", "--json"}, error)},
                 {"autoselect", Listing({"autoselect", "list", "--json"}, error)}};
    json options = json::array();
    CCommandOutcome outcome = RunCaught([&] {
        // Options are described inside RunCaught, so whatever they print is caught and the stores
        // are torn down afterwards. Options not marked common take the session's schema section.
        CSettingsSession settings(ParseWords({}));
        LoadOptions();
        for (const COptionDescription& option : DescribeOptions()) {
            options.push_back({{"key", option.key},
                               {"value", option.value},
                               {"section", option.common ? "Common" : settings.SchemaSection()},
                               {"type", option.type},
                               {"meaning", option.meaning}});
        }
        return 0;
    });
    body["options"] = options;
    // A listing error wins; the options step's error is shown only when every listing succeeded.
    body["error"] = error.empty() && !outcome.Ok() ? outcome.error : error;
    return {200, body};
}

CApiReply CUiApi::Change(const json& request) {
    const std::string name = request.value("action", "");
    const CAction* action = nullptr;
    // Unknown action names fail here, before any command runs.
    for (const CAction& each : Actions()) {
        if (each.name == name)
            action = &each;
    }
    if (!action)
        return {400, Failure("unknown action '" + name + "'")};
    try {
        std::vector<std::string> words = action->words;
        const json fields = request.value("fields", json::object());
        if (!fields.is_object())
            return {400, Failure("fields must be an object")};
        for (const auto& [key, value] : fields.items()) {
            bool allowed = false;
            // A key is allowed if it is a value field or a flag. Flags add --key only when the
            // value is exactly true. Value fields add --key=value. Object keys iterate sorted, so
            // for filter.add with {"pattern":"x","cut":true} the words become filter add --cut
            // --pattern=x.
            for (std::string_view field : action->fields)
                allowed = allowed || field == key;
            for (std::string_view flag : action->flags) {
                if (flag == key) {
                    allowed = true;
                    if (value == true)
                        words.push_back("--" + key);
                }
            }
            if (!allowed)
                return {400, Failure("'" + key + "' is not a field of " + name)};
            bool isFlag = false;
            for (std::string_view flag : action->flags)
                isFlag = isFlag || flag == key;
            if (!isFlag)
                words.push_back("--" + key + "=" + Text(value));
        }
        // Declared outside the if so that the pipe, and the /dev/fd path naming it, stay open
        // until RunInProcess below has finished. An empty password adds no --password-file.
        std::optional<CPasswordPipe> password;
        if (action->password && request.contains("password") &&
            !Text(request["password"]).empty()) {
            password.emplace(Text(request["password"]));
            if (!password->Ready())
                return {200, Failure("the password cannot be passed on", "password")};
            words.push_back("--password-file=" + password->Path());
        }
        const json args = request.value("args", json::array());
        if (!args.is_array() || args.size() != action->positionals)
            return {400, Failure(name + " takes " + std::to_string(action->positionals) +
                                 " argument(s)")};
        // "--" ends the options before the positional words, as a user would type it.
        words.push_back("--");
        for (const json& arg : args)
            words.push_back(Text(arg));

        CCommandOutcome outcome = RunInProcess(words);
        if (!outcome.Ok())
            return {200, Failure(outcome.error, FieldOfError(outcome.error, *action))};
        // Forgetting the stamp makes the next Refresh reread the counters and reset settingsError
        // after any change.
        m_profileStamp.reset();
        // A command that succeeded may still have printed warnings; they travel as warning.
        return {200, {{"ok", true}, {"out", outcome.out}, {"warning", outcome.error}}};
    } catch (const std::exception& error) {
        return {400, Failure(error.what())};
    }
}

// Only the commands listed below are accepted; any other command answers 400.
CApiReply CUiApi::Control(const json& request) {
    const std::string command = request.value("command", "");
    // What the page drives: no quit, no status request of its own.
    for (std::string_view allowed : {"state", "reload", "default", "enabled", "toggle"}) {
        if (command != allowed)
            continue;
        // Run through RunCaught, so parse errors, a missing server and listen failures give the
        // same texts and statuses as on the command line.
        CCommandOutcome outcome = RunCaught([&] {
            std::vector<std::string> words;
            for (const json& arg : request.value("args", json::array()))
                words.push_back(Text(arg));
            CArgs args = ParseWords(words);
            CControlRequest control = ParseControlRequest(command, args);
            args.ExpectEnd();
            // A failed send means no server; the thrown error carries kExitNoServer as the status.
            if (!m_client.Send(control.code, control.wParam, control.lParam))
                throw CCommandError(NoServerText(), kExitNoServer);
            // Setting an option word sends no status: ask for one.
            if (control.code == CC_SET_OPTION)
                m_client.RequestStatus();
            if (OpensListeners(control)) {
                if (std::string failures = ListenFailuresOfServer(); !failures.empty())
                    throw CCommandError("the server " + failures);
            }
            return 0;
        });
        // The latest status is published even when the command failed, so the page sees whatever
        // state the server did reach.
        if (auto status = m_client.LastStatus())
            m_state.SetView("status", StatusJson(*status));
        if (!outcome.Ok())
            return {200, Failure(outcome.error)};
        return {200, {{"ok", true}}};
    }
    return {400, Failure("unknown command '" + command + "'")};
}

CApiReply CUiApi::FilterTest(const json& request) {
    std::string result;
    bool skippedLogs = false;
    CCommandOutcome outcome = RunCaught([&] {
        const int32_t protocol = ParseFilterProtocol(request.value("protocol", ""));
        const std::string message = request.value("message", "");
        // A zero byte is refused before any settings are opened.
        if (message.find('\0') != std::string::npos)
            throw CUsageError("the message holds a zero byte; mail text has none");
        CSettingsSession settings(ParseWords({}));
        // skippedLogs is filled in by the filter run and reported as logsSkipped.
        result = FilterMessageText(message, protocol, &skippedLogs);
        return 0;
    });
    if (!outcome.Ok())
        return {200, Failure(outcome.error)};
    return {200,
            {{"ok", true},
             {"result", result},
             {"logsSkipped", skippedLogs},
             {"warning", outcome.error}}};
}

CApiReply CUiApi::History() {
    // Reads the history file afresh on each call. "now" lets the page place the buckets against
    // this machine's clock.
    CTrafficHistory history = ReadTrafficHistory(TrafficHistoryPath(ProfilePath()));
    return {200,
            {{"now", static_cast<int64_t>(std::time(nullptr))},
             {"hours", Buckets(history.m_hours)},
             {"days", Buckets(history.m_days)}}};
}
