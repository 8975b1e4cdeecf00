#include "message/mail_message.h"

#include <utility>

#include "util/text.h"

namespace {

constexpr std::string_view kLineSeparator = "\r\n";
constexpr std::string_view kNameSeparator = ": ";

}  // namespace

CHeaderField::CHeaderField(std::string_view line) {
    size_t found = line.find(kNameSeparator);
    if (found == std::string_view::npos) {
        m_strName = line;
        return;
    }
    m_strName = line.substr(0, found);
    m_strValue = line.substr(found + kNameSeparator.size());
    // Keeps "Name: " distinguishable from "Name" when written back.
    if (m_strValue.empty())
        m_strValue = " ";
}

CHeaderField::CHeaderField(std::string_view name, std::string_view value)
    : m_strName(NormalizeHeaderName(name)), m_strValue(value) {}

std::string CHeaderField::ToString() const {
    std::string text;
    text.reserve(m_strName.size() + kNameSeparator.size() + m_strValue.size());
    text += m_strName;
    text += kNameSeparator;
    text += m_strValue;
    return text;
}

bool CHeaderList::AddHeaderLine(std::string_view line) {
    bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    // A continuation with nothing before it is kept as a header line of its
    // own rather than dropped.
    if (continuation && m_pLast != nullptr) {
        m_pLast->m_strValue += kLineSeparator;
        m_pLast->m_strValue += line;
        return false;
    }
    auto field = std::make_unique<CHeaderField>(line);
    std::string name = field->m_strName;
    Insert(std::move(name), std::move(field));
    return true;
}

void CHeaderList::AddHeader(std::unique_ptr<CHeaderField> field) {
    if (!field)
        return;
    field->m_bHandled = true;
    std::string name = field->m_strName;
    Insert(std::move(name), std::move(field));
}

CHeaderList::Iterator CHeaderList::Insert(std::string name, std::unique_ptr<CHeaderField> field) {
    m_pLast = field.get();
    m_order.push_back(name);
    return m_byName.emplace(std::move(name), std::move(field));
}

CHeaderField* CHeaderList::FindHeader(std::string_view name) const {
    auto found = m_byName.find(NormalizeHeaderName(name));
    return found == m_byName.end() ? nullptr : found->second.get();
}

bool CHeaderList::SetHeaderValue(std::string_view name, std::string_view value) {
    CHeaderField* field = FindHeader(name);
    if (field == nullptr)
        return false;
    field->SetValue(value);
    return true;
}

void CHeaderList::ReplaceHeader(CHeaderField*& field, std::string_view newName) {
    if (field == nullptr)
        return;
    auto [first, last] = m_byName.equal_range(field->m_strName);
    for (auto it = first; it != last; ++it) {
        if (it->second.get() == field) {
            field = ReplaceHeader(it, newName)->second.get();
            return;
        }
    }
}

CHeaderList::Iterator CHeaderList::ReplaceHeader(Iterator at, std::string_view newName) {
    auto replacement = std::make_unique<CHeaderField>(newName, at->second->m_strValue);
    RemoveHeader(at);
    std::string name = replacement->m_strName;
    return Insert(std::move(name), std::move(replacement));
}

void CHeaderList::RemoveHeader(CHeaderField* field) {
    if (field == nullptr)
        return;
    auto [first, last] = m_byName.equal_range(field->m_strName);
    for (auto it = first; it != last; ++it) {
        if (it->second.get() == field) {
            RemoveHeader(it);
            return;
        }
    }
}

void CHeaderList::RemoveHeader(Iterator at) {
    if (at->second.get() == m_pLast)
        m_pLast = nullptr;
    m_byName.erase(at);
}

size_t CHeaderList::RemoveAll(std::string_view name) {
    auto [first, last] = m_byName.equal_range(name);
    size_t removed = 0;
    for (auto it = first; it != last;) {
        auto next = std::next(it);
        RemoveHeader(it);
        it = next;
        ++removed;
    }
    return removed;
}

bool CHeaderList::RemoveFirst(std::string_view name) {
    auto found = m_byName.find(name);
    if (found == m_byName.end())
        return false;
    RemoveHeader(found);
    return true;
}

std::vector<CHeaderList::Iterator> CHeaderList::Snapshot() {
    std::vector<Iterator> fields;
    fields.reserve(m_byName.size());
    for (auto it = m_byName.begin(); it != m_byName.end(); ++it)
        fields.push_back(it);
    return fields;
}

std::string CHeaderList::ToString() {
    std::string text;
    AppendTo(text);
    return text;
}

size_t CHeaderList::AppendTo(std::string& out) {
    const size_t before = out.size();
    size_t total = 0;
    for (const auto& [name, field] : m_byName) {
        total += field->m_strName.size() + kNameSeparator.size() + field->m_strValue.size() +
                 kLineSeparator.size();
    }
    out.reserve(before + total);
    // Each name drains all its headers at its first place in the order, so a
    // repeated name costs one failed lookup later, not a rescan.
    for (const std::string& name : m_order) {
        auto [first, last] = m_byName.equal_range(name);
        for (auto it = first; it != last; ++it) {
            const CHeaderField& field = *it->second;
            if (out.size() > before)
                out += kLineSeparator;
            out += field.m_strName;
            out += kNameSeparator;
            out += field.m_strValue;
        }
        m_byName.erase(first, last);
    }
    m_order.clear();
    m_pLast = nullptr;
    return out.size() - before;
}

bool CMailMessage::Parse(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    m_body.Append(text.substr(ParseHeaders(text)));
    return true;
}

size_t CMailMessage::ParseHeaders(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find(kLineSeparator, at);
        if (end == std::string_view::npos) {
            m_headers.AddHeaderLine(text.substr(at));
            return text.size();
        }
        const std::string_view line = text.substr(at, end - at);
        at = end + kLineSeparator.size();
        if (line.empty())
            return at;
        m_headers.AddHeaderLine(line);
    }
    return text.size();
}

std::string CMailMessage::ToString() {
    std::string text;
    AppendHeaderBlock(text);
    text += m_body.Text();
    return text;
}

void CMailMessage::AppendHeaderBlock(std::string& out) {
    // Written as fields joined by line ends, where an empty text takes no
    // separator: the empty line follows only headers that are there.
    if (m_headers.AppendTo(out) > 0) {
        out += kLineSeparator;
        out += kLineSeparator;
    }
}
