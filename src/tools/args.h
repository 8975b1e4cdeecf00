// Command-line words of one mavoctl run: positional words in order and
// "--name value" / "--name=value" / "--flag" options. Every option a command
// takes must be declared, so a misspelt option is an error instead of being
// silently ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Bad input from the user: one line for stderr, exit status 2.
class CUsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A command that could not be carried out: one line for stderr, exit status 1
// (or the status given).
class CCommandError : public std::runtime_error {
  public:
    explicit CCommandError(const std::string& what, int status = 1)
        : std::runtime_error(what), m_nStatus(status) {}
    int Status() const { return m_nStatus; }

  private:
    int m_nStatus;
};

class CArgs {
  public:
    // Options that take a value; every other "--word" is a flag.
    CArgs(std::vector<std::string> words, std::set<std::string, std::less<>> valueOptions);

    // Next positional word, or a usage error naming what was expected.
    std::string Next(std::string_view what);
    std::optional<std::string> NextIf();
    bool HasMore() const { return m_nNext < m_positional.size(); }
    // Fails when positional words are left over.
    void ExpectEnd() const;

    bool Flag(std::string_view name) const;
    std::optional<std::string> Value(std::string_view name) const;
    std::string Required(std::string_view name) const;
    // Fails on options the current command does not know.
    void Allow(std::initializer_list<std::string_view> names) const;

  private:
    std::vector<std::string> m_positional;
    size_t m_nNext = 0;
    std::map<std::string, std::string, std::less<>> m_values;
    std::set<std::string, std::less<>> m_flags;
};

// Whole-text decimal numbers within a range; `what` names the value in the error.
int32_t ParseNumber(std::string_view text, int64_t min, int64_t max, std::string_view what);
// Port numbers 1..65535.
int32_t ParsePort(std::string_view text, std::string_view what);
