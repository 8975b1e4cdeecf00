// One mail message, or its header block, as header lines and a body. Line
// based: a header is a name and a value separated by ": ", a line starting with
// a blank or a tab continues the header before it, the first empty line ends
// the headers. No decoding of any kind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class CHeaderField {
  public:
    // Parses one header line: the name is the text before the first ": ", the
    // value what follows it (one blank when nothing follows); a line without
    // ": " is all name.
    explicit CHeaderField(std::string_view line);
    // The same into this field, reusing its strings' room.
    void AssignLine(std::string_view line);
    // The name is cut at its first colon (NormalizeHeaderName); the value is kept.
    CHeaderField(std::string_view name, std::string_view value);
    CHeaderField(const CHeaderField&) = default;
    CHeaderField(CHeaderField&&) = default;
    CHeaderField& operator=(const CHeaderField&) = default;
    CHeaderField& operator=(CHeaderField&&) = default;
    virtual ~CHeaderField() = default;

    const std::string& GetName() const { return m_strName; }
    const std::string& GetValue() const { return m_strValue; }
    void SetValue(std::string_view value) { m_strValue = value; }
    // name ": " value
    std::string ToString() const;

    std::string m_strName;
    // For a folded header: the first line's value, then CR LF and each whole
    // continuation line.
    std::string m_strValue;
    // Added by a filter, or already treated by one: later filters leave it.
    bool m_bHandled = false;
};

// The header lines of one message, kept in the order they were added. A
// header block is a few dozen lines filtered once, so the fields sit side by
// side rather than in a search tree, and parsing costs one allocation per long
// value instead of several per line. The places of each name are chained, the
// first one found through a small hash table: a lookup by name and the
// grouping by name on write cost the same however many lines there are. A
// field's name is therefore fixed once it is in the list: renaming makes a new
// field (ReplaceHeader).
class CHeaderList {
  public:
    // A field's place in the order of adding. It stays valid, and names the
    // same field, for the life of the list: a removed field leaves its place
    // empty instead of moving the others, so a walk may remove as it goes.
    using Position = size_t;

    CHeaderList() = default;
    CHeaderList(const CHeaderList&) = delete;
    CHeaderList& operator=(const CHeaderList&) = delete;
    virtual ~CHeaderList() = default;

    // While parsing: true when the line made a new header, false when it
    // continued the previous one.
    bool AddHeaderLine(std::string_view line);
    // Takes a header made by a filter: marks it handled and appends it.
    Position AddHeader(CHeaderField field);

    // First header of exactly the normalized name, or null. A pointer to a
    // header is good until the next header is added: hold places instead.
    CHeaderField* FindHeader(std::string_view name);
    const CHeaderField* FindHeader(std::string_view name) const;
    bool SetHeaderValue(std::string_view name, std::string_view value);

    // Puts a header named `newName` (cut at its first colon) with the old
    // value in place of `field`, which is removed; `field` then points to
    // the new one. The old name keeps its place in the write order.
    void ReplaceHeader(CHeaderField*& field, std::string_view newName);
    Position ReplaceHeader(Position at, std::string_view newName);
    // Removes one header.
    void RemoveHeader(const CHeaderField* field);
    void RemoveHeader(Position at);
    // Removes every header of exactly this name; the count removed.
    size_t RemoveAll(std::string_view name);
    // Removes the first header of exactly this name.
    bool RemoveFirst(std::string_view name);

    size_t GetCount() const { return m_nCount; }

    // One past the last place used: a walk over the places below it, taken
    // when the walk starts, does not visit headers added during the walk.
    Position End() const { return m_nUsed; }
    // The header at a place, or null once it was removed.
    CHeaderField* At(Position at) {
        return at < m_nUsed && m_slots[at].live ? &m_slots[at].field : nullptr;
    }
    const CHeaderField* At(Position at) const {
        return at < m_nUsed && m_slots[at].live ? &m_slots[at].field : nullptr;
    }
    // The places of the current headers by name (byte-wise), equal names in
    // the order they were added.
    std::vector<Position> ByName() const;
    // Puts places in that same order.
    void SortByName(std::vector<Position>& places) const;
    // Every place that ever held this exact name, removed ones too, in the
    // order added: the first, and the one after a given place; End() after
    // the last.
    Position FirstNamed(std::string_view name) const;
    Position NextNamed(Position at) const {
        return m_slots[at].nextSame == kNoPlace ? End() : m_slots[at].nextSame;
    }

    // The headers grouped at the first place their name ever had, each group
    // in the order added, joined by CR LF, without a line end after the last
    // one. Consumes the list.
    std::string ToString();
    // The same text appended to `out`; the count of bytes appended.
    size_t AppendTo(std::string& out);
    // Empties the list. Its room stays for the next message's headers.
    void Clear();

  private:
    static constexpr Position kNoPlace = static_cast<Position>(-1);

    struct Slot {
        CHeaderField field;
        bool live = true;
        // The next place of the same name, kNoPlace at the end of the chain.
        Position nextSame = kNoPlace;
        // On the first place of a name: the last place of its chain;
        // kNoPlace on every other place.
        Position lastSame = kNoPlace;
    };
    Position Insert(CHeaderField field);
    // The next place, made ready for a field; Link() then files it by name.
    Position NewSlot();
    void Link(Position at);
    static void Release(std::string& text);
    // The table entry of the name: its first place, or kNoPlace where the
    // name would go.
    Position& Bucket(std::string_view name);
    void Rehash(size_t buckets);

    // Places [0, m_nUsed) are in use; those after them wait, with their
    // strings' room, for later fields.
    std::vector<Slot> m_slots;
    size_t m_nUsed = 0;
    std::vector<Position> m_firstByName;
    // Names in the table.
    size_t m_nNames = 0;
    size_t m_nCount = 0;
    // Where continuation lines go; kNoPlace when there is none.
    Position m_nLast = kNoPlace;
};

class CMessageBody {
  public:
    virtual ~CMessageBody() = default;
    void Append(std::string_view text) { m_strText += text; }
    const std::string& Text() const { return m_strText; }

    std::string m_strText;
};

class CMailMessage {
  public:
    virtual ~CMailMessage() = default;

    // Fills an empty message from the text: the header block as ParseHeaders
    // reads it, and the rest, zero bytes included, as the body. Never fails;
    // a text without an empty line is all headers.
    bool Parse(std::string_view text);
    // Fills the header list only, from the text up to its first empty line;
    // the offset just past that line, where the body begins (the text's size
    // when it has no empty line). Lines end at LF, with or without a CR
    // before it; in a header line a lone CR reads as a blank and zero bytes
    // are dropped, so a line of zero bytes alone is empty.
    size_t ParseHeaders(std::string_view text);
    // Headers, an empty line and the body; the body alone when there is no
    // header. Consumes the header list.
    std::string ToString();
    // What ToString writes before the body, appended to `out`: the headers
    // and the empty line, or nothing when there is no header left. Consumes
    // the header list.
    void AppendHeaderBlock(std::string& out);
    // Empties headers and body, keeping their room for the next message.
    void Clear();

    CHeaderList m_headers;
    CMessageBody m_body;

  private:
    // The header lines up to the first empty one, cleaned when `clean`; the
    // offset where the body begins. Counts the CRs it takes off line ends.
    size_t SplitHeaderLines(std::string_view text, bool clean, size_t* lineEnds);
};
