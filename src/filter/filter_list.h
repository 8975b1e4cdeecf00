// The process-wide list of the user's filters, loaded from the current
// schema's "FiltersCount" / "Filter%d" values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_list.h"
#include "filter/filter.h"

class CMailMessage;

// The pass of ApplyToMessage a kind runs in, -1 for kinds that never run.
int32_t PassOf(int32_t kind);

class CFilterList : public CProfileList {
  public:
    CFilterList();
    ~CFilterList() override;

    void Add(std::unique_ptr<CFilter> filter);
    void Clear() override;
    size_t GetCount() const override { return m_filters.size(); }
    void AddItemText(std::string_view text) override;
    std::vector<std::string> ItemTexts() const override;
    const std::vector<std::unique_ptr<CFilter>>& Filters() const { return m_filters; }

    // Runs the enabled header filters of `protocol` over the message in eight
    // passes by kind (5, 7, 6, 1, 3, 4, 2, 0), list order within a pass.
    // Always false.
    bool ApplyToMessage(CMailMessage& message, int32_t protocol);
    // Gives every filter of `protocol` (disabled ones too) one chance at the
    // client bytes in `block`; a rewrite that would not fit in `capacity`
    // bytes is not made. True when the list has a filter of that protocol.
    bool RewriteCommand(int32_t protocol, std::string& block, size_t capacity);
    // Whether the filters need only the header block of a message.
    bool HeadersOnly();

  private:
    // Puts the filters in the order the two operations visit them, once per
    // load rather than once per message or command (filters are not changed
    // after they are added).
    void Arrange();

    std::vector<std::unique_ptr<CFilter>> m_filters;
    int32_t m_nHeadersOnly = -1;
    bool m_bArranged = false;
    // Every filter that acts on messages (of any protocol), by pass, list
    // order within a pass; disabled ones left out.
    std::vector<CFilter*> m_messageOrder;
    // Filters whose class rewrites commands, in list order.
    std::vector<CFilter*> m_commandFilters;
    // Protocols that have at least one filter.
    std::vector<int32_t> m_protocols;
};

// Null before the first load.
CFilterList* GetFilterList();
// Makes the list when there is none and (re)loads it from the current schema.
CFilterList& LoadFilterList();
void DestroyFilterList();
