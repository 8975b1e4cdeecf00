// Small helpers shared by the filter tests: a private temporary folder and
// filters made from their stored text written with '|' for the byte 0x87.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "filter/filter.h"
#include "util/text.h"

// Every '|' becomes the first byte of kFieldSeparator, so tests can write stored filters readably.
// The text is taken by value, so the caller's string is left as it was. A filter can therefore
// never hold a literal '|'.
inline std::string Stored(std::string text) {
    std::replace(text.begin(), text.end(), '|', kFieldSeparator[0]);
    return text;
}

// Parses the stored form and hands back the filter typed as T (CHeaderFilter unless given). A
// failed parse or a filter of another kind adds a non-fatal test failure that shows the text, and
// returns null, so callers must check before use.
template <typename T = CHeaderFilter>
std::unique_ptr<T> MakeFilter(const std::string& text) {
    std::unique_ptr<CFilter> filter = ParseFilter(Stored(text));
    EXPECT_NE(filter, nullptr) << text;
    auto* typed = dynamic_cast<T*>(filter.get());
    EXPECT_NE(typed, nullptr) << text;
    if (typed == nullptr)
        return nullptr;
    // Ownership is released only after the cast succeeded. On the null path `filter` still owns
    // the object and deletes it on return. On this path the new unique_ptr<T> takes it over, so it
    // is deleted once either way.
    filter.release();
    return std::unique_ptr<T>(typed);
}

// A fresh, uniquely named folder under the system temp folder, removed with all its contents when
// the object dies. Copying is deleted so that exactly one object removes the folder.
class CTempDir {
  public:
    CTempDir() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "mavo-filter-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in `templ` in place. On failure the test is marked failed,
        // but m_path still takes the unreplaced template.
        if (::mkdtemp(templ.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        m_path = templ;
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    ~CTempDir() {
        // The error_code overload of remove_all is used so that the destructor never throws, even
        // if the folder is already gone.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // File("") gives the folder path itself with a trailing separator, which the tests use as "a
    // path that is a directory".
    std::string File(const std::string& name) const { return (m_path / name).string(); }
    std::string Write(const std::string& name, const std::string& content) const {
        // The temporary stream is flushed and closed at the end of this statement, so the content
        // is on disk before the path is returned. Binary mode keeps CR LF bytes exactly as given.
        std::ofstream(File(name), std::ios::binary) << content;
        return File(name);
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    std::filesystem::path m_path;
};
