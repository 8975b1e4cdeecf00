// mavoctl filter list|add|remove|move: the "FiltersCount" / "Filter%d" list of
// the current schema. Every item is written by the filter code itself
// (ParseFilter, then FormatFilter), so it is stored exactly as the server
// would write it.
#include <iostream>

#include "filter/filter_list.h"
#include "tools/commands.h"
#include "tools/names.h"
#include "tools/output.h"
#include "tools/settings_session.h"
#include "util/text.h"

namespace {

std::string PatternWithAnchors(const CHeaderFilter& filter) {
    // An anchored filter reads back with its anchors: a start anchor and the pattern "Subject"
    // give "^Subject".
    return (filter.m_bAnchorStart ? "^" : "") + filter.m_strPattern +
           (filter.m_bAnchorEnd ? "$" : "");
}

std::string ExtractText(const CFilter& filter) {
    const auto* extract = dynamic_cast<const CExtractFilter*>(&filter);
    if (extract == nullptr) {
        return "";
    }
    // An extract filter shows its marker, followed by " cut" when set (for example "# cut"); other
    // filters show nothing.
    return extract->m_strMarker + (extract->m_bCut ? " cut" : "");
}

int ListFilters(CArgs& args) {
    args.Allow({"json", "schema"});
    args.ExpectEnd();
    CSettingsSession settings(args);
    CFilterList list;
    list.Load();
    const bool json = args.Flag("json");
    std::vector<std::string> items;
    CTable table({"#", "PROTOCOL", "KIND", "PATTERN", "VALUE", "FLAGS", "LOG FILE", "MARKER"});
    int index = 0;
    for (const auto& filter : list.Filters()) {
        const auto* header = dynamic_cast<const CHeaderFilter*>(filter.get());
        // Only header filters are listed; others are passed over without taking an index.
        if (header == nullptr) {
            continue;
        }
        if (json) {
            CJsonObject object;
            object.Add("index", index)
                .Add("protocol", ProtocolName(header->m_nProtocol))
                .Add("kind", FilterKindName(header->m_nKind))
                .Add("pattern", PatternWithAnchors(*header))
                .Add("value", header->m_strValue)
                .Add("flags", FilterFlagNames(header->m_nFlags))
                .Add("log_file", header->m_strLogFile);
            if (const auto* extract = dynamic_cast<const CExtractFilter*>(header)) {
                object.Add("marker", extract->m_strMarker).AddBool("cut", extract->m_bCut);
            }
            items.push_back(object.Text());
        } else {
            table.AddRow({std::to_string(index), ProtocolName(header->m_nProtocol),
                          FilterKindName(header->m_nKind), PatternWithAnchors(*header),
                          header->m_strValue, FilterFlagNames(header->m_nFlags),
                          header->m_strLogFile, ExtractText(*header)});
        }
        ++index;
    }
    // JSON prints one array of objects and text prints one table, both even when no filter is
    // listed.
    if (json) {
        std::cout << JsonArray(items) << '\n';
    } else {
        table.Print(std::cout);
    }
    return 0;
}

// The stored text of the filter the options describe; checks them first.
std::string BuildFilterText(const CArgs& args) {
    const int32_t protocol = ParseFilterProtocol(args.Required("protocol"));
    const int32_t kind = ParseFilterKind(args.Required("kind"));
    const int32_t flags = ParseFilterFlags(args.Value("flags").value_or(""));
    const std::string pattern = args.Required("pattern");
    const auto value = args.Value("value");
    const auto logFile = args.Value("log-file");

    if (pattern.empty()) {
        throw CUsageError("--pattern must not be empty");
    }
    CheckFieldText(pattern, "the pattern");
    // These five kinds need --value, and every other kind must have none.
    const bool needsValue = kind == FK_ADD_HEADER || kind == FK_SET_VALUE ||
                            kind == FK_RENAME_HEADER || kind == FK_EXTRACT_TAG ||
                            kind == FK_REWRITE_COMMAND;
    // "an add filter", "a set filter".
    const std::string kindName = FilterKindName(kind);
    // The article comes from the kind's first letter: "add" gives "an add filter", "set" gives "a
    // set filter".
    const std::string article = kindName.find_first_of("aeiou") == 0 ? "an " : "a ";
    if (needsValue && !value) {
        throw CUsageError(article + kindName + " filter needs --value");
    }
    if (!needsValue && value) {
        throw CUsageError(article + kindName + " filter takes no --value");
    }
    // value is present here, since both kinds are among those that need one.
    if ((kind == FK_RENAME_HEADER || kind == FK_EXTRACT_TAG) && value->empty()) {
        throw CUsageError("--value must name a header");
    }
    CheckFieldText(value.value_or(""), "the value");
    // The log flag and --log-file go together, either both or neither.
    if (((flags & FF_LOG) != 0) != logFile.has_value()) {
        throw CUsageError("--log-file and the flag log go together");
    }
    if ((flags & FF_LOG_AFTER) != 0 && (flags & FF_LOG) == 0) {
        throw CUsageError("the flag log-after needs the flag log");
    }
    if (logFile) {
        if (logFile->empty()) {
            throw CUsageError("--log-file must not be empty");
        }
        CheckFieldText(*logFile, "the log file");
    }
    const bool extract = kind == FK_EXTRACT_TAG;
    // --marker and --cut belong to extract filters only; for other kinds the default "#" is built
    // but never written.
    if (!extract && (args.Value("marker") || args.Flag("cut"))) {
        throw CUsageError("--marker and --cut apply to extract filters only");
    }
    const std::string marker = args.Value("marker").value_or("#");
    if (extract) {
        if (marker.empty()) {
            throw CUsageError("--marker must not be empty");
        }
        CheckFieldText(marker, "the marker");
    }

    // Fields in stored order: a leading 0, protocol, kind, pattern, value (empty when none) and
    // flags, then the log file, marker and cut flag only when present.
    CFieldWriter writer("", kFieldSeparator);
    writer.Append(0).Append(protocol).Append(kind).Append(pattern).Append(value.value_or(""));
    writer.Append(flags);
    if (logFile) {
        writer.Append(*logFile);
    }
    if (extract) {
        writer.Append(marker).Append(args.Flag("cut") ? 1 : 0);
    }
    // Parsing and reformatting gives the exact text the server would write; text the parser
    // rejects is a usage error.
    auto filter = ParseFilter(writer.Text());
    if (!filter) {
        throw CUsageError("the filter cannot be stored");
    }
    std::string stored = FormatFilter(*filter);
    // Length is checked on the formatted text, since that is what gets stored.
    CheckStoredLength(stored, "the filter");
    return stored;
}

int AddFilter(CArgs& args) {
    args.Allow({"protocol", "kind", "pattern", "value", "flags", "log-file", "marker", "cut",
                "position", "schema", "no-reload"});
    args.ExpectEnd();
    // The filter is built and checked before the settings session opens, so bad options fail
    // before any settings are read.
    const std::string stored = BuildFilterText(args);
    CSettingsSession settings(args);
    CFilterList list;
    list.Load();
    // The count stored before the change is kept and passed to SaveList.
    const int previous = settings.StoredCount(list);
    std::vector<std::string> items = list.ItemTexts();
    // The default position is the end; --position accepts 0 up to the current count, where the
    // count itself also appends.
    size_t position = items.size();
    if (auto text = args.Value("position")) {
        position = static_cast<size_t>(
            ParseNumber(*text, 0, static_cast<int64_t>(items.size()), "--position"));
    }
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), stored);
    // The list is emptied and refilled from the texts in their new order.
    list.Clear();
    for (const auto& item : items) {
        list.AddItemText(item);
    }
    settings.SaveList(list, previous);
    std::cout << "added filter " << position << '\n';
    settings.AfterChange(args);
    return 0;
}

