// What one round of a session sends to one side, gathered so that it leaves
// in one write: views of text that outlives the round (the read just taken,
// held input) and text made here (rewritten commands, rebuilt headers, the
// proxy's own replies), which the batch keeps in a buffer of its own.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class COutputBatch {
  public:
    // `text` must stay where it is until the batch is taken.
    void AddView(std::string_view text) {
        if (!text.empty())
            m_pieces.push_back({text.data(), text.size(), false});
    }
    void AddCopy(std::string_view text) {
        const size_t at = m_owned.size();
        m_owned.append(text);
        AddOwned(at);
    }
    // A secret (a login command): copied, and wiped when the batch is taken.
    void AddSecret(std::string_view text) {
        AddCopy(text);
        m_bSecret = true;
    }
    // Text appended to Owned() from `from` on becomes the next piece.
    std::string& Owned() { return m_owned; }
    void AddOwned(size_t from) {
        if (m_owned.size() > from)
            m_pieces.push_back({nullptr, m_owned.size() - from, true, from});
    }
    bool Empty() const { return m_pieces.empty(); }

    // The pieces in order, neighbours joined; valid until Clear().
    const std::vector<std::string_view>& Take() {
        m_views.clear();
        for (const Piece& piece : m_pieces) {
            const char* data = piece.owned ? m_owned.data() + piece.offset : piece.data;
            if (!m_views.empty() && m_views.back().data() + m_views.back().size() == data) {
                m_views.back() =
                    std::string_view(m_views.back().data(), m_views.back().size() + piece.size);
                continue;
            }
            m_views.emplace_back(data, piece.size);
        }
        return m_views;
    }
    void Clear() {
        m_pieces.clear();
        m_views.clear();
        if (m_bSecret) {
            OPENSSL_cleanse(m_owned.data(), m_owned.size());
            m_bSecret = false;
        }
        m_owned.clear();
        // An unusually large round does not keep its room.
        if (m_owned.capacity() > kKeptCapacity)
            m_owned.shrink_to_fit();
    }

  private:
    static constexpr size_t kKeptCapacity = 256 * 1024;
    struct Piece {
        const char* data;
        size_t size;
        bool owned;
        size_t offset = 0;
    };
    std::vector<Piece> m_pieces;
    std::vector<std::string_view> m_views;
    std::string m_owned;
    bool m_bSecret = false;
};
