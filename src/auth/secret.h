// Secrets in memory (tokens, passwords, keys): their bytes are overwritten
// before the memory goes back, so a core file or a later allocation does not
// hold them.
#pragma once

#include <string>
#include <string_view>

namespace mavo::auth {

// Overwrites every byte the string owns (its whole capacity) and empties it.
void Wipe(std::string& text);

// A byte string that wipes itself; it can be moved but not copied by accident.
class CSecret {
  public:
    CSecret() = default;
    explicit CSecret(std::string_view text) : m_text(text) {}
    ~CSecret() { Wipe(m_text); }
    CSecret(CSecret&& other) noexcept : m_text(std::move(other.m_text)) { Wipe(other.m_text); }
    CSecret& operator=(CSecret&& other) noexcept;
    CSecret(const CSecret&) = delete;
    CSecret& operator=(const CSecret&) = delete;

    CSecret Copy() const { return CSecret(m_text); }
    void Assign(std::string_view text);
    void Clear() { Wipe(m_text); }

    std::string_view View() const { return m_text; }
    const char* Data() const { return m_text.data(); }
    size_t Size() const { return m_text.size(); }
    bool Empty() const { return m_text.empty(); }
    // For filling in place (key derivation, decryption); the bytes stay owned.
    std::string& Buffer() { return m_text; }

  private:
    std::string m_text;
};

// Constant-time comparison of two secrets of any length.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace mavo::auth
