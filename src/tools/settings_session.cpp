/*
 * Opens the settings store for one mavoctl run after checking, in order, the registry file, its
 * StoreVersion, its ProfilePath and the profile file, and throws at the first that fails. The
 * session owns the store until its destructor runs. Lists that shrink are saved as a count, and
 * their leftover item keys are deleted. ReloadRunningServer sends the reload through the shared
 * client when one is set, and otherwise through a client of its own. It then turns the port
 * failures in the server's record into an error. The two check helpers refuse field text that
 * could not be stored as given.
 */
#include "tools/settings_session.h"

#include <sys/stat.h>

#include <iostream>
#include <optional>

#include "config/settings_check.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "tools/control_client.h"
#include "tools/server_locator.h"
#include "util/text.h"

namespace {

// Not owned here: whoever shares a client must share null again before that client is destroyed.
CControlClient* g_pSharedClient = nullptr;

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    // stat follows symlinks, so a link to a regular file passes, while a directory or a missing
    // path fails.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

CSettingsSession::CSettingsSession(const CArgs& args) {
    const std::string registry = mavo::platform::RegistryPath();
    if (!IsRegularFile(registry)) {
        throw CCommandError("no settings yet (" + registry + " is missing): run 'mavoctl init'");
    }
    // A missing key reads as "0". The message names 1 as the wanted value, so it has to change
    // together with kStoreVersion.
    std::string version = mavo::platform::LoadValue("", "StoreVersion", "0");
    if (TextToInt(version) != kStoreVersion) {
        throw CCommandError("StoreVersion in " + registry + " is '" + version +
                            "', not 1: run 'mavoctl init --force'");
    }
    m_strProfilePath = mavo::platform::LoadValue("", "ProfilePath", "");
    if (m_strProfilePath.empty()) {
        throw CCommandError(registry + " names no ProfilePath: run 'mavoctl init --force'");
    }
    if (!IsRegularFile(m_strProfilePath)) {
        throw CCommandError("the profile " + m_strProfilePath + " is missing");
    }
    // Once per run, so a hand edit that went wrong does not go unnoticed.
    if (std::string warning = SettingsWarning(CheckSettings()); !warning.empty()) {
        std::cerr << "mavoctl: warning: " << warning << '\n';
    }
    m_pStore = GetSettingsStore(1);
    if (m_pStore == nullptr) {
        throw CCommandError("cannot open the settings in " + registry);
    }
    if (auto schema = args.Value("schema")) {
        int index = m_pStore->m_schemas.IndexOf(*schema);
        if (index < 0) {
            // The store is already open, and a throwing constructor never reaches the destructor,
            // so it is destroyed here before throwing.
            DestroySettingsStore();
            throw CUsageError("no schema named '" + *schema + "' (see 'mavoctl schema list')");
        }
        m_pStore->m_schemas.m_nCurrent = index;
    }
}

CSettingsSession::~CSettingsSession() {
    DestroySettingsStore();
}

int CSettingsSession::StoredCount(const CProfileList& list) const {
    // Reads the count stored in the profile, not the list's count in memory, so it has to be
    // called before the list is saved.
    return TextToInt(LoadString(list.CountKey(), "", false));
}

void CSettingsSession::SaveList(const CProfileList& list, int previousCount) {
    const std::string section = SchemaSection();
    // Going from 3 items to 0 writes count "0" here, and the loop below then deletes items 0, 1
    // and 2.
    bool saved = list.GetCount() > 0 ? list.Save() : SaveString(list.CountKey(), "0", false);
    if (!saved) {
        throw CCommandError("cannot write " + m_strProfilePath);
    }
    // Deletes item keys from the new count up to the old one, e.g. shrinking 5 to 3 removes items
    // 3 and 4. Nothing is deleted when the list grew or kept its size.
    for (int i = static_cast<int>(list.GetCount()); i < previousCount; ++i) {
        if (!mavo::platform::DeleteProfileKey(m_strProfilePath, section, list.ItemKey(i))) {
            throw CCommandError("cannot remove " + list.ItemKey(i) + " from " + m_strProfilePath);
        }
    }
}

void CSettingsSession::AfterChange(const CArgs& args) const {
    ReloadRunningServer(args);
}

void ReloadRunningServer(const CArgs& args) {
    if (args.Flag("no-reload")) {
        return;
    }
    std::optional<CControlClient> own;
    // own stays empty while a client is shared, so only a client made here ends with this call.
    CControlClient& client = g_pSharedClient ? *g_pSharedClient : own.emplace();
    if (!client.ServerRunning()) {
        return;
    }
    if (!client.Reload()) {
        throw CCommandError(
            "the settings are saved, but the server did not take the request "
            "to reload them");
    }
    std::cout << "the running server reloaded its settings\n";
    // The reload has finished when its answer comes: the server's record now
    // tells what it could not open.
    if (std::string failures = ListenFailuresOfServer(); !failures.empty())
        throw CCommandError("the server " + failures);
}

void ShareControlClient(CControlClient* client) {
    g_pSharedClient = client;
}

void CheckFieldText(std::string_view text, std::string_view what) {
    for (char c : text) {
        // Only the first byte of kFieldSeparator is compared. The message names that byte by
        // value, so the two change together.
        if (c == kFieldSeparator[0]) {
            throw CUsageError(std::string(what) +
                              " must not contain the byte 0x87 (it separates stored fields)");
        }
        if (c == '\r' || c == '\n' || c == '\0') {
            throw CUsageError(std::string(what) + " must not contain line breaks");
        }
    }
}

void CheckStoredLength(std::string_view item, std::string_view what) {
    // The limit counts bytes, not characters, so a UTF-8 text with few characters can still be
    // refused.
    if (item.size() > mavo::platform::kProfileValueMax) {
        throw CUsageError(std::string(what) + " is too long to store (" +
                          std::to_string(item.size()) + " bytes, at most " +
                          std::to_string(mavo::platform::kProfileValueMax) + ")");
    }
}
