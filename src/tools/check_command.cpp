// mavoctl check [--repair]: every line of the registry and the profile that
// does not read back as written, and the repair of a profile an editor saved
// as UTF-8.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "config/editor_encoding.h"
#include "config/settings_check.h"
#include "platform/atomic_file.h"
#include "platform/ini_file.h"
#include "tools/commands.h"
#include "tools/settings_session.h"

namespace {

// A copy of `bytes` next to `path` under a name not yet taken: PATH.bak,
// then PATH.bak.2 and on.
std::string Backup(const std::string& path, const std::string& bytes) {
    // Tries PATH.bak first, then PATH.bak.2 up to PATH.bak.99; a name that already exists is
    // passed over, while any other open failure stops the search with an error.
    for (int n = 1; n < 100; ++n) {
        std::string name = path + ".bak" + (n == 1 ? "" : "." + std::to_string(n));
        // O_EXCL makes creation fail with EEXIST instead of overwriting an earlier backup, so each
        // call leaves a new file; 0600 gives the owner read and write only.
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            throw CCommandError("cannot write the backup " + name + ": " + std::strerror(errno));
        }
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // A short write counts as a failure, and close still runs so the descriptor is released
        // before any throw.
        bool ok = written == static_cast<ssize_t>(bytes.size());
        ok = ::close(fd) == 0 && ok;
        if (!ok)
            throw CCommandError("cannot write the backup " + name);
        return name;
    }
    throw CCommandError("too many backups of " + path + " already");
}

void Repair(const std::string& profile) {
    // The lock is held across read, backup and replace, so the bytes backed up are the bytes that
    // get converted.
    mavo::platform::ProfileUpdateLock lock(profile);
    std::string text;
    if (mavo::platform::ReadWholeFile(profile, text) != mavo::platform::ReadStatus::kOk)
        throw CCommandError("cannot read " + profile);
    std::optional<std::string> original = UndoEditorUtf8(text);
    if (!original) {
        throw CCommandError("cannot repair " + profile +
                            ": it holds characters that neither Latin-1 nor Windows-1252 has");
    }
    // The backup holds the profile as found, before conversion, so a failed replace below can name
    // it while the profile itself stays unchanged.
    std::string backup = Backup(profile, text);
    if (!mavo::platform::ReplaceFile(profile, *original))
        throw CCommandError("cannot write " + profile + " (it is unchanged; " + backup + ")");
    std::cout << "repaired " << profile << " (as it was: " << backup << ")\n";
}

}  // namespace

int RunCheckCommand(CArgs& args) {
    // ExpectEnd rejects extra words before any settings are read.
    args.Allow({"repair", "no-reload"});
    args.ExpectEnd();
    CSettingsCheck check = CheckSettings();
    bool repaired = false;
    if (args.Flag("repair")) {
        if (!check.editorUtf8) {
            std::cout << "nothing to repair: no editor saved the profile as UTF-8\n";
        } else {
            Repair(check.profilePath);
            // The check runs again so the printed findings and the exit status describe the
            // repaired profile, not the one before it.
            check = CheckSettings();
            repaired = true;
        }
    }
    for (const CSettingsFinding& finding : check.findings)
        std::cout << FormatFinding(finding) << '\n';
    if (check.findings.empty()) {
        std::cout << check.registryPath << " and " << check.profilePath
                  << " read back as written\n";
    }
    // A running server is asked to reload only when the profile was rewritten.
    if (repaired)
        ReloadRunningServer(args);
    // Exit 0 when every line reads back as written, 1 otherwise.
    return check.findings.empty() ? 0 : 1;
}
