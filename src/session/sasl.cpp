/*
 * Encodes and decodes base64 with OpenSSL's block functions, parses a decoded PLAIN message, and
 * builds the client responses for the PLAIN, XOAUTH2 and OAUTHBEARER mechanisms. Each response
 * builder assembles the raw text holding the password or token, encodes it, then passes the raw
 * copy to Wipe, which overwrites it before its memory is released.
 */
#include "session/sasl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace sasl {

std::string EncodeBase64(std::string_view data) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes. For example, 5 bytes give 4*((5+2)/3)+1 = 9; the resize below then drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    // The block decoder only takes whole groups of four, so a trailing line end from the wire is
    // trimmed first.
    if (text.size() % 4 != 0)
        return std::nullopt;
    if (text.empty())
        return std::string();
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // The block decoder counts the padding as zero bytes.
    size_t size = static_cast<size_t>(n);
    // For example, one input byte encodes as two characters and "==", and decodes as 3 bytes; the
    // two '=' bring it back to 1.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i)
        --size;
    out.resize(size);
    return out;
}

std::optional<Credentials> ParsePlain(std::string_view decoded) {
    const size_t first = decoded.find('\0');
    if (first == std::string_view::npos)
        return std::nullopt;
    // Anything before the first NUL is the authorization identity, which is dropped. The password
    // is everything after the second NUL, so it may itself contain NULs.
    const size_t second = decoded.find('\0', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    Credentials credentials{std::string(decoded.substr(first + 1, second - first - 1)),
                            std::string(decoded.substr(second + 1))};
    if (credentials.user.empty())
        return std::nullopt;
    return credentials;
}

std::string PlainResponse(std::string_view user, std::string_view password) {
    std::string raw;
    raw.push_back('\0');
    raw.append(user);
    raw.push_back('\0');
    raw.append(password);
    std::string out = EncodeBase64(raw);
    Wipe(raw);
    return out;
}

std::string XOAuth2Response(std::string_view user, std::string_view token) {
    std::string raw =
        "user=" + std::string(user) + "\x01" + "auth=Bearer " + std::string(token) + "\x01\x01";
    std::string out = EncodeBase64(raw);
    Wipe(raw);
    return out;
}

std::string OAuthBearerResponse(std::string_view user, std::string_view token) {
    // In the GS2 header "," and "=" of the name are written =2C and =3D.
    std::string name;
    for (char c : user) {
        if (c == ',')
            name += "=2C";
        else if (c == '=')
            name += "=3D";
        else
            name.push_back(c);
    }
    // GS2 header, then key=value pairs, each ended by 0x01, with one more 0x01 closing the
    // message.
    std::string raw = "n,a=" + name + ",\x01" + "auth=Bearer " + std::string(token) + "\x01\x01";
    std::string out = EncodeBase64(raw);
    Wipe(raw);
    return out;
}

void Wipe(std::string& secret) {
    // OPENSSL_cleanse, unlike a plain memset, is not removed by the optimizer.
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace sasl
