// A private registry and profile in a temporary folder for each test, so no
// test touches the real user's files; singletons are torn down before the
// folder goes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/auto_select.h"
#include "config/options.h"
#include "config/settings_store.h"
#include "net/server_list.h"
#include "platform/ini_file.h"
#include "platform/registry.h"

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "mavo-cfg-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        setenv("MAVO_REGISTRY", (m_dir / "registry.ini").c_str(), 1);
        setenv("HOME", m_dir.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        m_profile = (m_dir / "profile.ini").string();
    }

    void TearDown() override {
        DestroyServerList();
        DestroyAutoSelectList();
        DestroyOptions();
        DestroySettingsStore();
        std::filesystem::remove_all(m_dir);
    }

    // Registry that lets a store be made over the test's profile.
    void UseProfile() {
        ASSERT_TRUE(mavo::platform::SaveValue("", "StoreVersion", "1"));
        ASSERT_TRUE(mavo::platform::SaveValue("", "ProfilePath", m_profile));
    }

    void WriteProfile(const std::string& text) const {
        std::ofstream(m_profile, std::ios::binary | std::ios::trunc) << text;
    }

    std::string ReadFile(const std::filesystem::path& path) const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    std::string ReadProfile() const { return ReadFile(m_profile); }

    std::optional<std::string> Stored(std::string_view section, std::string_view key) const {
        return mavo::platform::FindProfileValue(m_profile, section, key);
    }

    std::filesystem::path m_dir;
    std::string m_profile;
};
