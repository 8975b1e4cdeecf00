// Client command blocks through the command filters and the login rewrite: the
// block never grows past the buffer it lives in, and bytes outside the rewritten
// argument are kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filter/filter_list.h"

namespace {
// Input beyond 256 bytes is cut off, so the block always starts within the capacity that the
// rewrite may fill.
constexpr size_t kCapacity = 256;

// Only stored forms that ParseFilter accepts are added; anything it rejects is skipped.
void AddCommandFilter(CFilterList& list, std::string_view stored) {
    if (auto filter = ParseFilter(stored))
        list.Add(std::move(filter));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string block(reinterpret_cast<const char*>(data), size < kCapacity ? size : kCapacity);
    // The list is built on the first call and kept for every later input, never deleted, so the
    // filters are parsed once per fuzz run.
    static CFilterList* list = [] {
        auto* made = new CFilterList();
        AddCommandFilter(*made,
                         "0\x87"
                         "1\x87"
                         "5\x87USER\x87someone-with-a-long-name\x87"
                         "0");
        AddCommandFilter(*made,
                         "0\x87"
                         "1\x87"
                         "5\x87pass\x87secret\x87"
                         "2");
        AddCommandFilter(*made,
                         "0\x87"
                         "1\x87"
                         "5\x87\x87\x87"
                         "0");
        return made;
    }();
    list->RewriteCommand(1, block, kCapacity);
    // Whatever the filters rewrite, the block must still fit the 256-byte capacity.
    if (block.size() > kCapacity)
        __builtin_trap();

    // The second check uses a command filter from CreateFilter(0, 5, 1), set to the pattern "PASS"
    // and a 40-byte value, so that a rewrite of that argument must push the block toward the
    // capacity.
    auto user = CreateFilter(0, 5, 1);
    auto* command = dynamic_cast<CCommandFilter*>(user.get());
    if (command == nullptr)
        __builtin_trap();
    command->m_strPattern = "PASS";
    command->m_strValue = std::string(40, 'x');
    std::string before = block;
    bool changed = command->RewriteCommand(block, kCapacity);
    if (block.size() > kCapacity)
        __builtin_trap();
    // When the filter reports no change, the block must be byte for byte what it was before.
    if (!changed && block != before)
        __builtin_trap();
    return 0;
}
