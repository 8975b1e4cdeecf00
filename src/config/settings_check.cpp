/*
 * Checks the registry file and the profile for text that the server would read differently from
 * how it is written, and returns each case as a finding with its file and line. CFileCheck::Read
 * first splits the text into merged sections and reports the lines the reader skips, repeated
 * keys, keys outside any section and values that would be cut short. The per-section checkers then
 * sort each key against the fixed name tables and the list kinds. CheckProfileText works out the
 * schema names and the current schema from [Schemas] before it walks the sections, because which
 * sections count as schemas depends on them. CheckSettings runs the open checks, the registry
 * check and the profile check in that order, and stops at the first file it cannot open or read.
 */
#include "config/settings_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include "config/editor_encoding.h"
#include "config/item_check.h"
#include "platform/atomic_file.h"
#include "platform/ini_document.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "util/text.h"

namespace {

using mavo::platform::IniDocument;

// One key as the reader finds it: the first of its name in its section.
struct CKey {
    // Line number counted from 1 within the text; findings use it, and so does the message that
    // points a repeated key back to its first copy.
    int line = 0;
    std::string name;
    std::string value;
};

// A section with all its blocks merged, as the reader sees it.
struct CSection {
    std::string name;
    int line = 0;  // its first header
    // Keys in file order across every block of the section; a repeated name is kept only at its
    // first place.
    std::vector<CKey> keys;

    // Case-insensitive linear search by name; returns the match, which Read keeps unique per
    // section, or null.
    const CKey* Find(std::string_view key) const {
        for (const CKey& k : keys) {
            if (ToLowerAscii(k.name) == ToLowerAscii(key))
                return &k;
        }
        return nullptr;
    }
};

// Collects the findings for one file into a vector the caller owns; every checker adds through
// Add, so each finding carries this file's name.
class CFileCheck {
  public:
    CFileCheck(std::string file, std::vector<CSettingsFinding>& findings)
        : m_strFile(std::move(file)), m_findings(findings) {}

    void Add(int line, std::string text) {
        m_findings.push_back({m_strFile, line, std::move(text)});
    }

    // Splits the text into sections the way the reader does, reporting the
    // lines it passes over.
    std::vector<CSection> Read(std::string_view text) {
        std::vector<CSection> sections;
        // Parsing is left to IniDocument; this loop only numbers its lines from 1 and decides what
        // the reader makes of each one.
        const IniDocument document = IniDocument::Parse(text);
        CSection* current = nullptr;
        int number = 0;
        for (const IniDocument::LineView& line : document.Lines()) {
            ++number;
            if (line.kind == IniDocument::LineKind::kSection) {
                // A repeated header reopens the existing section instead of making a second one,
                // so keys from both blocks are checked together.
                current = FindOrAdd(sections, line.name, number);
                continue;
            }
            if (line.kind == IniDocument::LineKind::kOther) {
                ReportOtherLine(line.text, number, current);
                continue;
            }
            // Key lines above the first header have no section to belong to.
            if (current == nullptr) {
                Add(number, std::string(line.name) + " is outside any section: never read");
            } else if (const CKey* first = current->Find(line.name)) {
                Add(number, std::string(line.name) + " appears again in [" + current->name +
                                "] (first at line " + std::to_string(first->line) +
                                "): this one is never read");
            } else {
                std::string value = line.value;
                // The stored value is cut to the length the reader returns, so the later number
                // and item checks see what the server sees.
                if (value.size() > mavo::platform::kProfileValueMax) {
                    Add(number, std::string(line.name) + " is longer than " +
                                    std::to_string(mavo::platform::kProfileValueMax) +
                                    " bytes: the rest is cut off when read");
                    value.resize(mavo::platform::kProfileValueMax);
                }
                current->keys.push_back({number, std::string(line.name), std::move(value)});
            }
        }
        return sections;
    }

    // A 32-bit number (or a 64-bit counter); true when it reads as written.
    bool CheckNumber(const CKey& key, bool wide = false) {
        // A plainly written number gives no finding; otherwise the finding shows what the
        // conversion makes of the text, and wide selects the 64-bit conversion used for counters.
        if (IsPlainNumber(key.value, wide))
            return true;
        std::string readsAs =
            wide ? Int64ToText(TextToInt64(key.value)) : IntToText(TextToInt(key.value));
        Add(key.line, key.name + "=" + Shown(key.value) + " is not a number: reads as " + readsAs);
        return false;
    }

