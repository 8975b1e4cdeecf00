/*
 * Tests SettingsFileProblem, which gives nothing for a usable settings path and otherwise a
 * sentence that begins with the path. Each case builds one kind of filesystem entry at the same
 * path and calls the function under a two-second bound, with ReleaseFifoReaders as the cleanup so
 * that a blocking open cannot stall the test.
 */
#include "platform/path_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/bounded_call.h"
#include "platform/temp_folder.h"

namespace {

TEST(SettingsFileProblem, NamesWhatIsNoReadableRegularFile) {
    TempFolder folder;
    const std::string path = folder.File("profile.ini");
    struct Case {
        const char* what;
        std::function<void()> make;
        // The end of the sentence, or nothing for a usable path.
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {"regular file", [&] { WriteAll(path, "[A]\n"); }, std::nullopt},
        {"nothing there yet", [] {}, std::nullopt},
        {"FIFO", [&] { mkfifo(path.c_str(), 0600); }, " is a FIFO, not a regular file"},
        {"folder", [&] { std::filesystem::create_directory(path); },
         " is a folder, not a regular file"},
        {"link to a device", [&] { std::filesystem::create_symlink("/dev/null", path); },
         " is a device, not a regular file"},
    };
    for (const Case& c : cases) {
        // remove_all clears whatever kind of entry the previous case made.
        std::filesystem::remove_all(path);
        c.make();
        std::optional<std::string> got;
        EXPECT_TRUE(EndsWithin(
            std::chrono::milliseconds(2000),
            [&] { got = mavo::platform::SettingsFileProblem(path); },
            [&] { ReleaseFifoReaders(path); }))
            << c.what;
        if (c.problem) {
            EXPECT_EQ(got, path + *c.problem) << c.what;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.what;
        }
    }
    // An empty path gives no problem; a path below a regular file reports the system's error text
    // after "cannot be read: ".
    EXPECT_EQ(mavo::platform::SettingsFileProblem(""), std::nullopt);
    WriteAll(folder.File("file"), "");
    const std::string below = folder.File("file") + "/profile.ini";
    EXPECT_EQ(mavo::platform::SettingsFileProblem(below),
              below + " cannot be read: Not a directory");
}

TEST(SettingsFileProblem, AFileThisProcessCannotReadIsNamed) {
    // Root bypasses file permissions, so the unreadable case cannot be built.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    TempFolder folder;
    const std::string path = folder.File("profile.ini");
    WriteAll(path, "[A]\n");
    chmod(path.c_str(), 0);
    EXPECT_EQ(mavo::platform::SettingsFileProblem(path),
              path + " cannot be read: Permission denied");
}

}  // namespace
