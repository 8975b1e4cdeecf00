#include "message/mail_message.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "util/text.h"

namespace {

constexpr std::string_view kLineSeparator = "\r\n";
constexpr std::string_view kNameSeparator = ": ";

// Header names are short: eight bytes at a time, each mixed in by a
// multiplication, the last ones by loads that may overlap what came before
// rather than byte by byte. Only equal names need equal hashes.
uint64_t MixedIn(uint64_t hash, uint64_t word) {
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    return hash ^ (hash >> 32);
}

template <typename Word>
Word LoadAt(const char* bytes) {
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

size_t HashName(std::string_view name) {
    const char* bytes = name.data();
    const size_t size = name.size();
    uint64_t hash = (size + 1) * 0x9E3779B97F4A7C15ull;
    if (size >= 8) {
        for (size_t at = 0; at + 8 < size; at += 8)
            hash = MixedIn(hash, LoadAt<uint64_t>(bytes + at));
        hash = MixedIn(hash, LoadAt<uint64_t>(bytes + size - 8));
    } else if (size >= 4) {
        hash = MixedIn(
            hash, LoadAt<uint32_t>(bytes) | uint64_t{LoadAt<uint32_t>(bytes + size - 4)} << 32);
    } else if (size > 0) {
        const auto byte = [&](size_t at) {
            return uint64_t{static_cast<unsigned char>(bytes[at])};
        };
        hash = MixedIn(hash, byte(0) | byte(size / 2) << 8 | byte(size - 1) << 16);
    }
    hash *= 0xC4CEB9FE1A85EC53ull;
    return static_cast<size_t>(hash ^ (hash >> 29));
}

}  // namespace

CHeaderField::CHeaderField(std::string_view line) {
    AssignLine(line);
}

void CHeaderField::AssignLine(std::string_view line) {
    size_t found = line.find(kNameSeparator);
    if (found == std::string_view::npos) {
        m_strName.assign(line);
        m_strValue.clear();
        return;
    }
    m_strName.assign(line.substr(0, found));
    m_strValue.assign(line.substr(found + kNameSeparator.size()));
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
    const Position at = NewSlot();
    m_slots[at].field.AssignLine(line);
    Link(at);
    return true;
}

CHeaderList::Position CHeaderList::AddHeader(CHeaderField field) {
    field.m_bHandled = true;
    return Insert(std::move(field));
}

CHeaderList::Position CHeaderList::Insert(CHeaderField field) {
    const Position at = NewSlot();
    m_slots[at].field = std::move(field);
    Link(at);
    return at;
}

CHeaderList::Position CHeaderList::NewSlot() {
    // Room for a usual header block at once, rather than growing in steps.
    constexpr size_t kUsualCount = 32;
    if (m_slots.empty())
        m_slots.reserve(kUsualCount);
    if (m_nUsed == m_slots.size())
        m_slots.push_back(Slot{CHeaderField(std::string_view())});
    Slot& slot = m_slots[m_nUsed];
    slot.field.m_bHandled = false;
    slot.live = true;
    slot.nextSame = kNoPlace;
    slot.lastSame = kNoPlace;
    return m_nUsed++;
}

void CHeaderList::Link(Position at) {
    // At most half the table in use keeps the probe sequences short; it
    // holds one entry per name, however many lines share it.
    if ((m_nNames + 1) * 2 > m_firstByName.size())
        Rehash(std::max<size_t>(64, m_firstByName.size() * 2));
    Position& first = Bucket(m_slots[at].field.m_strName);
    if (first == kNoPlace) {
        first = at;
        m_slots[at].lastSame = at;
        ++m_nNames;
    } else {
        Slot& head = m_slots[first];
        m_slots[head.lastSame].nextSame = at;
        head.lastSame = at;
    }
    ++m_nCount;
    m_nLast = at;
}

CHeaderList::Position& CHeaderList::Bucket(std::string_view name) {
    const size_t mask = m_firstByName.size() - 1;
    size_t bucket = HashName(name) & mask;
    while (m_firstByName[bucket] != kNoPlace &&
           m_slots[m_firstByName[bucket]].field.m_strName != name)
        bucket = (bucket + 1) & mask;
    return m_firstByName[bucket];
}

void CHeaderList::Rehash(size_t buckets) {
    m_firstByName.assign(buckets, kNoPlace);
    for (Position at = 0; at < m_nUsed; ++at) {
        // Only linked first places: the one being added is not linked yet.
        if (m_slots[at].lastSame != kNoPlace)
            Bucket(m_slots[at].field.m_strName) = at;
    }
}

CHeaderList::Position CHeaderList::FirstNamed(std::string_view name) const {
    if (m_firstByName.empty())
        return End();
    const Position first = const_cast<CHeaderList*>(this)->Bucket(name);
    return first == kNoPlace ? End() : first;
}

CHeaderField* CHeaderList::FindHeader(std::string_view name) {
    const std::string wanted = NormalizeHeaderName(name);
    for (Position at = FirstNamed(wanted); at < End(); at = NextNamed(at)) {
        if (m_slots[at].live)
            return &m_slots[at].field;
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
    for (Position at = 0; field != nullptr && at < m_nUsed; ++at) {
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
    for (Position at = 0; field != nullptr && at < m_nUsed; ++at) {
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
    Release(slot.field.m_strValue);
    --m_nCount;
}

void CHeaderList::Release(std::string& text) {
    // A place's strings serve the next message's header of that place; one
    // that grew past the usual size is given back instead.
    constexpr size_t kKeptCapacity = 1024;
    if (text.capacity() > kKeptCapacity)
        std::string().swap(text);
    else
        text.clear();
}

void CHeaderList::Clear() {
    constexpr size_t kKeptSlots = 64;
    for (Position at = 0; at < m_nUsed; ++at) {
        Release(m_slots[at].field.m_strName);
        Release(m_slots[at].field.m_strValue);
    }
    if (m_slots.size() > kKeptSlots)
        m_slots.erase(m_slots.begin() + kKeptSlots, m_slots.end());
    m_nUsed = 0;
    m_firstByName.clear();
    m_nCount = 0;
    m_nNames = 0;
    m_nLast = kNoPlace;
}

size_t CHeaderList::RemoveAll(std::string_view name) {
    size_t removed = 0;
    for (Position at = FirstNamed(name); at < End(); at = NextNamed(at)) {
        if (m_slots[at].live) {
            RemoveHeader(at);
            ++removed;
        }
    }
    return removed;
}

bool CHeaderList::RemoveFirst(std::string_view name) {
    for (Position at = FirstNamed(name); at < End(); at = NextNamed(at)) {
        if (m_slots[at].live) {
            RemoveHeader(at);
            return true;
        }
    }
    return false;
}

std::vector<CHeaderList::Position> CHeaderList::ByName() const {
    std::vector<Position> places;
    places.reserve(m_nCount);
    for (Position at = 0; at < m_nUsed; ++at) {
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
    size_t total = 0;
    const std::span<const Slot> used(m_slots.data(), m_nUsed);
    for (const Slot& slot : used) {
        if (slot.live) {
            total += kLineSeparator.size() + slot.field.m_strName.size() + kNameSeparator.size() +
                     slot.field.m_strValue.size();
        }
    }
    if (total == 0) {
        Clear();
        return 0;
    }
    // Sized once and filled in place: four appends a line, each checking the
    // room again, were most of the cost of writing a header block.
    out.resize(before + total - kLineSeparator.size());
    char* at = out.data() + before;
    auto put = [&at](std::string_view text) {
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    };
    // Every place ever used, removed ones too, is grouped by name: a group is
    // written where its name first appeared.
    for (const Slot& first : used) {
        if (first.lastSame == kNoPlace)
            continue;
        for (const Slot* slot = &first;; slot = &m_slots[slot->nextSame]) {
            if (slot->live) {
                if (at != out.data() + before)
                    put(kLineSeparator);
                put(slot->field.m_strName);
                put(kNameSeparator);
                put(slot->field.m_strValue);
            }
            if (slot->nextSame == kNoPlace)
                break;
        }
    }
    // Every live field sits in exactly one name's chain.
    assert(at == out.data() + out.size());
    Clear();
    return out.size() - before;
}

bool CMailMessage::Parse(std::string_view text) {
    m_body.Append(text.substr(ParseHeaders(text)));
    return true;
}

namespace {

// A lone CR is a line end to some mail programs and text to others; a zero
// byte is dropped by some and ends the line for others. Neither is left in a
// header line: the CR becomes a blank, the zero byte goes, and every reader
// of the rebuilt block sees what the filters saw.
bool NeedsCleaning(std::string_view line) {
    return std::memchr(line.data(), '\r', line.size()) != nullptr ||
           std::memchr(line.data(), '\0', line.size()) != nullptr;
}

std::string_view Cleaned(std::string_view line, std::string& room) {
    room.clear();
    for (char c : line) {
        if (c != '\0')
            room += c == '\r' ? ' ' : c;
    }
    return room;
}

// Whether the block holds no zero byte and no CR but the `lineEnds` that end
// its lines. One pass the compiler can do many bytes at a time: counted in
// runs short enough for a byte-wide count.
bool HoldsNothingToClean(std::string_view block, size_t lineEnds) {
    const auto* at = reinterpret_cast<const unsigned char*>(block.data());
    size_t left = block.size();
    size_t crs = 0;
    unsigned char zero = 0;
    while (left > 0) {
        const size_t run = std::min<size_t>(left, 255);
        unsigned char counted = 0;
        for (size_t i = 0; i < run; ++i) {
            counted += at[i] == '\r';
            zero |= at[i] == 0;
        }
        crs += counted;
        at += run;
        left -= run;
    }
    return zero == 0 && crs == lineEnds;
}

}  // namespace

size_t CMailMessage::ParseHeaders(std::string_view text) {
    // Lines are taken as they lie, the usual case; the block is then looked
    // over once for what must be cleaned, and read again cleaning each line
    // when it holds some.
    if (m_headers.End() == 0) {
        size_t lineEnds = 0;
        const size_t bodyAt = SplitHeaderLines(text, false, &lineEnds);
        if (HoldsNothingToClean(text.substr(0, bodyAt), lineEnds))
            return bodyAt;
        m_headers.Clear();
    }
    size_t lineEnds = 0;
    return SplitHeaderLines(text, true, &lineEnds);
}

size_t CMailMessage::SplitHeaderLines(std::string_view text, bool clean, size_t* lineEnds) {
    // A line ends at LF, with or without a CR before it, as mail programs
    // that accept a bare LF read it; the rebuilt block ends each with CR LF.
    const char* const data = text.data();
    const size_t size = text.size();
    std::string room;
    size_t at = 0;
    while (at < size) {
        const auto* lf = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
        const size_t end = lf != nullptr ? static_cast<size_t>(lf - data) : size;
        size_t stop = end;
        if (stop > at && data[stop - 1] == '\r') {
            --stop;
            ++*lineEnds;
        }
        std::string_view line(data + at, stop - at);
        at = lf != nullptr ? end + 1 : size;
        if (clean && NeedsCleaning(line))
            line = Cleaned(line, room);
        if (line.empty())
            return at;
        m_headers.AddHeaderLine(line);
    }
    return size;
}

std::string CMailMessage::ToString() {
    std::string text;
    AppendHeaderBlock(text);
    text += m_body.Text();
    return text;
}

void CMailMessage::Clear() {
    m_headers.Clear();
    m_body.m_strText.clear();
    constexpr size_t kKeptBodyCapacity = 64 * 1024;
    if (m_body.m_strText.capacity() > kKeptBodyCapacity)
        m_body.m_strText.shrink_to_fit();
}

void CMailMessage::AppendHeaderBlock(std::string& out) {
    // Written as fields joined by line ends, where an empty text takes no
    // separator: the empty line follows only headers that are there.
    if (m_headers.AppendTo(out) > 0) {
        out += kLineSeparator;
        out += kLineSeparator;
    }
}