    void CheckPort(const CKey& key) {
        // The range is checked only for a value that reads as written, so a malformed port gets
        // one finding, not two.
        if (!CheckNumber(key))
            return;
        int32_t port = TextToInt(key.value);
        if (port < 1 || port > 65535)
            Add(key.line, key.name + "=" + key.value + " is not a port (1 to 65535)");
    }

  private:
    // A returned pointer stays valid only until the next push_back; Read keeps just the latest one
    // and takes it again after each call.
    static CSection* FindOrAdd(std::vector<CSection>& sections, std::string_view name, int line) {
        for (CSection& section : sections) {
            if (ToLowerAscii(section.name) == ToLowerAscii(name))
                return &section;
        }
        sections.push_back({std::string(name), line, {}});
        return &sections.back();
    }

    void ReportOtherLine(std::string_view text, int number, const CSection* current) {
        // Blank lines and ; comments are the only other lines that give no finding.
        size_t start = text.find_first_not_of(" \t\r");
        if (start == std::string_view::npos || text[start] == ';')
            return;
        // A line starting with '[' is taken as an unclosed header; the finding says where the keys
        // below it end up, which is the section still current, or none.
        if (text[start] == '[') {
            Add(number, "the section header " + Shown(text.substr(start)) +
                            " has no closing ']': it is ignored, so the keys below it " +
                            (current ? "count as part of [" + current->name + "]"
                                     : std::string("belong to no section and are never read")));
            return;
        }
        Add(number, "'" + Shown(text) + "' is neither a section header, a key=value line " +
                        "nor a ; comment: ignored");
    }

