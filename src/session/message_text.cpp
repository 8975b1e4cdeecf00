// The text of a message (or of a multi-line reply) from the message source:
// where it ends, its header block collected, filtered and rebuilt, the rest
// streamed on as it comes, and the bounds on what is held meanwhile.
#include <algorithm>

#include "config/options.h"
#include "filter/filter_list.h"
#include "message/mail_message.h"
#include "session/capability_filter.h"
#include "session/header_budget.h"
#include "session/mail_session.h"
#include "util/text.h"

namespace {
// Headers that filters add or lengthen, so that the rebuilt text rarely has
// to move.
constexpr size_t kRebuildRoom = 1024;
// A collected message's room kept between messages.
constexpr size_t kKeptMessageCapacity = 64 * 1024;

// The message being filtered, kept from one message to the next for the
// room its header fields have grown.
CMailMessage& ReusedMessage() {
    static CMailMessage message;
    message.Clear();
    return message;
}

bool FiltersNeedHeadersOnly() {
    CFilterList* filters = GetFilterList();
    return filters == nullptr || filters->HeadersOnly();
}

// Just past the blank line that ends the header block, looking from `from`
// on; a bare LF ends a line here as it does for mail programs.
std::optional<size_t> FindHeaderEnd(std::string_view text, size_t from) {
    if (from == 0) {
        if (text.starts_with("\r\n"))
            return 2;
        if (text.starts_with("\n"))
            return 1;
    }
    for (size_t lf = text.find('\n', from); lf != std::string_view::npos;
         lf = text.find('\n', lf + 1)) {
        if (lf + 1 < text.size() && text[lf + 1] == '\n')
            return lf + 2;
        if (lf + 2 < text.size() && text[lf + 1] == '\r' && text[lf + 2] == '\n')
            return lf + 3;
    }
    return std::nullopt;
}

// The Message-ID of a header block, for the log; empty when it has none.
std::string FindMessageId(std::string_view text) {
    static constexpr std::string_view kName = "message-id:";
    for (size_t at = 0; at < text.size();) {
        const size_t lf = text.find('\n', at);
        const std::string_view line =
            text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
        if (IsCommandWord(line.substr(0, kName.size()), kName, CaseRule::kIgnoreCase)) {
            std::string_view id = line.substr(kName.size());
            while (!id.empty() && (id.front() == ' ' || id.front() == '\t'))
                id.remove_prefix(1);
            while (!id.empty() && (id.back() == '\r' || id.back() == ' '))
                id.remove_suffix(1);
            return std::string(id.substr(0, 200));
        }
        if (lf == std::string_view::npos)
            break;
        at = lf + 1;
    }
    return {};
}
}  // namespace

void CMailSession::BeginText(Text kind, std::string_view head) {
    m_text = kind;
    m_scanner.Begin();
    m_bPassThrough = false;
    m_nHeaderScan = 0;
    if (kind == Text::kMessage || kind == Text::kPreview) {
        m_bInMessage = true;
    } else if (kind == Text::kCapabilities) {
        m_strHeldReply.assign(head);
    }
}

size_t CMailSession::FeedText(std::string_view data, COutputBatch& out) {
    const size_t size = data.size();
    size_t held = 0;
    if (m_scanner.HasHeld()) {
        // Bytes that may have begun the terminator go before this read's.
        std::string joined = m_scanner.TakeHeld();
        held = joined.size();
        joined.append(data);
        data = Keep(std::move(joined));
    }
    // Bytes of `data` (held bytes first) gone through so far.
    size_t done = 0;
    while (done < data.size()) {
        const std::string_view rest = data.substr(done);
        const CDotScanner::Step step = m_scanner.Next(rest);
        Deliver(rest.substr(0, step.length), out);
        if (step.event == CDotScanner::Event::kHold)
            break;
        if (step.event == CDotScanner::Event::kEnd) {
            // The bytes after the terminator belong to what follows it.
            const size_t consumed = done + step.length + step.terminator - held;
            if (m_text == Text::kMessage)
                m_nSourceBytes += static_cast<int64_t>(consumed);
            FinishText(rest.substr(step.length, step.terminator), out);
            return consumed;
        }
        if (step.event == CDotScanner::Event::kStuff) {
            // A lone dot a lenient peer could end the text at: doubled.
            m_roundKeep.emplace_back(".");
            Deliver(m_roundKeep.back(), out);
        }
        done += step.length;
    }
    const size_t consumed = size;
    if (m_text == Text::kMessage)
        m_nSourceBytes += static_cast<int64_t>(consumed);
    return consumed;
}

