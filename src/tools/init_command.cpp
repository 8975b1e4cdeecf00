// mavoctl init: the registry file and a new profile, private to their owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "platform/atomic_file.h"
#include "platform/registry.h"
#include "tools/commands.h"

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The profile is made empty with mode 0600; an existing one is kept as it is
// (it holds the user's filters and servers).
bool CreateProfile(const std::string& path) {
    // Parent folders are made first, because open with O_CREAT creates only the file itself and
    // fails when a folder on the way is missing.
    if (!mavo::platform::MakeParentFolders(path)) {
        return false;
    }
    // O_EXCL makes the open fail if the file appeared after the caller's stat, so an existing
    // profile is never truncated; the caller then reports it could not create it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    return ::close(fd) == 0;
}

}  // namespace

int RunInitCommand(CArgs& args) {
    args.Allow({"profile", "force"});
    args.ExpectEnd();
    const std::string registry = mavo::platform::RegistryPath();
    if (registry.empty()) {
        throw CCommandError("no place for the settings: set HOME or MAVO_REGISTRY");
    }
    // Without --profile the profile sits beside the registry file: a registry at dir/reg gives
    // dir/mavo.ini.
    std::string profile =
        args.Value("profile").value_or(std::filesystem::path(registry).parent_path() / "mavo.ini");
    if (profile.empty()) {
        throw CUsageError("--profile needs a file name");
    }
    // The registry keeps an absolute, normalized path, so the value does not depend on the
    // directory mavoctl ran in: "a/../p.ini" run from /w becomes /w/p.ini.
    profile = std::filesystem::absolute(profile).lexically_normal().string();
    if (Exists(registry) && !args.Flag("force")) {
        throw CCommandError(registry + " exists already; add --force to replace it");
    }
    struct stat st {};
    // Unlike Exists, this uses stat, which follows symbolic links, so a link to a regular file is
    // accepted and kept.
    const bool keepProfile = ::stat(profile.c_str(), &st) == 0;
    if (keepProfile && !S_ISREG(st.st_mode)) {
        throw CUsageError(profile + " is not a regular file");
    }
    if (!keepProfile && !CreateProfile(profile)) {
        throw CCommandError("cannot create the profile " + profile);
    }
    // The chmod comes after both values are written, so it applies to the file SaveValue left
    // behind; a failure in any of the three steps gives the same error.
    if (!mavo::platform::SaveValue("", "ProfilePath", profile) ||
        !mavo::platform::SaveValue("", "StoreVersion", "1") ||
        ::chmod(registry.c_str(), 0600) != 0) {
        throw CCommandError("cannot write " + registry);
    }
    std::cout << "registry  " << registry << '\n'
              << "profile   " << profile << (keepProfile ? " (kept as it was)" : " (new)") << '\n';
    return 0;
}