    std::string m_strFile;
    // A reference, so the caller's vector must outlive this checker; findings appear there as soon
    // as they are added.
    std::vector<CSettingsFinding>& m_findings;
};

// Names compare with ASCII letter case ignored, which matches how Read merges sections and keys.
bool SameName(std::string_view a, std::string_view b) {
    return ToLowerAscii(a) == ToLowerAscii(b);
}

bool IsOneOf(std::string_view name, std::span<const std::string_view> names) {
    for (std::string_view known : names) {
        if (SameName(name, known))
            return true;
    }
    return false;
}

// The numbered item keys of a list: "Server3" -> 3; none for another name or
// a number the reader would not form ("Server03").
std::optional<int> ItemNumber(std::string_view key, std::string_view prefix) {
    // Example with the prefix Server: "server12" matches the prefix in any case and gives 12;
    // "Server" alone is too short, "ServersCount" fails on its letters and "Server03" fails on its
    // leading zero.
    if (key.size() <= prefix.size() || !SameName(key.substr(0, prefix.size()), prefix))
        return std::nullopt;
    std::string_view digits = key.substr(prefix.size());
    // Nine digits at most, so the result always fits in a 32-bit int.
    if (digits.find_first_not_of("0123456789") != std::string_view::npos ||
        (digits.size() > 1 && digits.front() == '0') || digits.size() > 9)
        return std::nullopt;
    return TextToInt(digits);
}

// One kind of numbered list in a schema section: the key holding its count, the prefix of its item
// keys, and a checker that returns the problems of one item's value.
struct CListKind {
    std::string_view countKey;
    std::string_view itemPrefix;
    std::string_view itemWhat;  // what a missing item reads as
    std::function<std::vector<std::string>(std::string_view)> check;
};

// Built once on first use; the same lists are checked in every schema section, and they also tell
// IsSchemaKey which names are list keys.
const std::vector<CListKind>& SchemaLists() {
    static const std::vector<CListKind> lists = {
        {"ServersCount", "Server", "an empty server entry (smtp, local port 0)", CheckServerItem},
        {"FiltersCount", "Filter", "no filter", CheckFilterItem},
        {"SMTPAutoSelectCount", "SMTPAutoSelect", "an entry for network 0.0.0.0",
         CheckAutoSelectItem},
    };
    return lists;
}

// Keys of [Common] that read as 32-bit numbers.
constexpr std::string_view kCommonNumbers[] = {
    "UseService", "Enabled",  "AutoStart", "LocalConnOnly", "AllowOtherUsers",
    "AutoSelect", "StopMode", "StartMode", "ListOptions",   "AlwaysOnTop"};
// Keys of [Common] that read as 64-bit counters.
constexpr std::string_view kCounters[] = {"MessagesIn", "MessagesOut",      "BytesIn",
                                          "BytesOut",   "CutData",          "FilteredData",
                                          "ConnectionsCount", "UnfilteredMessages"};
// Schema-section keys read as 32-bit numbers; the ports are kept apart so CheckSchema can also
// check their range.
constexpr std::string_view kSchemaNumbers[] = {"DefaultServer0", "DefaultServer1", "ConnectTimeout",
                                               "MessageTimeout", "POPCycleChange"};
constexpr std::string_view kSchemaPorts[] = {"DefaultPort0", "DefaultPort1"};

// True for any name a schema section reads, including every count key and every well-formed item
// key; CheckCommon uses it to say where a misplaced key belongs.
bool IsSchemaKey(std::string_view name) {
    if (IsOneOf(name, kSchemaNumbers) || IsOneOf(name, kSchemaPorts))
        return true;
    for (const CListKind& list : SchemaLists()) {
        if (SameName(name, list.countKey) || ItemNumber(name, list.itemPrefix))
            return true;
    }
    return false;
}

// A list: its count, and each item below it; items at or above the count are
// never read.
void CheckList(CFileCheck& check, const CSection& section, std::string_view countKey,
               std::string_view prefix, std::string_view missingItem,
               const std::function<std::vector<std::string>(std::string_view)>& checkItem) {
    // With no count key, n stays 0, so every item present is reported as never read and nothing is
    // reported missing.
    const CKey* count = section.Find(countKey);
    int32_t n = 0;
    if (count) {
        // A count that is not plain is still used, as the value it reads as.
        check.CheckNumber(*count);
        n = TextToInt(count->value);
    }
    // Ordered by item number, so the findings for one list are added from the lowest number up,
    // before the final sort by line.
    std::map<int, const CKey*> items;
    for (const CKey& key : section.keys) {
        if (std::optional<int> number = ItemNumber(key.name, prefix))
            items.emplace(*number, &key);
    }
    for (const auto& [number, key] : items) {
        // Example: ServersCount=2 with Server0, Server1 and Server3 present: Server3 is reported
        // as never read, and Server0 and Server1 go on to the item check.
        if (number >= n) {
            check.Add(key->line, key->name + " is never read: " +
                                     (count ? std::string(countKey) + " is " + IntToText(n)
                                            : "there is no " + std::string(countKey)));
            continue;
        }
        // A null checker skips the content check and keeps only the count checks.
        if (checkItem) {
            for (const std::string& problem : checkItem(key->value))
                check.Add(key->line, key->name + ": " + problem);
        }
    }
    // Missing items have no line of their own, so they are reported on the count's line; with
    // ServersCount=3 and no Server1, Server1 is named there. At most 10000 indices are examined,
    // however large the count.
    for (int32_t i = 0; count && i < n && i < 10000; ++i) {
        if (!items.count(i)) {
            check.Add(count->line, std::string(prefix) + std::to_string(i) +
                                       " is missing: it reads as " + std::string(missingItem));
        }
    }
}

// Each [Common] key is a known number, a counter, a schema key in the wrong place, or unknown; the
// schema named in a finding is the one the server currently reads.
void CheckCommon(CFileCheck& check, const CSection& section, std::string_view schema) {
    for (const CKey& key : section.keys) {
        if (IsOneOf(key.name, kCommonNumbers)) {
            check.CheckNumber(key);
        } else if (IsOneOf(key.name, kCounters)) {
            check.CheckNumber(key, true);
        } else if (IsSchemaKey(key.name)) {
            check.Add(key.line, key.name + " belongs in the schema's section [" +
                                    std::string(schema) + "]: never read here");
        } else {
            check.Add(key.line, key.name + " is no setting of [Common]: never read");
        }
    }
}

// Known ports and numbers get their value checks; count and item keys pass the last branch
// silently because CheckList handles them below.
void CheckSchema(CFileCheck& check, const CSection& section) {
    for (const CKey& key : section.keys) {
        if (IsOneOf(key.name, kSchemaPorts)) {
            check.CheckPort(key);
        } else if (IsOneOf(key.name, kSchemaNumbers)) {
            check.CheckNumber(key);
        } else if (IsOneOf(key.name, kCommonNumbers) || IsOneOf(key.name, kCounters)) {
            check.Add(key.line, key.name + " belongs in [Common]: never read here");
        } else if (!IsSchemaKey(key.name)) {
            check.Add(key.line, key.name + " is no setting of a schema's section: never read");
        }
    }
    for (const CListKind& list : SchemaLists())
        CheckList(check, section, list.countKey, list.itemPrefix, list.itemWhat, list.check);
}

// The schema names as the server finds them: "default" without any.
std::vector<std::string> SchemaNames(const CSection* schemas) {
    // An absent, zero or negative SchemasCount gives the single name "default"; otherwise entries
    // Schema0 up to SchemasCount-1, at most 10000, with an empty name for each absent entry.
    std::vector<std::string> names;
    const CKey* count = schemas ? schemas->Find("SchemasCount") : nullptr;
    // The count is used as it reads, with no check here; CheckSchemasSection reports one that is
    // malformed.
    int32_t n = count ? TextToInt(count->value) : 0;
    for (int32_t i = 0; i < n && i < 10000; ++i) {
        const CKey* name = schemas->Find("Schema" + std::to_string(i));
        names.push_back(name ? name->value : std::string());
    }
    if (names.empty())
        names.emplace_back("default");
    return names;
}

// schemaCount comes from SchemaNames and is at least 1, so with no SchemasCount only
// DefaultSchema=0 is accepted.
void CheckSchemasSection(CFileCheck& check, const CSection& section, size_t schemaCount) {
    for (const CKey& key : section.keys) {
        if (SameName(key.name, "DefaultSchema")) {
            if (check.CheckNumber(key)) {
                int32_t index = TextToInt(key.value);
                if (index < 0 || static_cast<size_t>(index) >= schemaCount)
                    check.Add(key.line, "DefaultSchema=" + key.value +
                                            " names no schema: the first one is used");
            }
        } else if (!SameName(key.name, "SchemasCount") && !ItemNumber(key.name, "Schema")) {
            check.Add(key.line, key.name + " is no setting of [Schemas]: never read");
        }
    }
    CheckList(check, section, "SchemasCount", "Schema", "a schema with no name",
              [](std::string_view name) {
                  // An empty name still counts as a schema, as in SchemaNames, but it is reported
                  // on its item.
                  return name.empty() ? std::vector<std::string>{"is an empty schema name"}
                                      : std::vector<std::string>{};
              });
}

// What concerns the whole file goes last.
void InFileOrder(std::vector<CSettingsFinding>& findings) {
    std::stable_sort(findings.begin(), findings.end(), [](const auto& a, const auto& b) {
        return (a.line == 0 ? INT32_MAX : a.line) < (b.line == 0 ? INT32_MAX : b.line);
    });
}

// Must run before any other call that can change errno after the failing one.
std::string ErrnoText() {
    return std::strerror(errno);
}

}  // namespace

