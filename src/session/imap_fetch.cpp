// The server's side of an IMAP session: responses are followed segment by
// segment and literal by literal. A FETCH response's literal that carries a
// message or its header block is filtered: the header block is collected
// (under the shared bound), filtered and sent with the literal's count
// rewritten, and the rest streams on. Capability lists lose what would put
// TLS or compression between the client and the proxy.
#include "filter/filter_list.h"
#include "session/header_budget.h"
#include "session/imap_session.h"
#include "util/text.h"

namespace {
bool FiltersNeedHeadersOnly() {
    CFilterList* filters = GetFilterList();
    return filters == nullptr || filters->HeadersOnly();
}

bool IsStatusWord(std::string_view word) {
    for (std::string_view status : {"OK", "NO", "BAD", "BYE", "PREAUTH", "CAPABILITY"}) {
        if (EqualsIgnoringCase(word, status))
            return true;
    }
    return false;
}

// The text of a message, empty, among the items of a FETCH response.
bool HasEmptyText(std::string_view segment) {
    std::string upper(segment);
    for (char& c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return upper.find("BODY[TEXT] \"\"") != std::string::npos ||
           upper.find("RFC822.TEXT \"\"") != std::string::npos;
}

bool IsNumber(std::string_view word) {
    if (word.empty())
        return false;
    for (const char c : word) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}
}  // namespace

void CImapSession::FeedServer(std::string_view data) {
    while (!data.empty() && !m_bRemoved) {
        CImapReader::Piece piece;
        data.remove_prefix(m_server.Next(data, piece));
        const std::string_view text =
            piece.owned.empty() ? piece.text : Keep(std::move(piece.owned));
        switch (piece.kind) {
            case CImapReader::Piece::Kind::kNone:
                break;
            case CImapReader::Piece::Kind::kLiteral:
                OnServerLiteral(text, piece.last);
                break;
            case CImapReader::Piece::Kind::kLongPart:
                OnServerLongPart(text, piece.first, piece.last, piece.marker);
                break;
            case CImapReader::Piece::Kind::kSegment:
                OnServerSegment(text, piece.marker);
                break;
        }
    }
}

void CImapSession::StartResponse(std::string_view start) {
    // Answers the proxy gives itself wait until this response has ended.
    if (m_bGreeted)
        ExpectReply(Reply::kSingle);
    m_strResponseTag.clear();
    std::string_view rest;
    const std::string_view tag = FirstWord(start, &rest);
    if (!m_strSignInTag.empty() && (start.starts_with("+") || tag == m_strSignInTag)) {
        m_response = Response::kOwn;
    } else if (start.starts_with("+")) {
        m_response = Response::kContinuation;
    } else if (tag == "*") {
        std::string_view more;
        const std::string_view word = FirstWord(rest, &more);
        if (IsStatusWord(word))
            m_response = Response::kStatus;
        else if (IsNumber(word) && EqualsIgnoringCase(FirstWord(more), "FETCH"))
            m_response = Response::kFetch;
        else
            m_response = Response::kData;
        if (m_response == Response::kFetch)
            m_strFetchNumber.assign(word);
    } else {
        m_response = Response::kTagged;
        m_strResponseTag.assign(tag);
    }
}

void CImapSession::EndResponse() {
    const Response kind = m_response;
    m_response = Response::kNone;
    ReplyDone();
    m_bGreeted = true;
    if (kind == Response::kTagged)
        OnTaggedDone(m_strResponseTag);
    else if (kind == Response::kContinuation)
        OnContinuation();
}

void CImapSession::OnServerSegment(std::string_view text,
                                   const std::optional<ImapLiteral>& marker) {
    if (m_response == Response::kNone)
        StartResponse(text);
    switch (m_response) {
        case Response::kOwn:
            OnOwnResponse(text);
            EndResponse();
            return;
        case Response::kContinuation:
            ToClient(text);
            EndResponse();
            return;
        case Response::kStatus:
        case Response::kTagged: {
            // Status text holds no literal, whatever its end looks like.
            std::string cleaned = CleanCapabilities(text, TakesLogin(), &m_offers);
            m_strServerMechanisms = m_offers.mechanisms;
            if (cleaned == text)
                ToClient(text);
            else
                ToClientCopy(cleaned);
            EndResponse();
            return;
        }
        default:
            break;
    }
    if (!marker) {
        // An empty text comes as "" rather than as a literal.
        if (m_response == Response::kFetch && HasEmptyText(text))
            CountFetchedText();
        ToClient(text);
        EndResponse();
        return;
    }
    if (m_response == Response::kFetch && !marker->binary) {
        ImapSectionInfo section = SectionBefore(text.substr(0, marker->at));
        if (section.kind == ImapSection::kText && marker->size == 0)
            CountFetchedText();
        if (section.kind != ImapSection::kOther && marker->size > 0) {
            BeginFiltered(text, *marker, std::move(section));
            m_server.BeginLiteral(marker->size);
            return;
        }
    }
    ToClient(text);
    m_server.BeginLiteral(marker->size);
}

void CImapSession::OnServerLongPart(std::string_view text, bool, bool last,
                                    const std::optional<ImapLiteral>& marker) {
    // No response line worth reading is this long: it goes on as it is, and
    // so does a literal it announces.
    if (m_response == Response::kNone)
        StartResponse(text);
    if (m_response != Response::kOwn)
        ToClient(text);
    if (!last)
        return;
    if (marker && (m_response == Response::kData || m_response == Response::kFetch)) {
        m_server.BeginLiteral(marker->size);
        return;
    }
    if (m_response == Response::kOwn)
        OnOwnResponse(m_strSignInTag + " NO the reply is too long\r\n");
    EndResponse();
}

void CImapSession::OnServerLiteral(std::string_view text, bool last) {
    if (!m_filtered.active) {
        ToClient(text);
        return;
    }
    m_nSourceBytes += static_cast<int64_t>(text.size());
    if (m_filtered.passing) {
        ToClient(text);
        m_nTargetBytes += static_cast<int64_t>(text.size());
    } else {
        CollectFiltered(text);
    }
    if (last)
        FinishFiltered();
}

void CImapSession::BeginFiltered(std::string_view head, const ImapLiteral& marker,
                                 ImapSectionInfo section) {
    m_filtered.active = true;
    m_filtered.passing = false;
    m_filtered.head.assign(head);
    m_filtered.marker = marker;
    m_filtered.section = std::move(section);
    m_filtered.scanned = 0;
    m_bInMessage = true;
    m_nSourceBytes = m_nTargetBytes = m_nFilteredBytes = 0;
    if (m_filtered.section.kind == ImapSection::kText) {
        // Not filtered: only counted.
        ToClientCopy(m_filtered.head);
        m_filtered.passing = true;
    }
}

void CImapSession::CollectFiltered(std::string_view text) {
    if (FiltersNeedHeadersOnly()) {
        if (m_strMessageText.empty()) {
            // A header block that came in one read is filtered where it lies.
            if (const std::optional<size_t> end = HeaderEnd(text, 0)) {
                FilterHead(text.substr(0, *end), false);
                PassFiltered(text.substr(*end));
                return;
            }
        }
        AppendToMessage(text);
        const std::optional<size_t> end = HeaderEnd(m_strMessageText, m_filtered.scanned);
        m_filtered.scanned = m_strMessageText.size() > 2 ? m_strMessageText.size() - 2 : 0;
        if (end) {
            const std::string_view all = Keep(std::move(m_strMessageText));
            ClearCollected();
            FilterHead(all.substr(0, *end), false);
            PassFiltered(all.substr(*end));
            return;
        }
    } else {
        AppendToMessage(text);
    }
    CHeaderBudget::ForThread().SetHeld(this, m_strMessageText.size());
    if (m_strMessageText.size() > kMaxMessageText)
        GiveUpFiltering();
}

void CImapSession::FilterHead(std::string_view text, bool whole) {
    const int64_t target = m_nTargetBytes;
    COutputBatch filteredOut;
    FilterInto(text, whole, filteredOut);
    std::string filtered;
    for (const std::string_view piece : filteredOut.Take())
        filtered.append(piece);
    filteredOut.Clear();
    const ImapSectionInfo& section = m_filtered.section;
    if (section.kind == ImapSection::kFields || section.kind == ImapSection::kFieldsNot) {
        // What the client asked for, so that its list of fields agrees with
        // the same message fetched whole.
        filtered = CutBackFields(filtered, section.fields, section.kind == ImapSection::kFields);
    }
    const uint64_t rest = m_filtered.marker.size - text.size();
    if (rest > UINT64_MAX - filtered.size()) {
        // A count no message has: it goes on as it came.
        ToClientCopy(m_filtered.head);
        ToClientCopy(text);
        m_nTargetBytes = target + static_cast<int64_t>(text.size());
        m_filtered.passing = true;
        return;
    }
    ToClientCopy(WithLiteralSize(m_filtered.head, m_filtered.marker, rest + filtered.size()));
    ToClientCopy(filtered);
    m_nTargetBytes = target + static_cast<int64_t>(filtered.size());
    m_filtered.passing = true;
}

void CImapSession::PassFiltered(std::string_view text) {
    ToClient(text);
    m_nTargetBytes += static_cast<int64_t>(text.size());
    m_filtered.passing = true;
}

void CImapSession::ClearCollected() {
    m_strMessageText.clear();
    m_nMessageLength = 0;
    m_filtered.scanned = 0;
    CHeaderBudget::ForThread().SetHeld(this, 0);
}

void CImapSession::GiveUpFiltering() {
    // Too long to filter: it goes on as it came, and the user hears of it.
    ReportUnfiltered(m_strMessageText);
    ToClientCopy(m_filtered.head);
    const std::string_view all = Keep(std::move(m_strMessageText));
    ClearCollected();
    PassFiltered(all);
}

void CImapSession::CountFetchedText() {
    // The text of the message whose header block came last completes it.
    if (!m_lastHeader.number.empty() && m_lastHeader.number == m_strFetchNumber) {
        m_nSourceBytes += m_lastHeader.source;
        m_nTargetBytes += m_lastHeader.target;
        m_nFilteredBytes += m_lastHeader.filtered;
        m_lastHeader = FetchedHeader();
        CountMessage();
        return;
    }
    m_nSourceBytes = m_nTargetBytes = m_nFilteredBytes = 0;
}

void CImapSession::FinishFiltered() {
    if (!m_filtered.passing) {
        // The literal ended before its header end (or the filters want all
        // of it).
        const std::string_view all = Keep(std::move(m_strMessageText));
        ClearCollected();
        FilterHead(all, !FiltersNeedHeadersOnly());
    }
    switch (m_filtered.section.kind) {
        case ImapSection::kMessage:
            CountMessage();
            if (m_lastHeader.number == m_strFetchNumber)
                m_lastHeader = FetchedHeader();
            break;
        case ImapSection::kHeader:
            m_lastHeader = {m_strFetchNumber, m_nSourceBytes, m_nTargetBytes, m_nFilteredBytes};
            m_nSourceBytes = m_nTargetBytes = m_nFilteredBytes = 0;
            break;
        case ImapSection::kText:
            CountFetchedText();
            break;
        default:
            m_nSourceBytes = m_nTargetBytes = m_nFilteredBytes = 0;
            break;
    }
    m_filtered = Filtered();
    m_bInMessage = false;
}
