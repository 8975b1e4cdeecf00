// A damaged profile: parsing keeps every line, a rewrite is stable, and a key
// written into it reads back exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ini_document.h"

using mavo::platform::IniDocument;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    IniDocument document = IniDocument::Parse(text);
    std::string serialized = document.Serialize();
    if (IniDocument::Parse(serialized).Serialize() != serialized)
        __builtin_trap();

    // The first bytes pick a value; a write must read back byte for byte.
    std::string value(text.substr(0, text.size() < 64 ? text.size() : 64));
    value = value.substr(0, value.find('\0'));
    if (document.Set("default", "Filter0", value)) {
        auto back = IniDocument::Parse(document.Serialize()).Find("DEFAULT", "filter0");
        if (!back || *back != value)
            __builtin_trap();
    }
    return 0;
}