void CMailSession::Deliver(std::string_view piece, COutputBatch& out) {
    if (piece.empty())
        return;
    switch (m_text) {
        case Text::kNone:
            break;
        case Text::kRelay:
            out.AddView(piece);
            break;
        case Text::kCapabilities:
            m_strHeldReply.append(piece);
            if (m_strHeldReply.size() > kMaxHeldReply) {
                // No capability list is this long: it goes on as it is.
                out.AddView(Keep(std::move(m_strHeldReply)));
                m_strHeldReply.clear();
                m_text = Text::kRelay;
            }
            break;
        case Text::kMessage:
        case Text::kPreview:
            if (m_bPassThrough) {
                out.AddView(piece);
                m_nTargetBytes += static_cast<int64_t>(piece.size());
            } else {
                Collect(piece, out);
            }
            break;
    }
}

void CMailSession::Collect(std::string_view piece, COutputBatch& out) {
    const bool headersOnly = FiltersNeedHeadersOnly();
    if (headersOnly) {
        std::optional<size_t> end;
        if (m_strMessageText.empty()) {
            // A header block that came in one read is filtered where it lies.
            end = FindHeaderEnd(piece, 0);
            if (end) {
                FilterInto(piece.substr(0, *end), false, out);
                m_bPassThrough = true;
                const std::string_view body = piece.substr(*end);
                out.AddView(body);
                m_nTargetBytes += static_cast<int64_t>(body.size());
                return;
            }
        }
        const size_t scanFrom = m_nHeaderScan;
        AppendToMessage(piece);
        end = FindHeaderEnd(m_strMessageText, scanFrom);
        m_nHeaderScan = m_strMessageText.size() > 2 ? m_strMessageText.size() - 2 : 0;
        if (end) {
            std::string_view text = Keep(std::move(m_strMessageText));
            SetCollected({});
            FilterInto(text.substr(0, *end), false, out);
            m_bPassThrough = true;
            out.AddView(text.substr(*end));
            m_nTargetBytes += static_cast<int64_t>(text.size() - *end);
            return;
        }
    } else {
        AppendToMessage(piece);
    }
    CHeaderBudget::ForThread().SetHeld(this, m_strMessageText.size());
    if (m_strMessageText.size() > kMaxMessageText)
        GiveUpFiltering(out);
}

void CMailSession::SetCollected(std::string&& text) {
    m_strMessageText = std::move(text);
    m_nMessageLength = static_cast<int32_t>(m_strMessageText.size());
    m_nHeaderScan = 0;
    CHeaderBudget::ForThread().SetHeld(this, m_strMessageText.size());
}

void CMailSession::GiveUpFiltering(COutputBatch& out) {
    // Too long to filter: the text goes on as it came, and the user hears of
    // it, so no message passes unfiltered without a word.
    const std::string id = FindMessageId(m_strMessageText);
    const std::string text = "A message passed unfiltered: its " +
                             std::string(FiltersNeedHeadersOnly() ? "header block" : "text") +
                             " is over " + std::to_string(kMaxMessageText / (1024 * 1024)) +
                             " MB (Message-ID " + (id.empty() ? "none" : id) + ")";
    m_owner.OnUnfilteredMessage(*this, text);
    CStatistics delta;
    delta.m_nUnfilteredMessages = 1;
    GetOptions().AddStatistics(delta);
    const std::string_view kept = Keep(std::move(m_strMessageText));
    SetCollected({});
    out.AddView(kept);
    m_nTargetBytes += static_cast<int64_t>(kept.size());
    m_bPassThrough = true;
}

