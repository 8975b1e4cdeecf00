// Networks the computer may be on, each with the name of the SMTP server to use
// there. Stored as "SMTPAutoSelectCount" and "SMTPAutoSelect%d".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "config/profile_list.h"
#include "session/ip_address.h"

class CAutoSelectEntry {
  public:
    // Both addresses are the computer's own, the name empty.
    CAutoSelectEntry();
    CAutoSelectEntry(const CIpAddress& network, const CIpAddress& mask, std::string serverName);
    virtual ~CAutoSelectEntry() = default;

    CIpAddress m_network;
    CIpAddress m_mask;
    std::string m_strServerName;
};

// Address, mask and server name joined by 0x87; missing fields give 0.0.0.0
// and the empty name.
std::unique_ptr<CAutoSelectEntry> ParseAutoSelectEntry(std::string_view text);
std::string FormatAutoSelectEntry(const CAutoSelectEntry& entry);

class CAutoSelectList : public CProfileList {
  public:
    // Keyed by the network's text; ordered byte-wise.
    using Map = std::map<std::string, std::unique_ptr<CAutoSelectEntry>>;

    CAutoSelectList();

    void Clear() override;
    size_t GetCount() const override;
    void AddItemText(std::string_view text) override;
    std::vector<std::string> ItemTexts() const override;

    // Keeps the entry already stored under the same network text: false then,
    // and the new one is discarded.
    bool Add(std::unique_ptr<CAutoSelectEntry> entry);
    // First entry in map order whose network holds `address`, or null.
    const CAutoSelectEntry* Find(const CIpAddress& address) const;
    const Map& Entries() const { return m_entries; }

  private:
    Map m_entries;
};

CAutoSelectList& GetAutoSelectList();
void DestroyAutoSelectList();
const CAutoSelectEntry* FindAutoSelectEntry(const CIpAddress& address);
