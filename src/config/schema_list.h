// The schema names and which one is current. Every value stored without the
// common flag lives in the current schema's section, so switching schemas
// switches filters, servers and routing at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_list.h"

class CSchemaList : public CProfileList {
  public:
    // Values of m_nCurrent besides an index.
    static constexpr int32_t kNotLoaded = -1;  // section "default"
    static constexpr int32_t kOwnKeys = -2;    // section "Schemas"

    CSchemaList();

    // "Schemas" while the list reads or writes its own keys, "default" before
    // the first load, else the current schema's name.
    std::string CurrentSectionName() const;

    // Reads the names and "DefaultSchema"; afterwards the current index always
    // names an existing schema (a profile without schemas gets "default").
    bool Load() override;
    // Writes "DefaultSchema" and the names to the section "Schemas".
    bool Save() const override;

    // Appends a copy; returns its index.
    int Add(std::string_view name);
    // First name equal byte for byte, or -1.
    int IndexOf(std::string_view name) const;
    void Remove(std::string_view name);
    void RemoveAt(int index);
    const std::vector<std::string>& Names() const { return m_names; }

    void Clear() override;
    size_t GetCount() const override;
    void AddItemText(std::string_view text) override;
    std::vector<std::string> ItemTexts() const override;

    // Switched to kOwnKeys while the list saves itself, hence mutable.
    mutable int32_t m_nCurrent = kNotLoaded;

  private:
    std::vector<std::string> m_names;
};
