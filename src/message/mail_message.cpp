#include "message/mail_message.h"

#include <algorithm>
#include <functional>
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
    if (continuation && m_nLast != kNoPlace) {
        std::string& value = m_slots[m_nLast].field.m_strValue;
        value += kLineSeparator;
        value += line;
        return false;
    }
    Insert(CHeaderField(line));
    return true;
}

CHeaderList::Position CHeaderList::AddHeader(CHeaderField field) {
    field.m_bHandled = true;
    return Insert(std::move(field));
}

CHeaderList::Position CHeaderList::Insert(CHeaderField field) {
    // Room for a usual header block at once, rather than growing in steps.
    constexpr size_t kUsualCount = 32;
    if (m_slots.empty())
        m_slots.reserve(kUsualCount);
    m_slots.push_back(Slot{std::move(field)});
    ++m_nCount;
    m_nLast = m_slots.size() - 1;
    return m_nLast;
}

CHeaderField* CHeaderList::FindHeader(std::string_view name) {
    const std::string wanted = NormalizeHeaderName(name);
    for (Slot& slot : m_slots) {
        if (slot.live && slot.field.m_strName == wanted)
            return &slot.field;
    }
    return nullptr;
}

const CHeaderField* CHeaderList::FindHeader(std::string_view name) const {
    return const_cast<CHeaderList*>(this)->FindHeader(name);
}

bool CHeaderList::SetHeaderValue(std::string_view name, std::string_view value) {
    CHeaderField* field = FindHeader(name);
    if (field == nullptr)
        return false;
    field->SetValue(value);
    return true;
}

void CHeaderList::ReplaceHeader(CHeaderField*& field, std::string_view newName) {
    for (Position at = 0; field != nullptr && at < m_slots.size(); ++at) {
        if (m_slots[at].live && &m_slots[at].field == field) {
            field = &m_slots[ReplaceHeader(at, newName)].field;
            return;
        }
    }
}

CHeaderList::Position CHeaderList::ReplaceHeader(Position at, std::string_view newName) {
    CHeaderField replacement(newName, m_slots[at].field.m_strValue);
    RemoveHeader(at);
    return Insert(std::move(replacement));
}

void CHeaderList::RemoveHeader(const CHeaderField* field) {
    for (Position at = 0; field != nullptr && at < m_slots.size(); ++at) {
        if (m_slots[at].live && &m_slots[at].field == field) {
            RemoveHeader(at);
            return;
        }
    }
}

void CHeaderList::RemoveHeader(Position at) {
    Slot& slot = m_slots[at];
    if (!slot.live)
        return;
    if (at == m_nLast)
        m_nLast = kNoPlace;
    // The name stays: it still holds its place in the write order. The
    // value, which may be long, goes now.
    slot.live = false;
    std::string().swap(slot.field.m_strValue);
    --m_nCount;
}

size_t CHeaderList::RemoveAll(std::string_view name) {
    size_t removed = 0;
    for (Position at = 0; at < m_slots.size(); ++at) {
        if (m_slots[at].live && m_slots[at].field.m_strName == name) {
            RemoveHeader(at);
            ++removed;
        }
    }
    return removed;
}

bool CHeaderList::RemoveFirst(std::string_view name) {
    for (Position at = 0; at < m_slots.size(); ++at) {
        if (m_slots[at].live && m_slots[at].field.m_strName == name) {
            RemoveHeader(at);
            return true;
        }
    }
    return false;
}

std::vector<CHeaderList::Position> CHeaderList::ByName() const {
    std::vector<Position> places;
    places.reserve(m_nCount);
    for (Position at = 0; at < m_slots.size(); ++at) {
        if (m_slots[at].live)
            places.push_back(at);
    }
    SortByName(places);
    return places;
}

void CHeaderList::SortByName(std::vector<Position>& places) const {
    std::sort(places.begin(), places.end(), [this](Position a, Position b) {
        const int order = m_slots[a].field.m_strName.compare(m_slots[b].field.m_strName);
        return order != 0 ? order < 0 : a < b;
    });
}

std::string CHeaderList::ToString() {
    std::string text;
    AppendTo(text);
    return text;
}

size_t CHeaderList::AppendTo(std::string& out) {
    const size_t before = out.size();
    const size_t count = m_slots.size();
    size_t total = 0;
    for (const Slot& slot : m_slots) {
        if (slot.live) {
            total += slot.field.m_strName.size() + kNameSeparator.size() +
                     slot.field.m_strValue.size() + kLineSeparator.size();
        }
    }
    out.reserve(before + total);
    // Every place ever used, removed ones too, is grouped by name: a group is
    // written where its name first appeared. The groups are found through a
    // small hash table, so that the cost stays linear however many lines
    // share a name.
    constexpr Position kNone = kNoPlace;
    size_t buckets = 16;
    while (buckets < count * 2)
        buckets *= 2;
    // The first place of each name; per place, the next place of the same
    // name; per first place, the last place of its group (kNone elsewhere).
    std::vector<Position> first(buckets, kNone);
    std::vector<Position> next(count, kNone);
    std::vector<Position> last(count, kNone);
    for (Position at = 0; at < count; ++at) {
        const std::string& name = m_slots[at].field.m_strName;
        size_t bucket = std::hash<std::string_view>{}(name) & (buckets - 1);
        while (first[bucket] != kNone && m_slots[first[bucket]].field.m_strName != name)
            bucket = (bucket + 1) & (buckets - 1);
        if (first[bucket] == kNone) {
            first[bucket] = at;
            last[at] = at;
        } else {
            const Position head = first[bucket];
            next[last[head]] = at;
            last[head] = at;
        }
    }
    for (Position at = 0; at < count; ++at) {
        if (last[at] == kNone)
            continue;
        for (Position member = at; member != kNone; member = next[member]) {
            const Slot& slot = m_slots[member];
            if (!slot.live)
                continue;
            if (out.size() > before)
                out += kLineSeparator;
            out += slot.field.m_strName;
            out += kNameSeparator;
            out += slot.field.m_strValue;
        }
    }
    m_slots.clear();
    m_nCount = 0;
    m_nLast = kNoPlace;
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
