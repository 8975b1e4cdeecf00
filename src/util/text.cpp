#include "util/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MAVO_HAVE_AVX2_PATH 1
#endif

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

CFieldReader::CFieldReader(std::string_view text, std::string_view separator)
    : m_strText(text), m_strSeparator(separator) {}

bool CFieldReader::NextField(std::string& field) {
    field.clear();
    if (m_nPos >= m_strText.size())
        return false;
    size_t found =
        m_strSeparator.empty() ? std::string::npos : m_strText.find(m_strSeparator, m_nPos);
    if (found == std::string::npos) {
        field.assign(m_strText, m_nPos, std::string::npos);
        m_nPos = m_strText.size();
    } else {
        field.assign(m_strText, m_nPos, found - m_nPos);
        m_nPos = found + m_strSeparator.size();
    }
    return true;
}

std::string CFieldReader::NextField() {
    std::string field;
    NextField(field);
    return field;
}

std::string CFieldReader::Rest() const {
    return std::string(RestView());
}

bool SplitFirst(std::string& remainder, std::string_view separator, std::string& field) {
    field.clear();
    if (remainder.empty())
        return false;
    size_t found = separator.empty() ? std::string::npos : remainder.find(separator);
    if (found == std::string::npos) {
        field.swap(remainder);
        remainder.clear();
    } else {
        field.assign(remainder, 0, found);
        remainder.erase(0, found + separator.size());
    }
    return true;
}

CFieldWriter::CFieldWriter(std::string initial, std::string_view separator)
    : m_strText(std::move(initial)), m_strSeparator(separator) {}

CFieldWriter& CFieldWriter::Append(std::string_view field) {
    if (!m_strText.empty())
        m_strText += m_strSeparator;
    m_strText += field;
    return *this;
}

CFieldWriter& CFieldWriter::Append(int32_t number) {
    return Append(IntToText(number));
}

namespace {

bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

template <typename T>
T ParseDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsCSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate toward the sign so that the most negative value fits.
    T value = 0;
    constexpr T kMax = std::numeric_limits<T>::max();
    constexpr T kMin = std::numeric_limits<T>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        T digit = static_cast<T>(text[i] - '0');
        if (negative) {
            if (value < (kMin + digit) / 10)
                return kMin;
            value = value * 10 - digit;
        } else {
            if (value > (kMax - digit) / 10)
                return kMax;
            value = value * 10 + digit;
        }
    }
    return value;
}

template <typename T>
std::string FormatDecimal(T value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    return std::string(buffer, end);
}

}  // namespace

int32_t TextToInt(std::string_view text) {
    return ParseDecimal<int32_t>(text);
}
int64_t TextToInt64(std::string_view text) {
    return ParseDecimal<int64_t>(text);
}
bool TextToBool(std::string_view text) {
    return TextToInt(text) != 0;
}
std::string IntToText(int32_t value) {
    return FormatDecimal(value);
}
std::string Int64ToText(int64_t value) {
    return FormatDecimal(value);
}

namespace {

// The first place, among the starts `start` + each bit set in `mask`, where
// the needle lies; npos when none.
size_t FirstAmong(std::string_view needle, std::string_view text, size_t start, uint64_t mask) {
    for (; mask != 0; mask &= mask - 1) {
        const size_t candidate = start + static_cast<size_t>(__builtin_ctzll(mask));
        if (text.compare(candidate, needle.size(), needle) == 0)
            return candidate;
    }
    return std::string_view::npos;
}

#if defined(MAVO_HAVE_AVX2_PATH)
// Where the pair starts among the 32 bytes at `at` (it reads 33).
__attribute__((target("avx2"))) inline __m256i PairsAt(const char* at, __m256i first,
                                                       __m256i second) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
    return _mm256_and_si256(_mm256_cmpeq_epi8(here, first), _mm256_cmpeq_epi8(next, second));
}

