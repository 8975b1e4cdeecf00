/*
 * Tells, before a settings file is used, whether its path names something other than a readable
 * regular file. It checks the path with stat, then opens it and checks the opened object with
 * fstat.
 */
#include "platform/path_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mavo::platform {
namespace {

std::string ErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::string KindOf(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "something else";
}

}  // namespace

std::optional<std::string> SettingsFileProblem(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    struct stat st {};
    // A missing file is no problem. Any other stat failure, such as search permission denied on a
    // folder, is reported with the system's message.
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return path + " cannot be read: " + ErrorText(errno);
    }
    if (!S_ISREG(st.st_mode))
        return path + " is " + KindOf(st.st_mode) + ", not a regular file";
    // Without waiting: the path may name a FIFO by now.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return path + " cannot be read: " + ErrorText(errno);
    // The opened object is checked again because the path can be replaced between stat and open,
    // and fstat looks at what the descriptor actually refers to.
    struct stat opened {};
    const bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    close(fd);
    if (!regular)
        return path + " is not a regular file";
    return std::nullopt;
}

}  // namespace mavo::platform