std::vector<CSettingsFinding> CheckProfileText(std::string_view text, const std::string& file) {
    std::vector<CSettingsFinding> findings;
    CFileCheck check(file, findings);
    std::vector<CSection> sections = check.Read(text);
    const CSection* schemasSection = nullptr;
    // Read merges repeated headers, so at most one [Schemas] exists and this loop finds it.
    for (const CSection& section : sections) {
        if (SameName(section.name, "Schemas"))
            schemasSection = &section;
    }
    // The names must be known before any section is judged, because a section is checked as a
    // schema only when its name is in this list.
    const std::vector<std::string> schemas = SchemaNames(schemasSection);
    std::string names;
    for (const std::string& name : schemas)
        names += (names.empty() ? "" : ", ") + name;
    // The section the server reads schema settings from.
    size_t current = 0;
    // A DefaultSchema that is negative or past the last schema selects schema 0, the fallback
    // CheckSchemasSection reports; schemas is never empty, so the index is always valid.
    if (const CKey* index = schemasSection ? schemasSection->Find("DefaultSchema") : nullptr) {
        int32_t n = TextToInt(index->value);
        current = n >= 0 && static_cast<size_t>(n) < schemas.size() ? static_cast<size_t>(n) : 0;
    }
    for (const CSection& section : sections) {
        // Common is tested first, so a schema named Common has its section checked as [Common].
        if (SameName(section.name, "Common")) {
            CheckCommon(check, section, schemas[current]);
        } else if (&section == schemasSection) {
            CheckSchemasSection(check, section, schemas.size());
        } else {
            bool schema = false;
            for (const std::string& name : schemas)
                schema = schema || SameName(name, section.name);
            if (schema) {
                CheckSchema(check, section);
            } else {
                // The finding sits on the section's first header line and lists every schema name
                // for reference.
                check.Add(section.line, "[" + Shown(section.name) + "] is no schema (schemas: " +
                                            names + "): its keys are never read");
            }
        }
    }
    InFileOrder(findings);
    if (SavedAsUtf8ByEditor(text)) {
        check.Add(0,
                  "an editor saved this file as UTF-8, which turns the field separator "
                  "(the byte 0x87) and every other byte above 0x7f into two or three "
                  "bytes; 'mavoctl check --repair' restores the bytes");
    }
    return findings;
}

