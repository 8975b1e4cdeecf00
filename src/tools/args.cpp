/*
 * Splits a command line into positional words and options, and throws CUsageError on bad input.
 * The constructor decides whether an option is a value option or a flag from the valueOptions set.
 * Next and NextIf share the cursor m_nNext that HasMore and ExpectEnd check, and Allow rejects
 * options the current command does not declare. ParseNumber and ParsePort turn text into
 * range-checked integers.
 */
#include "tools/args.h"

#include <charconv>

CArgs::CArgs(std::vector<std::string> words, std::set<std::string, std::less<>> valueOptions) {
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // An option is a word that starts with "--" and has at least one more character. A bare
        // "--" is consumed and ends option parsing, so later words are positional, except another
        // bare "--", which is skipped again.
        if (optionsEnded || word.size() < 3 || word.compare(0, 2, "--") != 0) {
            if (word == "--") {
                optionsEnded = true;
                continue;
            }
            m_positional.push_back(word);
            continue;
        }
        std::string name = word.substr(2);
        std::optional<std::string> value;
        // The split happens at the first '=': "--a=b=c" gives name "a" and value "b=c", and "--a="
        // gives an empty value.
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // A value option without '=' takes the next word even if it begins with "--", so "--server
        // --json" sets server to "--json". A repeated value option keeps its last value, and a
        // repeated flag counts once.
        if (valueOptions.count(name) != 0) {
            if (!value) {
                if (i + 1 >= words.size()) {
                    throw CUsageError("option --" + name + " needs a value");
                }
                value = words[++i];
            }
            m_values[name] = *value;
        } else {
            if (value) {
                throw CUsageError("option --" + name + " takes no value");
            }
            m_flags.insert(name);
        }
    }
}

std::string CArgs::Next(std::string_view what) {
    if (m_nNext >= m_positional.size()) {
        throw CUsageError("missing " + std::string(what));
    }
    return m_positional[m_nNext++];
}

std::optional<std::string> CArgs::NextIf() {
    if (m_nNext >= m_positional.size()) {
        return std::nullopt;
    }
    return m_positional[m_nNext++];
}

void CArgs::ExpectEnd() const {
    if (m_nNext < m_positional.size()) {
        throw CUsageError("unexpected argument '" + m_positional[m_nNext] + "'");
    }
}

bool CArgs::Flag(std::string_view name) const {
    return m_flags.find(name) != m_flags.end();
}

std::optional<std::string> CArgs::Value(std::string_view name) const {
    auto it = m_values.find(name);
    if (it == m_values.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string CArgs::Required(std::string_view name) const {
    auto value = Value(name);
    if (!value) {
        throw CUsageError("option --" + std::string(name) + " is required");
    }
    return *value;
}

// A misspelt option written without a value lands among the flags, so it is reported as "unknown
// option".
void CArgs::Allow(std::initializer_list<std::string_view> names) const {
    auto known = [&](std::string_view name) {
        for (std::string_view allowed : names) {
            if (allowed == name) {
                return true;
            }
        }
        return false;
    };
    for (const auto& [name, value] : m_values) {
        if (!known(name)) {
            throw CUsageError("option --" + name + " does not apply here");
        }
    }
    for (const auto& name : m_flags) {
        if (!known(name)) {
            throw CUsageError("unknown option --" + name);
        }
    }
}

// The whole text must be digits, with an optional leading '-'. So "", "12x", " 12" and "+12" fail,
// and so does a number too big for int64. The range is inclusive: ParsePort("70000") fails with
// "must be between 1 and 65535, not 70000".
int32_t ParseNumber(std::string_view text, int64_t min, int64_t max, std::string_view what) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        throw CUsageError(std::string(what) + " must be a number, not '" + std::string(text) + "'");
    }
    if (value < min || value > max) {
        throw CUsageError(std::string(what) + " must be between " + std::to_string(min) + " and " +
                          std::to_string(max) + ", not " + std::to_string(value));
    }
    return static_cast<int32_t>(value);
}

int32_t ParsePort(std::string_view text, std::string_view what) {
    return ParseNumber(text, 1, 65535, what);
}
