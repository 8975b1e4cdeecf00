/*
 * Keeps one settings store per process in g_store, which GetSettingsStore makes only after
 * SettingsFilesProblem finds nothing and the registry's StoreVersion reads kStoreVersion.
 * CProfileStore fixes the profile path when it is built and sends every load and save to the
 * platform profile functions, in the section GetSectionName picks, so the schema section in use
 * depends on m_schemas. The typed Load and Save functions go through GetSettingsStore and convert
 * through text, and fall back to the given default when there is no store. DestroySettingsStore
 * frees the store, and the store's destructor writes StoreVersion to the registry.
 */
#include "config/settings_store.h"

#include <memory>

#include "platform/ini_file.h"
#include "platform/path_check.h"
#include "platform/registry.h"
#include "util/text.h"

namespace {

// Null until a call succeeds; a failed call leaves it null, so the next call tries again.
std::unique_ptr<CSettingsStore> g_store;

// No older layout exists to convert from, so every other version fails.
bool ConvertStore(int32_t /*fromVersion*/) {
    return false;
}

}  // namespace

CSettingsStore::CSettingsStore() = default;

CSettingsStore::~CSettingsStore() {
    // Runs for every store destroyed, including through DestroySettingsStore, so each one leaves
    // the current version in the registry.
    mavo::platform::SaveValue("", "StoreVersion", IntToText(kStoreVersion));
}

std::string CSettingsStore::GetSectionName(bool common) const {
    return common ? std::string("Common") : m_schemas.CurrentSectionName();
}

CProfileStore::CProfileStore()
    : m_strProfilePath(mavo::platform::LoadValue("", "ProfilePath", "")) {}

CProfileStore::~CProfileStore() = default;

std::string CProfileStore::Load(std::string_view name, std::string_view def, bool common) {
    return mavo::platform::ReadProfileString(m_strProfilePath, GetSectionName(common), name, def);
}

bool CProfileStore::Save(std::string_view name, std::string_view value, bool common) {
    // One rewrite both drops the old key and appends the new one at the end of
    // the section.
    return mavo::platform::WriteProfileString(m_strProfilePath, GetSectionName(common), name,
                                              value);
}

std::vector<std::optional<std::string>> CProfileStore::LoadMany(
    const std::vector<std::string>& names, bool common) {
    return mavo::platform::ReadProfileValues(m_strProfilePath, GetSectionName(common), names);
}

bool CProfileStore::SaveMany(const std::vector<std::pair<std::string, std::string>>& values,
                             bool common) {
    return mavo::platform::WriteProfileStrings(m_strProfilePath, GetSectionName(common), values);
}

std::unique_ptr<mavo::platform::ProfileUpdateLock> CProfileStore::HoldForUpdate() {
    return std::make_unique<mavo::platform::ProfileUpdateLock>(m_strProfilePath);
}

CSettingsStore* GetSettingsStore(int kind) {
    // Kind -1 is treated as 1; any other kind gives null without touching the files.
    if (kind == -1)
        kind = 1;
    if (kind != 1)
        return nullptr;
    if (g_store)
        return g_store.get();
    // The file checks come before any read, so an unusable registry or profile is not read here.
    if (SettingsFilesProblem())
        return nullptr;
    const int32_t version = TextToInt(mavo::platform::LoadValue("", "StoreVersion", "0"));
    // ConvertStore always fails, so any version other than kStoreVersion, including 0 when the key
    // is absent, gives null.
    if (version != kStoreVersion && !ConvertStore(0))
        return nullptr;
    g_store = std::make_unique<CProfileStore>();
    // Recorded first: the schema list reads its keys through the store.
    g_store->m_schemas.Load();
    return g_store.get();
}

std::optional<std::string> SettingsFilesProblem() {
    if (std::optional<std::string> problem =
            mavo::platform::SettingsFileProblem(mavo::platform::RegistryPath()))
        return "The registry file cannot be used: " + *problem;
    const std::string profile = mavo::platform::LoadValue("", "ProfilePath", "");
    if (std::optional<std::string> problem = mavo::platform::SettingsFileProblem(profile))
        return "The profile cannot be used: " + *problem;
    return std::nullopt;
}

void DestroySettingsStore() {
    g_store.reset();
}

std::string LoadString(std::string_view name, std::string_view def, bool common) {
    CSettingsStore* store = GetSettingsStore();
    return store != nullptr ? store->Load(name, def, common) : std::string(def);
}

bool SaveString(std::string_view name, std::string_view value, bool common) {
    CSettingsStore* store = GetSettingsStore();
    return store != nullptr && store->Save(name, value, common);
}

bool SaveInt(std::string_view name, int32_t value, bool common) {
    return SaveString(name, IntToText(value), common);
}

int64_t LoadInt64(std::string_view name, int64_t current, bool common) {
    return TextToInt64(LoadString(name, Int64ToText(current), common));
}

bool SaveInt64(std::string_view name, int64_t value, bool common) {
    return SaveString(name, Int64ToText(value), common);
}

int32_t LoadInt(std::string_view name, int32_t current, bool common) {
    return TextToInt(LoadString(name, IntToText(current), common));
}

bool LoadBool(std::string_view name, bool current, bool common) {
    // The default is written as "1" or "0", the same text SaveBool writes.
    return TextToBool(LoadString(name, current ? "1" : "0", common));
}

bool SaveBool(std::string_view name, bool value, bool common) {
    return SaveString(name, value ? "1" : "0", common);
}
