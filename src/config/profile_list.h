// Persistence shared by every list kept in the profile: a count key and one
// numbered item key per item, all in the current schema's section. A concrete
// list supplies its container and the conversion of one item from and to text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class CProfileList {
  public:
    // `itemKeyFormat` holds one "%d" for the item number, e.g. "Server%d".
    CProfileList(std::string itemKeyFormat, std::string countKey);
    virtual ~CProfileList();
    CProfileList(const CProfileList&) = delete;
    CProfileList& operator=(const CProfileList&) = delete;

    virtual void Clear() = 0;
    virtual size_t GetCount() const = 0;
    // Parses one stored item and adds it when one was made.
    virtual void AddItemText(std::string_view text) = 0;
    // The items formatted for storing, in the container's own order.
    virtual std::vector<std::string> ItemTexts() const = 0;

    // Clears the list, then reads the count and every item key below it. An
    // absent item key reads as the empty text and is parsed like any other.
    virtual bool Load();
    // Writes the count and the items numbered from 0 in one rewrite of the
    // section. An empty list writes nothing; item keys above the new count
    // stay. False when the write failed.
    virtual bool Save() const;

    std::string ItemKey(int index) const;
    const std::string& CountKey() const { return m_strCountKey; }

  protected:
    std::string m_strItemKeyFormat;
    std::string m_strCountKey;
};
