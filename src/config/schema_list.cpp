/*
 * Keeps the schema names and the current index, stored in the section "Schemas". While it reads or
 * writes its own keys, m_nCurrent is set to kOwnKeys, so CurrentSectionName reports "Schemas"
 * during that time. After Load the index always names an existing schema.
 */
#include "config/schema_list.h"

#include <utility>

#include "config/settings_store.h"
#include "util/text.h"

CSchemaList::CSchemaList() : CProfileList("Schema%d", "SchemasCount") {}

std::string CSchemaList::CurrentSectionName() const {
    if (m_nCurrent == kOwnKeys)
        return "Schemas";
    // Any index out of range, kNotLoaded included, falls back to "default".
    if (m_nCurrent < 0 || static_cast<size_t>(m_nCurrent) >= m_names.size())
        return "default";
    return m_names[static_cast<size_t>(m_nCurrent)];
}

// "DefaultSchema" is read while m_nCurrent is still kOwnKeys, so it comes from "Schemas". A stored
// index out of range becomes 0: for example, 5 with 3 names gives 0.
bool CSchemaList::Load() {
    m_nCurrent = kOwnKeys;
    CProfileList::Load();
    if (!m_names.empty()) {
        const int32_t current = TextToInt(LoadString("DefaultSchema", "", false));
        m_nCurrent = (current >= 0 && static_cast<size_t>(current) < m_names.size()) ? current : 0;
    } else {
        m_nCurrent = 0;
        Add("default");
    }
    return true;
}

bool CSchemaList::Save() const {
    // A negative index (not loaded) is stored as 0 and stays 0 afterwards.
    if (m_nCurrent < 0)
        m_nCurrent = 0;
    const int32_t saved = m_nCurrent;
    m_nCurrent = kOwnKeys;
    bool ok = false;
    // Without a store, nothing is written and false is returned, but m_nCurrent is still restored
    // below.
    if (CSettingsStore* store = GetSettingsStore()) {
        // The current index, the count and the names in one rewrite.
        std::vector<std::pair<std::string, std::string>> values;
        values.emplace_back("DefaultSchema", IntToText(saved));
        // "DefaultSchema" is written even when there are no names; the count and the names are
        // written only when some exist.
        if (!m_names.empty()) {
            values.emplace_back(m_strCountKey, IntToText(static_cast<int32_t>(m_names.size())));
            for (size_t i = 0; i < m_names.size(); ++i) {
                values.emplace_back(ItemKey(static_cast<int>(i)), m_names[i]);
            }
        }
        ok = store->SaveMany(values, false);
    }
    m_nCurrent = saved;
    return ok;
}

// No duplicate check is made; IndexOf then finds the first copy.
int CSchemaList::Add(std::string_view name) {
    m_names.emplace_back(name);
    return static_cast<int>(m_names.size()) - 1;
}

int CSchemaList::IndexOf(std::string_view name) const {
    for (size_t i = 0; i < m_names.size(); ++i) {
        if (m_names[i] == name)
            return static_cast<int>(i);
    }
    return -1;
}

// A name not in the list gives -1, which RemoveAt ignores. Removing an entry leaves m_nCurrent
// unchanged.
void CSchemaList::Remove(std::string_view name) {
    RemoveAt(IndexOf(name));
}

void CSchemaList::RemoveAt(int index) {
    if (index < 0 || static_cast<size_t>(index) >= m_names.size())
        return;
    m_names.erase(m_names.begin() + index);
}

void CSchemaList::Clear() {
    m_names.clear();
}

size_t CSchemaList::GetCount() const {
    return m_names.size();
}

void CSchemaList::AddItemText(std::string_view text) {
    Add(text);
}

std::vector<std::string> CSchemaList::ItemTexts() const {
    return m_names;
}
