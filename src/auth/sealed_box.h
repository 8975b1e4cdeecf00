// Encryption at rest of the tokens: a key derived from the user's local
// password with scrypt, and AES-256-GCM, whose tag also covers "associated
// data" that is stored in clear (the account the tokens belong to), so a
// sealed value moved to another account does not open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/secret.h"

namespace mavo::auth {

// scrypt's cost: N (a power of two), r and p; the salt is random per seal.
struct KdfParams {
    uint64_t n = 1u << 15;
    uint32_t r = 8;
    uint32_t p = 1;
    std::string salt;  // 16 random bytes
};

// Costs this build accepts from a file; a larger one could take the machine's
// memory or minutes of CPU.
bool KdfParamsAcceptable(const KdfParams& params);

// A 32-byte key; false when OpenSSL failed (or the parameters are not
// acceptable).
bool DeriveKey(std::string_view password, const KdfParams& params, CSecret& key);

struct Sealed {
    std::string nonce;  // 12 bytes
    std::string data;   // ciphertext followed by the 16-byte tag
};

bool Seal(const CSecret& key, std::string_view plain, std::string_view associated, Sealed& out);
// False when the key is wrong or anything was changed (the tag does not
// match); `plain` is then empty.
bool Open(const CSecret& key, const Sealed& sealed, std::string_view associated, CSecret& plain);

// `count` bytes from OpenSSL's generator; empty when it failed.
std::string RandomBytes(size_t count);

// Standard base64 (for the file) and base64url without padding (PKCE, state).
std::string Base64Encode(std::string_view bytes);
// False on anything that is not canonical padded base64.
bool Base64Decode(std::string_view text, std::string& bytes);
std::string Base64UrlEncode(std::string_view bytes);

std::string Sha256(std::string_view bytes);

}  // namespace mavo::auth
