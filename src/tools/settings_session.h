// The settings as one mavoctl run sees them: the same store, lists and options
// code the server uses, opened only after checking that the registry and the
// profile are there (a write would otherwise create a stray profile).
#pragma once

#include <string>
#include <string_view>

#include "config/profile_list.h"
#include "config/settings_store.h"
#include "tools/args.h"

class CSettingsSession {
  public:
    // Opens the store; `--schema NAME` makes that schema current for this run
    // only. Throws CCommandError when there is nothing to open.
    explicit CSettingsSession(const CArgs& args);
    ~CSettingsSession();
    CSettingsSession(const CSettingsSession&) = delete;
    CSettingsSession& operator=(const CSettingsSession&) = delete;

    CSettingsStore& Store() { return *m_pStore; }
    const std::string& ProfilePath() const { return m_strProfilePath; }
    // Section of the values stored without the common flag.
    std::string SchemaSection() const { return m_pStore->GetSectionName(false); }

    // The count a list has in the profile now (read before changing it).
    int StoredCount(const CProfileList& list) const;
    // Saves a list that may have shrunk below `previousCount`. An empty list
    // saves nothing by itself and a shorter one leaves its old items behind,
    // so the count is written explicitly and the unused item keys deleted:
    // the server reads only items below the count, and no stale item can
    // come back when the list grows again.
    void SaveList(const CProfileList& list, int previousCount);

    // Asks a running server to reload, unless --no-reload; says which on stdout.
    void AfterChange(const CArgs& args) const;

  private:
    CSettingsStore* m_pStore = nullptr;
    std::string m_strProfilePath;
};

// Asks a running server to reload, unless --no-reload; says which on stdout,
// and fails when the server then cannot open a port.
void ReloadRunningServer(const CArgs& args);

class CControlClient;
// A process that keeps a control client for its whole run (`mavoctl ui`)
// has its reloads sent through it (null: a client of their own each).
void ShareControlClient(CControlClient* client);

// Checks a text for a stored field: no separator byte, no line break or NUL.
// `what` names the field in the error.
void CheckFieldText(std::string_view text, std::string_view what);
// Values longer than this are cut when read back, so they are refused.
void CheckStoredLength(std::string_view item, std::string_view what);
