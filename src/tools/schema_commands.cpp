// mavoctl schema list|add|use|remove: the schema names in the section
// "Schemas" and which one is current ("DefaultSchema").
#include <iostream>

#include "platform/ini_document.h"
#include "platform/ini_file.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "tools/settings_session.h"
#include "util/text.h"

namespace {

// A schema name is a section name of the profile; section names compare
// without regard to case, so names that differ only in case would share one.
void CheckNewName(const CSchemaList& schemas, const std::string& name) {
    // Empty names and names the profile cannot hold as a section name are refused first.
    if (name.empty() || !mavo::platform::IniDocument::IsValidSectionName(name)) {
        throw CUsageError("'" + Printable(name) + "' cannot be a schema name");
    }
    CheckFieldText(name, "the schema name");
    // The comparison lowers ASCII letters only; "common" and "SCHEMAS" are refused as well.
    for (std::string_view taken : {"Common", "Schemas"}) {
        if (ToLowerAscii(name) == ToLowerAscii(taken)) {
            throw CUsageError("'" + name + "' is the name of a section the settings use");
        }
    }
    // The message uses the stored spelling, e.g. adding "Work" when "work" exists reports 'work'.
    for (const auto& existing : schemas.Names()) {
        if (ToLowerAscii(existing) == ToLowerAscii(name)) {
            throw CUsageError("there is already a schema named '" + existing + "'");
        }
    }
}

// Returns the position IndexOf finds; a negative result means there is no such schema.
int FindSchema(const CSchemaList& schemas, const std::string& name) {
    int index = schemas.IndexOf(name);
    if (index < 0) {
        throw CUsageError("no schema named '" + name + "' (see 'mavoctl schema list')");
    }
    return index;
}

// previousCount is the count before the change. Example: 3 schemas and one removed, Save writes 2
// items, then item key 2 is deleted.
void Save(CSettingsSession& settings, CSchemaList& schemas, size_t previousCount) {
    if (!schemas.Save()) {
        throw CCommandError("cannot write " + settings.ProfilePath());
    }
    // The list never gets empty here, so Save wrote the count; only the item
    // keys beyond it are left to delete (the server reads none of them).
    for (size_t i = schemas.GetCount(); i < previousCount; ++i) {
        mavo::platform::DeleteProfileKey(settings.ProfilePath(), "Schemas",
                                         schemas.ItemKey(static_cast<int>(i)));
    }
}

}  // namespace

int RunSchemaCommand(CArgs& args) {
    std::string action = args.Next("schema action (list, add, use, remove)");
    if (action == "list") {
        args.Allow({"json", "names"});
        args.ExpectEnd();
        CSettingsSession settings(args);
        const CSchemaList& schemas = settings.Store().m_schemas;
        if (args.Flag("names")) {
            for (const std::string& name : schemas.Names())
                std::cout << name << '\n';
            return 0;
        }
        std::vector<std::string> items;
        CTable table({"#", "NAME", "CURRENT"});
        for (size_t i = 0; i < schemas.Names().size(); ++i) {
            // The current schema is the one whose index equals m_nCurrent.
            const bool current = static_cast<int>(i) == schemas.m_nCurrent;
            items.push_back(CJsonObject()
                                .Add("index", static_cast<int64_t>(i))
                                .Add("name", schemas.Names()[i])
                                .AddBool("current", current)
                                .Text());
            table.AddRow({std::to_string(i), schemas.Names()[i], current ? "yes" : ""});
        }
        if (args.Flag("json")) {
            std::cout << JsonArray(items) << '\n';
        } else {
            table.Print(std::cout);
        }
        return 0;
    }
    if (action != "add" && action != "use" && action != "remove") {
        throw CUsageError("unknown schema action '" + action + "' (list, add, use, remove)");
    }
    args.Allow({"no-reload"});
    const std::string name = args.Next("schema name");
    args.ExpectEnd();
    CSettingsSession settings(args);
    CSchemaList& schemas = settings.Store().m_schemas;
    // Taken before any change, so Save knows which old item keys to delete.
    const size_t previous = schemas.GetCount();
    if (action == "add") {
        CheckNewName(schemas, name);
        schemas.Add(name);
        Save(settings, schemas, previous);
        std::cout << "added schema " << name << " (use it with 'mavoctl schema use " << name
                  << "')\n";
        return 0;
    }
    const int index = FindSchema(schemas, name);
    if (action == "use") {
        schemas.m_nCurrent = index;
        Save(settings, schemas, previous);
        std::cout << "current schema: " << name << '\n';
    } else {
        // Refusing to remove the last schema keeps the list from going empty, which Save relies
        // on.
        if (schemas.GetCount() == 1) {
            throw CUsageError("'" + name + "' is the only schema; add another one first");
        }
        // The current schema stays current; removing it makes the first one current.
        int current = schemas.m_nCurrent;
        // Example: current 3 and index 1 removed gives 2; index 3 removed gives 0, the first;
        // index 4 removed leaves 3.
        current = current == index ? 0 : current > index ? current - 1 : current;
        schemas.RemoveAt(index);
        schemas.m_nCurrent = current;
        Save(settings, schemas, previous);
        std::cout << "removed schema " << name << "; its values stay in the profile section ["
                  << name << "]\n";
    }
    // Runs only after the save succeeded, for add, use and remove alike.
    settings.AfterChange(args);
    return 0;
}