std::vector<CSettingsFinding> CheckRegistryText(std::string_view text, const std::string& file) {
    std::vector<CSettingsFinding> findings;
    CFileCheck check(file, findings);
    std::vector<CSection> sections = check.Read(text);
    // Only one section of the registry is read; every other one gets a finding on its header line.
    const std::string base(mavo::platform::kRegistryBaseKey);
    const CSection* root = nullptr;
    for (const CSection& section : sections) {
        if (SameName(section.name, base)) {
            root = &section;
        } else {
            check.Add(section.line, "[" + Shown(section.name) +
                                        "] is never read (the settings "
                                        "are in [" +
                                        base + "])");
        }
    }
    // Without the base section no key can be checked, so the check ends with this finding.
    if (!root) {
        check.Add(0, "has no section [" + base + "]: run 'mavoctl init --force'");
        return findings;
    }
    for (const CKey& key : root->keys) {
        if (!SameName(key.name, "ProfilePath") && !SameName(key.name, "StoreVersion"))
            check.Add(key.line,
                      key.name + " is never read (only ProfilePath and StoreVersion are)");
    }
    const CKey* version = root->Find("StoreVersion");
    if (!version) {
        check.Add(root->line,
                  "there is no StoreVersion: the server starts only with "
                  "StoreVersion=1");
    } else if (TextToInt(version->value) != 1) {
        check.Add(version->line, "StoreVersion=" + Shown(version->value) + " reads as " +
                                     IntToText(TextToInt(version->value)) +
                                     ": the server starts only with 1");
    } else {
        check.CheckNumber(*version);
    }
    const CKey* profile = root->Find("ProfilePath");
    // An empty ProfilePath is reported like an absent one, on the key's own line when the key
    // exists.
    if (!profile || profile->value.empty()) {
        check.Add(profile ? profile->line : root->line,
                  "names no ProfilePath: the server runs on defaults and mavoctl changes "
                  "nothing; run 'mavoctl init --force'");
    }
    InFileOrder(findings);
    return findings;
}