// edit INDEX with the options of add: the filter at INDEX is replaced.
int EditFilter(CArgs& args) {
    args.Allow({"protocol", "kind", "pattern", "value", "flags", "log-file", "marker", "cut",
                "schema", "no-reload"});
    const std::string at = args.Next("filter index (see 'mavoctl filter list')");
    args.ExpectEnd();
    const std::string stored = BuildFilterText(args);
    CSettingsSession settings(args);
    CFilterList list;
    list.Load();
    const int previous = settings.StoredCount(list);
    std::vector<std::string> items = list.ItemTexts();
    // Checked before the range is built, since with no filters the range 0 to -1 would accept
    // nothing.
    if (items.empty()) {
        throw CUsageError("there are no filters");
    }
    const auto index = static_cast<size_t>(
        ParseNumber(at, 0, static_cast<int64_t>(items.size()) - 1, "the filter index"));
    // The new text replaces the old one in place, so every other item keeps its index.
    items[index] = stored;
    list.Clear();
    for (const auto& text : items) {
        list.AddItemText(text);
    }
    settings.SaveList(list, previous);
    std::cout << "changed filter " << index << '\n';
    settings.AfterChange(args);
    return 0;
}

// enable INDEX, disable INDEX: the flag "disabled" of one filter.
int EnableFilter(CArgs& args, bool enable) {
    args.Allow({"schema", "no-reload"});
    const std::string at = args.Next("filter index (see 'mavoctl filter list')");
    args.ExpectEnd();
    CSettingsSession settings(args);
    CFilterList list;
    list.Load();
    const int previous = settings.StoredCount(list);
    if (list.Filters().empty()) {
        throw CUsageError("there are no filters");
    }
    const auto index = static_cast<size_t>(
        ParseNumber(at, 0, static_cast<int64_t>(list.Filters().size()) - 1, "the filter index"));
    // Only header filters carry flags; any other filter at that index cannot be enabled or
    // disabled.
    auto* filter = dynamic_cast<CHeaderFilter*>(list.Filters()[index].get());
    if (filter == nullptr) {
        throw CUsageError("filter " + at + " cannot be changed");
    }
    if (enable) {
        // Enabling an enabled filter, or disabling a disabled one, leaves the flag as it was and
        // still saves.
        filter->m_nFlags &= ~FF_DISABLED;
    } else {
        filter->m_nFlags |= FF_DISABLED;
    }
    std::vector<std::string> items;
    // Every filter, changed or not, is formatted afresh, and the list is refilled from these
    // texts.
    for (const auto& each : list.Filters()) {
        items.push_back(FormatFilter(*each));
    }
    list.Clear();
    for (const auto& text : items) {
        list.AddItemText(text);
    }
    settings.SaveList(list, previous);
    std::cout << (enable ? "enabled filter " : "disabled filter ") << index << '\n';
    settings.AfterChange(args);
    return 0;
}