// The wide step of the search below, for processors that have AVX2: 64
// starts at a time while every load stays within the text. Moves `startRef`
// past the starts it ruled out; the place found, or npos.
__attribute__((target("avx2"))) size_t ScanPairsWide(std::string_view needle, std::string_view text,
                                                     size_t pair, size_t& startRef) {
    // Kept in a register: the loads may alias anything, `startRef` included.
    size_t start = startRef;
    const size_t last = text.size() - needle.size();
    const size_t end = std::min(last, text.size() - pair - 2);
    const __m256i wantFirst = _mm256_set1_epi8(needle[pair]);
    const __m256i wantSecond = _mm256_set1_epi8(needle[pair + 1]);
    const char* const base = text.data() + pair;
    while (start + 63 <= end) {
        const char* at = base + start;
        const __m256i low = PairsAt(at, wantFirst, wantSecond);
        const __m256i high = PairsAt(at + 32, wantFirst, wantSecond);
        const __m256i either = _mm256_or_si256(low, high);
        if (!_mm256_testz_si256(either, either)) {
            const uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
                                  uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(high))} << 32;
            const size_t found = FirstAmong(needle, text, start, mask);
            if (found != std::string_view::npos)
                return found;
        }
        start += 64;
    }
    startRef = start;
    return std::string_view::npos;
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// The first place of `needle` (two bytes or more) in `text`. Mail is made of
// CR LF lines, so a search led by the needle's first byte stops at every line
// of a message while looking for its end marker. This one leads with a pair
// of the needle's bytes that is rare in running text (not a CR LF pair): it
// hops to each place of the pair's second byte while those are few (base64
// has no full stop at all: one hop covers it), and once they prove common
// (prose has one on most lines) it looks at many places at a time for the
// whole pair: 64 with AVX2, then sixteen, then one.
size_t FindByRarePair(std::string_view needle, std::string_view text) {
    size_t pair = 0;
    while (pair + 2 < needle.size() && needle[pair] == '\r' && needle[pair + 1] == '\n')
        ++pair;
    const char first = needle[pair];
    const char second = needle[pair + 1];
    const size_t last = text.size() - needle.size();  // the last start that fits
    size_t start = 0;
    constexpr int kHops = 4;
    for (int hop = 0; hop < kHops; ++hop) {
        // The pair's second byte for a start in [start, last].
        const size_t from = start + pair + 1;
        const size_t to = last + pair + 2;
        if (from >= to)
            return std::string_view::npos;
        const void* hit = std::memchr(text.data() + from, second, to - from);
        if (hit == nullptr)
            return std::string_view::npos;
        const size_t candidate =
            static_cast<size_t>(static_cast<const char*>(hit) - text.data()) - pair - 1;
        if (text.compare(candidate, needle.size(), needle) == 0)
            return candidate;
        start = candidate + 1;
    }
#if defined(__SSE2__)
    const __m128i wantFirst = _mm_set1_epi8(first);
    const __m128i wantSecond = _mm_set1_epi8(second);
#if defined(MAVO_HAVE_AVX2_PATH)
    if (HasAvx2()) {
        const size_t found = ScanPairsWide(needle, text, pair, start);
        if (found != std::string_view::npos)
            return found;
    }
#endif
    // Sixteen starts at a time while both loads stay within the text.
    while (start + pair + 17 <= text.size() && start + 15 <= last) {
        const char* at = text.data() + start + pair;
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(here, wantFirst), _mm_cmpeq_epi8(next, wantSecond))));
        const size_t found = FirstAmong(needle, text, start, mask);
        if (found != std::string_view::npos)
            return found;
        start += 16;
    }
#endif
    for (; start <= last; ++start) {
        if (text[start + pair] == first && text[start + pair + 1] == second &&
            text.compare(start, needle.size(), needle) == 0) {
            return start;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<size_t> FindWithin(std::string_view needle, std::string_view text, size_t limit) {
    std::string_view window = text.substr(0, std::min(limit, text.size()));
    if (needle.size() > window.size())
        return std::nullopt;
    const size_t found = needle.size() < 2 ? window.find(needle) : FindByRarePair(needle, window);
    if (found == std::string_view::npos)
        return std::nullopt;
    return found;
}

std::string NormalizeHeaderName(std::string_view name) {
    size_t colon = name.find(':');
    if (colon == std::string_view::npos)
        return std::string(name);
    if (colon == 0)
        return std::string(name.substr(1));
    return std::string(name.substr(0, colon));
}

std::string ReverseBits(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (unsigned char c : text) {
        unsigned char r = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (c & (1u << bit))
                r |= static_cast<unsigned char>(0x80u >> bit);
        }
        if (r == 0)
            break;  // only a zero byte maps to zero; the text ends there
        result.push_back(static_cast<char>(r));
    }
    return result;
}

void LowerAsciiInPlace(std::string& text) {
    for (char& c : text)
        c = LowerAscii(c);
}

std::string ToLowerAscii(std::string_view text) {
    std::string result(text);
    LowerAsciiInPlace(result);
    return result;
}

bool IsCommandWord(std::string_view line, std::string_view word, CaseRule rule) {
    if (line.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        const char a = rule == CaseRule::kIgnoreCase ? LowerAscii(line[i]) : line[i];
        const char b = rule == CaseRule::kIgnoreCase ? LowerAscii(word[i]) : word[i];
        if (a != b)
            return false;
    }
    if (line.size() == word.size())
        return true;
    const char next = line[word.size()];
    return next == ' ' || next == '\r' || next == '\n';
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}
