/*
 * Holds the stored filters, sorts them into passes for messages and collects the command
 * rewriters, all behind one process-wide list. Add and Clear mark the derived lists stale, and
 * ApplyToMessage and RewriteCommand rebuild them through Arrange before use, so the raw pointers
 * they walk come from the current m_filters. LoadFilterList creates the list on its first call and
 * loads it; GetFilterList returns null before that and after DestroyFilterList.
 */
#include "filter/filter_list.h"

#include <algorithm>
#include <array>
#include <utility>

#include "message/mail_message.h"

namespace {

constexpr int32_t kPassCount = 8;

std::unique_ptr<CFilterList>& Instance() {
    static std::unique_ptr<CFilterList> instance;
    return instance;
}

}  // namespace

int32_t PassOf(int32_t kind) {
    // Keep before rename, rename before set, set before extract, delete after
    // all of those, add last; command rewrites belong to no message pass.
    constexpr std::array<int32_t, kPassCount> kPasses = {7, 3, 6, 4, 5, 0, 2, 1};
    // The table is indexed by kind: kind 6 (rename) gets pass 2 and so runs before kind 1 (set) at
    // pass 3. A kind outside 0..7 gets -1, matches no pass and never acts on a message.
    if (kind < 0 || kind >= kPassCount)
        return -1;
    return kPasses[static_cast<size_t>(kind)];
}

CFilterList::CFilterList() : CProfileList("Filter%d", "FiltersCount") {}

CFilterList::~CFilterList() = default;

void CFilterList::Add(std::unique_ptr<CFilter> filter) {
    // A record that ParseFilter rejected arrives here as null and is dropped.
    if (!filter)
        return;
    m_filters.push_back(std::move(filter));
    m_nHeadersOnly = -1;
    m_bArranged = false;
}

void CFilterList::Clear() {
    m_filters.clear();
    m_nHeadersOnly = -1;
    m_bArranged = false;
}

void CFilterList::Arrange() {
    m_messageOrder.clear();
    m_commandFilters.clear();
    m_protocols.clear();
    // Filters of one pass keep their stored order, and disabled header filters are left out of the
    // message order only.
    for (int32_t pass = 0; pass < kPassCount; ++pass) {
        for (const auto& filter : m_filters) {
            if (PassOf(filter->m_nKind) != pass)
                continue;
            const auto* header = dynamic_cast<const CHeaderFilter*>(filter.get());
            if (header != nullptr && header->HasFlag(FF_DISABLED))
                continue;
            m_messageOrder.push_back(filter.get());
        }
    }
    for (const auto& filter : m_filters) {
        if (dynamic_cast<const CCommandFilter*>(filter.get()) != nullptr)
            m_commandFilters.push_back(filter.get());
        // Every protocol that any filter names, disabled filters included, is listed once.
        if (std::find(m_protocols.begin(), m_protocols.end(), filter->m_nProtocol) ==
            m_protocols.end())
            m_protocols.push_back(filter->m_nProtocol);
    }
    m_bArranged = true;
}

void CFilterList::AddItemText(std::string_view text) {
    Add(ParseFilter(text));
}

std::vector<std::string> CFilterList::ItemTexts() const {
    std::vector<std::string> texts;
    texts.reserve(m_filters.size());
    for (const auto& filter : m_filters)
        texts.push_back(FormatFilter(*filter));
    return texts;
}

bool CFilterList::ApplyToMessage(CMailMessage& message, int32_t protocol) {
    if (!m_bArranged)
        Arrange();
    for (CFilter* filter : m_messageOrder) {
        if (filter->m_nProtocol == protocol)
            filter->ApplyToMessage(message);
    }
    // The result is false whatever the filters did.
    return false;
}

bool CFilterList::RewriteCommand(int32_t protocol, std::string& block, size_t capacity) {
    if (!m_bArranged)
        Arrange();
    // Only command filters change the block; the others would be asked for
    // nothing.
    for (CFilter* filter : m_commandFilters) {
        // Command filters run in stored order, each on the block as the one before it left it.
        if (filter->m_nProtocol == protocol)
            filter->RewriteCommand(block, capacity);
    }
    // True when any filter of any kind names this protocol, whether or not the block changed.
    return std::find(m_protocols.begin(), m_protocols.end(), protocol) != m_protocols.end();
}

bool CFilterList::HeadersOnly() {
    // -1 means not yet worked out, and an empty list counts as headers only.
    if (m_nHeadersOnly == -1) {
        m_nHeadersOnly = 1;
        for (const auto& filter : m_filters) {
            if (filter->Version() != 0) {
                m_nHeadersOnly = 0;
                break;
            }
        }
    }
    return m_nHeadersOnly != 0;
}

CFilterList* GetFilterList() {
    return Instance().get();
}

CFilterList& LoadFilterList() {
    std::unique_ptr<CFilterList>& instance = Instance();
    if (!instance)
        instance = std::make_unique<CFilterList>();
    instance->Load();
    return *instance;
}

void DestroyFilterList() {
    Instance().reset();
}
