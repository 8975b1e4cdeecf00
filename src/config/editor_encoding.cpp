/*
 * Recognises text that an editor rewrote as UTF-8 after reading single bytes as Latin-1 or
 * Windows-1252. It turns such text back into single bytes and also converts Latin-1 bytes to
 * UTF-8. NextCodePoint is the strict decoder shared by the checks. Recognition needs one of the
 * separator's re-encoded forms and wholly valid UTF-8.
 */
#include "config/editor_encoding.h"

#include <array>
#include <cstdint>

namespace {

// Windows-1252 bytes 0x80..0x9f; 0 where the code page has no character (an
// editor then keeps the Latin-1 reading, U+0081 and the like).
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The next character of valid UTF-8 (shortest form, no surrogates), or none.
std::optional<uint32_t> NextCodePoint(std::string_view text, size_t& at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    uint8_t lead = byte(at);
    // Example: lead 0xC3 gives length 2, and with continuation 0xA9, cp = (0xC3 & 0x1F) << 6 |
    // 0x29 = 0xE9. Leads 0x80..0xBF and 0xF8..0xFF give length 0 and fail.
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    // `at` must be below text.size() on entry, and it moves only on success.
    if (length == 0 || at + length > text.size())
        return std::nullopt;
    uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values above U+10FFFF, and
    // surrogates.
    if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    at += length;
    return cp;
}

bool ValidUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        if (!NextCodePoint(text, at))
            return false;
    }
    return true;
}

}  // namespace

bool SavedAsUtf8ByEditor(std::string_view text) {
    // Validity alone is not enough, since plain ASCII is valid UTF-8 too.
    const bool separator = text.find(kSeparatorAsLatin1Utf8) != std::string_view::npos ||
                           text.find(kSeparatorAsCp1252Utf8) != std::string_view::npos;
    return separator && ValidUtf8(text);
}

std::optional<std::string> UndoEditorUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        std::optional<uint32_t> cp = NextCodePoint(text, at);
        if (!cp)
            return std::nullopt;
        // Code points below 0x100 are Latin-1 readings and map back to the same byte value.
        if (*cp < 0x100) {
            out += static_cast<char>(*cp);
            continue;
        }
        size_t i = 0;
        // Only code points of 0x100 and above reach this search, so the 0 slots never match. A
        // match at index i gives the byte 0x80 + i.
        while (i < kCp1252High.size() && kCp1252High[i] != *cp)
            ++i;
        // Any other character means the text was not made this way, so the whole result is
        // refused.
        if (i == kCp1252High.size())
            return std::nullopt;
        out += static_cast<char>(0x80 + i);
    }
    return out;
}

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<uint8_t>(c);
        // Bytes of 0x80 and above become two bytes, for example 0xE9 gives 0xC3 0xA9, which is why
        // twice the size is reserved.
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}
