// One mail message, or its header block, as header lines and a body. Line
// based: a header is a name and a value separated by ": ", a line starting with
// a blank or a tab continues the header before it, the first empty line ends
// the headers. No decoding of any kind.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CHeaderField {
  public:
    // Parses one header line: the name is the text before the first ": ", the
    // value what follows it (one blank when nothing follows); a line without
    // ": " is all name.
    explicit CHeaderField(std::string_view line);
    // The name is cut at its first colon (NormalizeHeaderName); the value is kept.
    CHeaderField(std::string_view name, std::string_view value);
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

class CHeaderList {
  public:
    // std::multimap keeps equal names in insertion order, and its iterators
    // stay valid while other elements come and go, which the filters rely on
    // when they change the list during a walk.
    using FieldMap = std::multimap<std::string, std::unique_ptr<CHeaderField>, std::less<>>;
    using Iterator = FieldMap::iterator;
    using ConstIterator = FieldMap::const_iterator;

    CHeaderList() = default;
    CHeaderList(const CHeaderList&) = delete;
    CHeaderList& operator=(const CHeaderList&) = delete;
    virtual ~CHeaderList() = default;

    // While parsing: true when the line made a new header, false when it
    // continued the previous one.
    bool AddHeaderLine(std::string_view line);
    // Takes a header made by a filter: marks it handled and appends it.
    void AddHeader(std::unique_ptr<CHeaderField> field);
    // Inserts under `name` and makes it the header continuation lines go to.
    Iterator Insert(std::string name, std::unique_ptr<CHeaderField> field);

    // First header of exactly the normalized name, or null.
    CHeaderField* FindHeader(std::string_view name) const;
    bool SetHeaderValue(std::string_view name, std::string_view value);

    // Puts a header named `newName` (cut at its first colon) with the old
    // value in place of `field`, which is destroyed; `field` then points to
    // the new one. The old name keeps its place in the write order.
    void ReplaceHeader(CHeaderField*& field, std::string_view newName);
    Iterator ReplaceHeader(Iterator at, std::string_view newName);
    // Removes and destroys one header.
    void RemoveHeader(CHeaderField* field);
    void RemoveHeader(Iterator at);
    // Removes and destroys every header of exactly this name; the count removed.
    size_t RemoveAll(std::string_view name);
    // Removes and destroys the first header of exactly this name.
    bool RemoveFirst(std::string_view name);

    size_t GetCount() const { return m_byName.size(); }

    // Iteration in name order (byte-wise), equal names in the order added.
    Iterator begin() { return m_byName.begin(); }
    Iterator end() { return m_byName.end(); }
    ConstIterator begin() const { return m_byName.begin(); }
    ConstIterator end() const { return m_byName.end(); }
    // The current headers, to be walked while the list changes: fields added
    // later are not in it, and an iterator stays valid until its own field goes.
    std::vector<Iterator> Snapshot();
    // The headers filed under exactly this name, in the order they were added.
    std::pair<Iterator, Iterator> EqualRange(std::string_view name) {
        return m_byName.equal_range(name);
    }

    // The headers grouped by the first appearance of their name, joined by
    // CR LF, without a line end after the last one. Consumes the list.
    std::string ToString();
    // The same text appended to `out`; the count of bytes appended.
    size_t AppendTo(std::string& out);

  private:
    FieldMap m_byName;
    // Where continuation lines go; null when there is none.
    CHeaderField* m_pLast = nullptr;
    // One name per header added, in the order of adding: the write order.
    std::vector<std::string> m_order;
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

    // Fills an empty message from the text, which ends at its first zero byte.
    // Never fails; a text without an empty line is all headers.
    bool Parse(std::string_view text);
    // Fills the header list only, from the text up to its first empty line;
    // the offset just past that line, where the body begins (the text's size
    // when it has no empty line). A zero byte is no end here: the caller
    // decides what a header block holding one means.
    size_t ParseHeaders(std::string_view text);
    // Headers, an empty line and the body; the body alone when there is no
    // header. Consumes the header list.
    std::string ToString();
    // What ToString writes before the body, appended to `out`: the headers
    // and the empty line, or nothing when there is no header left. Consumes
    // the header list.
    void AppendHeaderBlock(std::string& out);

    CHeaderList m_headers;
    CMessageBody m_body;
};
