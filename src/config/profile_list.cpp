/*
 * Loads and saves any profile list as a count key plus numbered item keys, leaving the parsing and
 * formatting of items to the subclass through Clear, AddItemText, GetCount and ItemTexts. Load
 * reads every item key in one LoadMany, and Save writes the count and the items in one SaveMany.
 */
#include "config/profile_list.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "config/settings_store.h"
#include "util/text.h"

namespace {

// A damaged count must not make a load run for ever or fill the memory.
constexpr int32_t kMaxListItems = 10000;

}  // namespace

CProfileList::CProfileList(std::string itemKeyFormat, std::string countKey)
    : m_strItemKeyFormat(std::move(itemKeyFormat)), m_strCountKey(std::move(countKey)) {}

CProfileList::~CProfileList() = default;

// Only the first "%d" is replaced: "Server%d" with index 3 gives "Server3". A format without "%d"
// gives the same key for every index.
std::string CProfileList::ItemKey(int index) const {
    std::string key = m_strItemKeyFormat;
    const size_t at = key.find("%d");
    if (at != std::string::npos)
        key.replace(at, 2, IntToText(index));
    return key;
}

bool CProfileList::Load() {
    Clear();
    // A count of 0 or less, including a count that is not a number, leaves an empty list and still
    // returns true.
    const int32_t count = std::min(TextToInt(LoadString(m_strCountKey, "", false)), kMaxListItems);
    if (count <= 0)
        return true;
    CSettingsStore* store = GetSettingsStore();
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        keys.push_back(ItemKey(i));
    // Without a store, every entry stays absent, so the subclass is handed count empty texts.
    std::vector<std::optional<std::string>> texts(keys.size());
    if (store != nullptr)
        texts = store->LoadMany(keys, false);
    for (const std::optional<std::string>& text : texts)
        AddItemText(text.value_or(std::string()));
    return true;
}

bool CProfileList::Save() const {
    // An empty list returns true without writing, so the stored count and items stay as they were.
    if (GetCount() == 0)
        return true;
    CSettingsStore* store = GetSettingsStore();
    if (store == nullptr)
        return false;
    std::vector<std::string> texts = ItemTexts();
    std::vector<std::pair<std::string, std::string>> values;
    values.reserve(texts.size() + 1);
    values.emplace_back(m_strCountKey, IntToText(static_cast<int32_t>(texts.size())));
    for (size_t i = 0; i < texts.size(); ++i) {
        values.emplace_back(ItemKey(static_cast<int>(i)), std::move(texts[i]));
    }
    return store->SaveMany(values, false);
}
