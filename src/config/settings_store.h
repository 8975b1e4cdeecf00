// The one way to persistent settings. The registry file says where the profile
// is and which layout version the store has; the profile holds everything else,
// in the section "Common" or in the current schema's section.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/schema_list.h"
#include "platform/ini_file.h"

inline constexpr int32_t kStoreVersion = 1;

class CSettingsStore {
  public:
    CSettingsStore();
    // Writes "StoreVersion" = "1" to the registry.
    virtual ~CSettingsStore();
    CSettingsStore(const CSettingsStore&) = delete;
    CSettingsStore& operator=(const CSettingsStore&) = delete;

    // The stored text of `name`, or `def` when absent.
    virtual std::string Load(std::string_view name, std::string_view def, bool common) = 0;
    // True when the value was stored.
    virtual bool Save(std::string_view name, std::string_view value, bool common) = 0;
    // Several keys of one section from one look at the file; absent keys give none.
    virtual std::vector<std::optional<std::string>> LoadMany(const std::vector<std::string>& names,
                                                             bool common) = 0;
    // Several keys of one section in one rewrite, in order (each moves to the
    // end of the section, as Save does).
    virtual bool SaveMany(const std::vector<std::pair<std::string, std::string>>& values,
                          bool common) = 0;

    // Keeps other writers of the settings out until the result is destroyed,
    // so a read followed by a write of the same keys loses no one's change.
    virtual std::unique_ptr<mavo::platform::ProfileUpdateLock> HoldForUpdate() = 0;

    // "Common" when `common`, else the current schema's section.
    std::string GetSectionName(bool common) const;

    CSchemaList m_schemas;
};

// The store over a profile file named by the registry value "ProfilePath".
class CProfileStore : public CSettingsStore {
  public:
    CProfileStore();
    ~CProfileStore() override;

    std::string Load(std::string_view name, std::string_view def, bool common) override;
    bool Save(std::string_view name, std::string_view value, bool common) override;
    std::vector<std::optional<std::string>> LoadMany(const std::vector<std::string>& names,
                                                     bool common) override;
    bool SaveMany(const std::vector<std::pair<std::string, std::string>>& values,
                  bool common) override;
    std::unique_ptr<mavo::platform::ProfileUpdateLock> HoldForUpdate() override;

    const std::string& ProfilePath() const { return m_strProfilePath; }

  private:
    std::string m_strProfilePath;
};

// The store, made on first call (kind 1, or -1 taken as 1). Null when the
// registry's "StoreVersion" does not read 1, when SettingsFilesProblem names
// a problem, or for an unknown kind.
CSettingsStore* GetSettingsStore(int kind = 1);
// Why the settings cannot be read now, as a sentence for the user: the
// registry file, or the profile it names, exists but is not a regular file
// this process can read (a FIFO there would hold every read). None when both
// can be used; a missing file reads as empty.
std::optional<std::string> SettingsFilesProblem();
void DestroySettingsStore();

// Typed access through the store (made if needed). Without a store, loads give
// the default and saves return false.
std::string LoadString(std::string_view name, std::string_view def, bool common);
bool SaveString(std::string_view name, std::string_view value, bool common);
bool SaveInt(std::string_view name, int32_t value, bool common);
int64_t LoadInt64(std::string_view name, int64_t current, bool common);
bool SaveInt64(std::string_view name, int64_t value, bool common);
// The current value is the default, so an absent key leaves it unchanged.
int32_t LoadInt(std::string_view name, int32_t current, bool common);
bool LoadBool(std::string_view name, bool current, bool common);
bool SaveBool(std::string_view name, bool value, bool common);
