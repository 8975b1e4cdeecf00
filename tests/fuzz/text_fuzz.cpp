// Field splitting, number conversion and the bounded search over arbitrary bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // One single-byte separator, one two-byte separator and CR LF, so splitting is tried on
    // separators of both lengths.
    for (std::string_view separator :
         {std::string_view("\x87"), std::string_view(": "), std::string_view("\r\n")}) {
        CFieldReader reader(text, separator);
        std::string field;
        size_t total = 0, fields = 0;
        while (reader.NextField(field)) {
            total += field.size();
            // More than size + 1 fields could only come from a field that consumed no input, which
            // means the reader no longer advances.
            if (++fields > size + 1)
                __builtin_trap();  // every field consumes input
        }
        if (total > size)
            __builtin_trap();
    }
    (void)TextToInt(text);
    (void)TextToInt64(text);
    if (size > 0) {
        // The limit comes from the first byte (0 to 255). The needle starts at offset 1 and has
        // length size % 7: for example, 10 bytes of input give a 3-byte needle.
        size_t limit = data[0];
        std::string_view needle = text.substr(1, size % 7);
        auto found = FindWithin(needle, text, limit);
        // Any match must end inside both the limit and the text: found + needle length ≤
        // min(limit, size).
        if (found && *found + needle.size() > std::min(limit, size))
            __builtin_trap();
    }
    // Reversing the bits twice must give back the text up to its first zero byte.
    std::string_view untilNul = text.substr(0, text.find('\0'));
    if (ReverseBits(ReverseBits(text)) != untilNul)
        __builtin_trap();
    (void)NormalizeHeaderName(text);
    return 0;
}
