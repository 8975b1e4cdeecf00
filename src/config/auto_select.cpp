/*
 * Keeps a process-wide list of entries, each a network, a mask and a server name. Entries are read
 * from and written to the profile as one text line each. For a given address, it answers which
 * entry's server to use. GetAutoSelectList creates the list on first use and DestroyAutoSelectList
 * frees it. FindAutoSelectEntry never creates the list and returns null while it does not exist.
 */
#include "config/auto_select.h"

#include <utility>

#include "util/text.h"

namespace {

std::unique_ptr<CAutoSelectList> g_autoSelectList;

}  // namespace

// m_mask is declared after m_network, so it copies a network that is already built.
CAutoSelectEntry::CAutoSelectEntry() : m_network(), m_mask(m_network) {}

CAutoSelectEntry::CAutoSelectEntry(const CIpAddress& network, const CIpAddress& mask,
                                   std::string serverName)
    : m_network(network), m_mask(mask), m_strServerName(std::move(serverName)) {}

std::unique_ptr<CAutoSelectEntry> ParseAutoSelectEntry(std::string_view text) {
    // Made from the fields directly: the default entry would look up the
    // machine's own address only to overwrite it.
    CFieldReader reader(text, kFieldSeparator);
    // Separate statements fix the order in which the fields are read; as arguments of one call,
    // their order of evaluation would be unspecified.
    CIpAddress network(reader.NextField());
    CIpAddress mask(reader.NextField());
    return std::make_unique<CAutoSelectEntry>(network, mask, reader.NextField());
}

std::string FormatAutoSelectEntry(const CAutoSelectEntry& entry) {
    CFieldWriter writer("", kFieldSeparator);
    writer.Append(entry.m_network.ToString())
        .Append(entry.m_mask.ToString())
        .Append(entry.m_strServerName);
    return writer.Take();
}

CAutoSelectList::CAutoSelectList() : CProfileList("SMTPAutoSelect%d", "SMTPAutoSelectCount") {}

void CAutoSelectList::Clear() {
    m_entries.clear();
}

size_t CAutoSelectList::GetCount() const {
    return m_entries.size();
}

void CAutoSelectList::AddItemText(std::string_view text) {
    // Add's result is dropped, so a later line with the same network text is skipped silently.
    Add(ParseAutoSelectEntry(text));
}

std::vector<std::string> CAutoSelectList::ItemTexts() const {
    std::vector<std::string> texts;
    texts.reserve(m_entries.size());
    // Lines come out in map order, byte-wise by network text, not in the order they were read.
    for (const auto& [key, entry] : m_entries)
        texts.push_back(FormatAutoSelectEntry(*entry));
    return texts;
}

bool CAutoSelectList::Add(std::unique_ptr<CAutoSelectEntry> entry) {
    if (!entry)
        return false;
    std::string key = entry->m_network.ToString();
    // try_emplace leaves the map unchanged when the key exists, and the unused entry is then
    // destroyed with the parameter.
    return m_entries.try_emplace(std::move(key), std::move(entry)).second;
}

const CAutoSelectEntry* CAutoSelectList::Find(const CIpAddress& address) const {
    for (const auto& [key, entry] : m_entries) {
        if (address.IsSameNetwork(entry->m_network, entry->m_mask))
            return entry.get();
    }
    return nullptr;
}

CAutoSelectList& GetAutoSelectList() {
    if (!g_autoSelectList)
        g_autoSelectList = std::make_unique<CAutoSelectList>();
    return *g_autoSelectList;
}

void DestroyAutoSelectList() {
    g_autoSelectList.reset();
}

const CAutoSelectEntry* FindAutoSelectEntry(const CIpAddress& address) {
    return g_autoSelectList ? g_autoSelectList->Find(address) : nullptr;
}
