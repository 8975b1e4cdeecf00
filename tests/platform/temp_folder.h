// A temporary folder removed with the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempFolder {
  public:
    // mkdtemp replaces the X's in place and creates the folder. If it fails, m_path stays empty,
    // File then yields the bare name relative to the current directory, and the destructor removes
    // nothing.
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mavo-ini-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    // Removes the folder and everything written into it.
    ~TempFolder() {
        if (!m_path.empty())
            std::filesystem::remove_all(m_path);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string File(const std::string& name) const { return (m_path / name).string(); }
    const std::filesystem::path& Path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the file's content in binary mode, creating the file if needed.
inline void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