void CMailSession::FinishText(std::string_view terminator, COutputBatch& out) {
    const Text kind = m_text;
    switch (kind) {
        case Text::kNone:
            break;
        case Text::kRelay:
            out.AddView(terminator);
            break;
        case Text::kCapabilities: {
            m_strHeldReply.append(terminator);
            std::string reply = FilterPop3Capabilities(m_strHeldReply);
            if (TakesLogin())
                reply = AdvertisePop3Login(reply, &m_strServerMechanisms);
            out.AddCopy(reply);
            m_strHeldReply.clear();
            m_strHeldReply.shrink_to_fit();
            break;
        }
        case Text::kMessage:
        case Text::kPreview:
            if (!m_bPassThrough) {
                // The whole message came before its header end (or the
                // filters want all of it).
                std::string_view text = Keep(std::move(m_strMessageText));
                SetCollected({});
                FilterInto(text, !FiltersNeedHeadersOnly(), out);
            }
            out.AddView(terminator);
            m_nTargetBytes += static_cast<int64_t>(terminator.size());
            break;
    }
    m_text = Text::kNone;
    m_bPassThrough = false;
    if (m_strMessageText.capacity() > kKeptMessageCapacity) {
        m_strMessageText.clear();
        m_strMessageText.shrink_to_fit();
    }
    OnTextEnd(kind);
}

void CMailSession::OnTextEnd(Text kind) {
    if (kind == Text::kMessage) {
        m_bInMessage = false;
        CountMessage();
    } else if (kind == Text::kPreview) {
        m_bInMessage = false;
        m_nSourceBytes = m_nTargetBytes = m_nFilteredBytes = 0;
    }
    ReplyDone();
}

void CMailSession::FilterInto(std::string_view text, bool whole, COutputBatch& out) {
    m_nFilteredBytes += static_cast<int64_t>(text.size());
    CFilterList* filters = m_owner.IsFiltering() ? GetFilterList() : nullptr;
    CMailMessage& message = ReusedMessage();
    std::string& owned = out.Owned();
    const size_t from = owned.size();
    if (!whole) {
        // Only the header block is taken apart; what follows it goes on as
        // it lies.
        const size_t bodyAt = message.ParseHeaders(text);
        owned.reserve(from + bodyAt + kRebuildRoom);
        if (filters != nullptr)
            filters->ApplyToMessage(message, FilterProtocol());
        message.AppendHeaderBlock(owned);
        out.AddOwned(from);
        const std::string_view rest = text.substr(bodyAt);
        out.AddView(rest);
        m_nTargetBytes += static_cast<int64_t>(rest.size());
    } else {
        message.Parse(text);
        if (filters != nullptr)
            filters->ApplyToMessage(message, FilterProtocol());
        owned.append(message.ToString());
        out.AddOwned(from);
    }
    m_nTargetBytes += static_cast<int64_t>(owned.size() - from);
}

std::optional<size_t> CMailSession::HeaderEnd(std::string_view text, size_t from) {
    return FindHeaderEnd(text, from);
}

void CMailSession::ReportUnfiltered(std::string_view collected) {
    const std::string id = FindMessageId(collected);
    m_owner.OnUnfilteredMessage(*this, "A message passed unfiltered: its header block is over " +
                                           std::to_string(kMaxMessageText / (1024 * 1024)) +
                                           " MB (Message-ID " + (id.empty() ? "none" : id) + ")");
    CStatistics delta;
    delta.m_nUnfilteredMessages = 1;
    GetOptions().AddStatistics(delta);
}