// Each failure gets its own message, checked in turn: no path, a missing file, a failed stat, not
// a regular file, a failed open, then the version.
std::string SettingsOpenProblem() {
    const std::string registry = mavo::platform::RegistryPath();
    if (registry.empty())
        return "no place for the settings: set HOME or MAVO_REGISTRY";
    struct stat st {};
    if (stat(registry.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return "no settings at " + registry + ": run 'mavoctl init'";
        return "cannot read the settings at " + registry + ": " + ErrnoText();
    }
    // stat and the S_ISREG test come before open, so a path that is not a regular file is refused
    // without being opened.
    if (!S_ISREG(st.st_mode))
        return "the settings at " + registry + " are not a file";
    // Opened only to learn whether it can be read; the descriptor is closed at once.
    int fd = open(registry.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot read the settings at " + registry + ": " + ErrnoText();
    close(fd);
    std::optional<std::string> version = mavo::platform::FindProfileValue(
        registry, mavo::platform::RegistryKeyPath(""), "StoreVersion");
    // Whether the key exists is checked in the file itself, apart from the value it reads as.
    if (!version)
        return "the settings at " + registry + " have no StoreVersion: run 'mavoctl init --force'";
    if (TextToInt(mavo::platform::LoadValue("", "StoreVersion", "0")) != 1) {
        return "the settings at " + registry + " have StoreVersion '" + Shown(*version) +
               "', not 1: run 'mavoctl init --force'";
    }
    return {};
}

std::string ProfileReadProblem(const std::string& path) {
    // No path means nothing to check; a missing file is not a problem either, because the first
    // write creates it.
    if (path.empty())
        return {};
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string()
                               : "cannot read the profile " + path + ": " + ErrnoText();
    if (!S_ISREG(st.st_mode))
        return "the profile " + path + " is not a regular file";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot read the profile " + path + ": " + ErrnoText();
    close(fd);
    return {};
}

// Each stage returns at its first failure, so nothing from a later stage appears when an earlier
// file cannot be opened or read.
CSettingsCheck CheckSettings() {
    CSettingsCheck result;
    result.registryPath = mavo::platform::RegistryPath();
    if (std::string problem = SettingsOpenProblem(); !problem.empty()) {
        // Open problems carry no file name, so FormatFinding prints only the sentence, which
        // already names the path.
        result.findings.push_back({"", 0, problem});
        return result;
    }
    std::string text;
    if (mavo::platform::ReadWholeFile(result.registryPath, text) !=
        mavo::platform::ReadStatus::kOk) {
        result.findings.push_back({result.registryPath, 0, "cannot be read: " + ErrnoText()});
        return result;
    }
    // Registry findings fill the still-empty vector; profile findings are appended after them.
    result.findings = CheckRegistryText(text, result.registryPath);
    // The profile path comes from the platform loader, not from the registry text just checked.
    result.profilePath = mavo::platform::LoadValue("", "ProfilePath", "");
    if (result.profilePath.empty())
        return result;
    if (std::string problem = ProfileReadProblem(result.profilePath); !problem.empty()) {
        result.findings.push_back({"", 0, problem});
        return result;
    }
    // ProfileReadProblem lets a missing profile through, so it is reported here through kMissing;
    // text is reused and now holds the profile.
    switch (mavo::platform::ReadWholeFile(result.profilePath, text)) {
        case mavo::platform::ReadStatus::kOk:
            break;
        case mavo::platform::ReadStatus::kMissing:
            result.findings.push_back(
                {result.profilePath, 0, "is missing: the server runs on default settings"});
            return result;
        case mavo::platform::ReadStatus::kError:
            result.findings.push_back({result.profilePath, 0, "cannot be read: " + ErrnoText()});
            return result;
    }
    std::vector<CSettingsFinding> profile = CheckProfileText(text, result.profilePath);
    result.findings.insert(result.findings.end(), profile.begin(), profile.end());
    // Worked out again on the profile text, because CheckProfileText only adds a finding for it.
    result.editorUtf8 = SavedAsUtf8ByEditor(text);
    return result;
}

std::string FormatFinding(const CSettingsFinding& finding) {
    if (finding.file.empty())
        return finding.text;
    std::string where = finding.file;
    if (finding.line > 0)
        where += ":" + std::to_string(finding.line);
    return where + ": " + finding.text;
}

std::string SettingsWarning(const CSettingsCheck& check) {
    if (check.findings.empty())
        return {};
    const size_t n = check.findings.size();
    // Only the first finding is quoted; registry findings come before profile findings and each
    // file's are sorted by line, so this is the earliest place in the first file that has any.
    return std::to_string(n) +
           (n == 1 ? " place in the settings does" : " places in the settings do") +
           " not read back as written (" + FormatFinding(check.findings.front()) +
           "); run 'mavoctl check'";
}
