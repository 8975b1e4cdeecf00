// Printing for people (aligned tables) and for scripts (JSON).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Columns padded to their widest cell; bytes a terminal would act on are shown
// as escapes, so a stored value cannot garble the listing.
class CTable {
  public:
    explicit CTable(std::vector<std::string> headings);
    void AddRow(std::vector<std::string> cells);
    void Print(std::ostream& out) const;
    size_t RowCount() const { return m_rows.size(); }

  private:
    std::vector<std::string> m_headings;
    std::vector<std::vector<std::string>> m_rows;
};

// A printable form of a stored text: control bytes and bytes above 0x7e as \xNN.
std::string Printable(std::string_view text);

// A JSON string literal; bytes that are not valid UTF-8 are written as \u00NN
// (taken as Latin-1), so the output is always valid JSON.
std::string JsonString(std::string_view text);

// One JSON object built member by member, in insertion order.
class CJsonObject {
  public:
    CJsonObject& Add(std::string_view key, std::string_view text);
    CJsonObject& Add(std::string_view key, const char* text) {
        return Add(key, std::string_view(text));
    }
    CJsonObject& Add(std::string_view key, int64_t number);
    CJsonObject& Add(std::string_view key, int32_t number) {
        return Add(key, static_cast<int64_t>(number));
    }
    CJsonObject& AddBool(std::string_view key, bool value);
    // `json` must already be valid JSON (an array or object).
    CJsonObject& AddRaw(std::string_view key, std::string_view json);
    std::string Text() const { return "{" + m_strBody + "}"; }

  private:
    void Key(std::string_view key);
    std::string m_strBody;
};

std::string JsonArray(const std::vector<std::string>& elements);
