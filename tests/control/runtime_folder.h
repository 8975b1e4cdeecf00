// A private runtime folder for control endpoints, removed with the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

class RuntimeFolder {
  public:
    RuntimeFolder() {
        // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates that
        // folder.
        std::string pattern = (std::filesystem::temp_directory_path() / "mavo-rt-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
        // The variable is overwritten whether or not the folder was made.
        setenv("MAVO_RUNTIME_DIR", m_path.c_str(), 1);
    }
    ~RuntimeFolder() {
        unsetenv("MAVO_RUNTIME_DIR");
        // If mkdtemp failed, m_path is empty and nothing is removed.
        if (!m_path.empty())
            std::filesystem::remove_all(m_path);
    }
    // Copying is disabled so that exactly one object removes the folder and unsets the variable.
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;

    std::string File(const std::string& name) const { return (m_path / name).string(); }
    const std::filesystem::path& Path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};