// remove INDEX, move FROM TO.
int ChangeOrder(CArgs& args, bool move) {
    args.Allow({"schema", "no-reload"});
    const std::string from = args.Next("filter index (see 'mavoctl filter list')");
    const std::string to = move ? args.Next("new index") : "";
    args.ExpectEnd();
    CSettingsSession settings(args);
    CFilterList list;
    list.Load();
    const int previous = settings.StoredCount(list);
    std::vector<std::string> items = list.ItemTexts();
    if (items.empty()) {
        throw CUsageError("there are no filters");
    }
    // Both indexes are checked against the count before the removal.
    const auto last = static_cast<int64_t>(items.size()) - 1;
    const auto index = static_cast<size_t>(ParseNumber(from, 0, last, "the filter index"));
    std::string item = items[index];
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
    if (move) {
        // target is checked against the old last index but inserted after the erase, so the last
        // index appends: with three filters, "move 0 2" puts filter 0 at the end.
        const auto target = static_cast<size_t>(ParseNumber(to, 0, last, "the new index"));
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(target), item);
    }
    list.Clear();
    for (const auto& text : items) {
        list.AddItemText(text);
    }
    settings.SaveList(list, previous);
    // The message repeats the indexes as typed.
    std::cout << (move ? "moved filter " + from + " to " + to : "removed filter " + from) << '\n';
    settings.AfterChange(args);
    return 0;
}

}  // namespace

int RunFilterTest(CArgs& args);

int RunFilterCommand(CArgs& args) {
    // The action word comes first; each action then checks its own options and words.
    std::string action =
        args.Next("filter action (list, add, edit, enable, disable, remove, move, test)");
    if (action == "list") {
        return ListFilters(args);
    }
    if (action == "add") {
        return AddFilter(args);
    }
    if (action == "edit") {
        return EditFilter(args);
    }
    if (action == "enable" || action == "disable") {
        return EnableFilter(args, action == "enable");
    }
    if (action == "remove" || action == "move") {
        return ChangeOrder(args, action == "move");
    }
    if (action == "test") {
        return RunFilterTest(args);
    }
    throw CUsageError("unknown filter action '" + action +
                      "' (list, add, edit, enable, disable, remove, move, test)");
}
