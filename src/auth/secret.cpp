/*
 * Overwrites every byte a string has allocated before it is emptied or reused.
 */
#include "auth/secret.h"

#include <openssl/crypto.h>

namespace mavo::auth {

void Wipe(std::string& text) {
    // The bytes past size() may still hold an older, longer value.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

CSecret& CSecret::operator=(CSecret&& other) noexcept {
    if (this != &other) {
        // The old value is wiped before it is replaced, and the source afterwards.
        Wipe(m_text);
        m_text = std::move(other.m_text);
        Wipe(other.m_text);
    }
    return *this;
}

void CSecret::Assign(std::string_view text) {
    Wipe(m_text);
    m_text.assign(text);
}

bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace mavo::auth
