/*
 * Tests where the registry file lives and how LoadValue and SaveValue map onto it. RegistryPath is
 * derived from MAVO_REGISTRY, XDG_CONFIG_HOME and HOME, which the tests set directly. Values are
 * stored through the ini file functions, so FindProfileValue reads them back to show the section
 * each one lands in.
 */
#include "platform/registry.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "platform/temp_folder.h"

namespace {

// nullopt unsets the variable; an empty string sets it to empty, which the cases treat as a
// separate input.
void SetOrUnset(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

TEST(RegistryTest, PathComesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> registry, xdg, home;
        std::string expected;
    };
    // Precedence: a non-empty MAVO_REGISTRY is used as it is; otherwise an absolute
    // XDG_CONFIG_HOME gets /mavo/registry.ini; otherwise HOME gets /.config/mavo/registry.ini;
    // with none of them set, the path is empty.
    const std::vector<Case> cases = {
        {"/r/reg.ini", "/x", "/h", "/r/reg.ini"},
        {"", "/x", "/h", "/x/mavo/registry.ini"},
        {std::nullopt, "/x", "/h", "/x/mavo/registry.ini"},
        {std::nullopt, "relative", "/h", "/h/.config/mavo/registry.ini"},
        {std::nullopt, std::nullopt, "/h", "/h/.config/mavo/registry.ini"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SetOrUnset("MAVO_REGISTRY", c.registry);
        SetOrUnset("XDG_CONFIG_HOME", c.xdg);
        SetOrUnset("HOME", c.home);
        EXPECT_EQ(mavo::platform::RegistryPath(), c.expected);
    }
    // With the empty path left by the last case, loads return the default and saves fail.
    EXPECT_EQ(mavo::platform::LoadValue("", "StoreVersion", "0"), "0");
    EXPECT_FALSE(mavo::platform::SaveValue("", "StoreVersion", "1"));
}

TEST(RegistryTest, ValuesLiveInTheirKeySectionOfAPrivateFile) {
    TempFolder folder;
    unsetenv("MAVO_REGISTRY");
    setenv("HOME", folder.Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder.Path() / "cfg").c_str(), 1);
    // XDG_CONFIG_HOME takes precedence over HOME here, and the first save must create cfg/mavo
    // itself.
    const std::string path = folder.File("cfg/mavo/registry.ini");

    EXPECT_EQ(mavo::platform::LoadValue("", "ProfilePath", "none"), "none");
    ASSERT_TRUE(mavo::platform::SaveValue("", "ProfilePath", "/p/profile.ini"));
    ASSERT_TRUE(mavo::platform::SaveValue("Sub", "ProfilePath", "sub"));
    EXPECT_EQ(mavo::platform::LoadValue("", "ProfilePath", ""), "/p/profile.ini");
    EXPECT_EQ(mavo::platform::LoadValue("Sub", "ProfilePath", ""), "sub");
    // The empty key name maps to the base section; Sub is appended to it after a backslash.
    EXPECT_EQ(mavo::platform::FindProfileValue(path, "SOFTWARE\\Quillon\\Mavo", "ProfilePath"),
              "/p/profile.ini");
    EXPECT_EQ(mavo::platform::FindProfileValue(path, "SOFTWARE\\Quillon\\Mavo\\Sub", "ProfilePath"),
              "sub");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Owner-only permissions, as for other new profiles.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RegistryTest, ValueThatDoesNotFitTheBufferReadsAsDefault) {
    TempFolder folder;
    setenv("MAVO_REGISTRY", folder.File("registry.ini").c_str(), 1);
    // Unlike ReadProfileString, which cuts long values, LoadValue gives the default when a value
    // exceeds 1023 characters: 1023 reads back whole, 1024 reads as "d".
    ASSERT_TRUE(mavo::platform::SaveValue("", "Fits", std::string(1023, 'f')));
    ASSERT_TRUE(mavo::platform::SaveValue("", "TooLong", std::string(1024, 't')));
    EXPECT_EQ(mavo::platform::LoadValue("", "Fits", "d"), std::string(1023, 'f'));
    EXPECT_EQ(mavo::platform::LoadValue("", "TooLong", "d"), "d");
}

}  // namespace
