/*
 * Wraps OpenSSL for protecting the tokens: bounded scrypt key derivation, AES-256-GCM with
 * associated data, random bytes, SHA-256 and strict base64. DeriveKey makes the 32-byte key; Seal
 * stores a fresh 12-byte nonce and the ciphertext with its tag in a Sealed, and Open gives the
 * plaintext back only if the key, the data and the associated text all match.
 */
#include "auth/sealed_box.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace mavo::auth {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// scrypt needs 128 * r * N bytes; this bounds what a file may ask for.
constexpr uint64_t kMaxKdfMemory = 256ull * 1024 * 1024;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* Bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* Bytes(std::string& text) {
    return reinterpret_cast<unsigned char*>(text.data());
}

}  // namespace

bool KdfParamsAcceptable(const KdfParams& params) {
    // With the defaults 128 · 8 · 32768 bytes = 32 MiB is accepted; n = 2^20 with r = 8 would need
    // 1 GiB and is refused, while r = 2 at that n reaches exactly the 256 MiB limit.
    const bool powerOfTwo = params.n >= 2 && (params.n & (params.n - 1)) == 0;
    return powerOfTwo && params.n <= (1u << 20) && params.r >= 1 && params.r <= 32 &&
           params.p >= 1 && params.p <= 4 && 128ull * params.r * params.n <= kMaxKdfMemory &&
           params.salt.size() >= 8 && params.salt.size() <= 64;
}

bool DeriveKey(std::string_view password, const KdfParams& params, CSecret& key) {
    key.Clear();
    if (!KdfParamsAcceptable(params))
        return false;
    std::string& out = key.Buffer();
    out.resize(kKeySize);
    // The limit passed to OpenSSL follows the parameters, with 1 MiB of room above scrypt's main
    // table for its other buffers.
    const uint64_t maxMemory = 128ull * params.r * params.n + 1024 * 1024;
    if (EVP_PBE_scrypt(password.data(), password.size(), Bytes(params.salt), params.salt.size(),
                       params.n, params.r, params.p, maxMemory, Bytes(out), out.size()) != 1) {
        key.Clear();
        return false;
    }
    return true;
}

bool Seal(const CSecret& key, std::string_view plain, std::string_view associated, Sealed& out) {
    if (key.Size() != kKeySize)
        return false;
    // A fresh random nonce for each seal, since GCM must never reuse a nonce under one key.
    out.nonce = RandomBytes(kNonceSize);
    if (out.nonce.empty())
        return false;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // GCM's ciphertext is as long as the plaintext; the 16-byte tag is written right behind it.
    out.data.assign(plain.size() + kTagSize, '\0');
    // The first update has no output and feeds the associated data only into the tag; Final adds
    // no bytes for GCM.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key.View()),
                           Bytes(out.nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, Bytes(associated),
                          static_cast<int>(associated.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), Bytes(out.data), &length, Bytes(plain),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), Bytes(out.data) + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            Bytes(out.data) + plain.size()) != 1) {
        // Any failure empties the output so no half-written nonce or data is kept.
        out = Sealed();
        return false;
    }
    return true;
}

bool Open(const CSecret& key, const Sealed& sealed, std::string_view associated, CSecret& plain) {
    plain.Clear();
    if (key.Size() != kKeySize || sealed.nonce.size() != kNonceSize ||
        sealed.data.size() < kTagSize) {
        return false;
    }
    const size_t textSize = sealed.data.size() - kTagSize;
    // The tag is split off first; it must be set on the context before DecryptFinal, which is
    // where GCM checks it.
    std::string tag = sealed.data.substr(textSize);
    std::string& out = plain.Buffer();
    out.assign(textSize, '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    const bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key.View()),
                           Bytes(sealed.nonce)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, Bytes(associated),
                          static_cast<int>(associated.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), Bytes(out), &length, Bytes(sealed.data),
                          static_cast<int>(textSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + length, &length) == 1;
    // Decrypted bytes are dropped when the tag does not match, so the caller never sees
    // unauthenticated plaintext.
    if (!ok)
        plain.Clear();
    return ok;
}

std::string RandomBytes(size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(Bytes(bytes), static_cast<int>(count)) != 1)
        return std::string();
    return bytes;
}

std::string Base64Encode(std::string_view bytes) {
    // Four characters per started group of three bytes, plus one for the NUL EVP_EncodeBlock
    // writes, e.g. 5 bytes give 9 and an 8-character result.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(Bytes(text), Bytes(bytes), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

bool Base64Decode(std::string_view text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0)
        return false;
    std::string out(text.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(Bytes(out), Bytes(text), static_cast<int>(text.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t size = static_cast<size_t>(n);
    // Each trailing '=' removes one zero byte counted above, e.g. a last group ending in two '='
    // decodes to 3 bytes, of which 1 is kept.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        if (size == 0)
            return false;
        --size;
    }
    out.resize(size);
    // Only the canonical form reads back, so a changed byte is never ignored.
    if (Base64Encode(out) != text)
        return false;
    bytes = std::move(out);
    return true;
}

std::string Base64UrlEncode(std::string_view bytes) {
    std::string text = Base64Encode(bytes);
    // 32 bytes give 44 characters ending in one '=', and 43 once it is dropped.
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

std::string Sha256(std::string_view bytes) {
    std::string digest(32, '\0');
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), Bytes(digest), &size, EVP_sha256(), nullptr) != 1)
        return std::string();
    return digest;
}

}  // namespace mavo::auth
