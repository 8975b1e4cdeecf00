/*
 * Converts ControlFrame values to and from the 32-byte little-endian header plus record bytes.
 * EncodeFrame writes the header fields in offset order and appends the record only for record
 * frames. ControlFrameDecoder takes stream bytes through Feed and hands out whole frames one at a
 * time through Next, which checks the header before it waits for the body. Callers feed bytes,
 * then call Next until it stops returning kFrame; after kMalformed the decoder ignores all later
 * input.
 */
#include "control/control_frame.h"

namespace {

// The low byte goes first: 0x4643564D is written as the bytes 4D 56 43 46.
void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Shifting the unsigned copy writes the two's-complement bits, so -1 becomes eight 0xFF bytes.
void PutI64(std::string& out, int64_t value) {
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetU32(std::string_view in, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t{static_cast<uint8_t>(in[at + i])} << (8 * i);
    return v;
}

int64_t GetI64(std::string_view in, size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t{static_cast<uint8_t>(in[at + i])} << (8 * i);
    // This undoes PutI64's cast, so eight 0xFF bytes read back as -1.
    return static_cast<int64_t>(v);
}

bool KnownKind(uint8_t kind) {
    // This relies on the kinds being the consecutive values 1 to 4; a kind of 0 or 5 fails.
    return kind >= static_cast<uint8_t>(FrameKind::kSend) &&
           kind <= static_cast<uint8_t>(FrameKind::kReply);
}

}  // namespace

std::optional<std::string> EncodeFrame(const ControlFrame& frame) {
    const std::string empty;
    // A non-record frame ignores its record text, so its length field is 0, which Next requires.
    const std::string& record = frame.kind == FrameKind::kRecord ? frame.record : empty;
    // A record of exactly kMaxRecordLength bytes is still accepted.
    if (record.size() > kMaxRecordLength)
        return std::nullopt;
    std::string out;
    out.reserve(kControlHeaderSize + record.size());
    PutU32(out, kControlFrameMagic);
    out += static_cast<char>(frame.kind);
    // These padding bytes must be zero, or Next rejects the frame.
    out.append(3, '\0');
    PutU32(out, frame.message);
    PutU32(out, static_cast<uint32_t>(record.size()));
    PutI64(out, frame.wParam);
    PutI64(out, frame.lParam);
    out += record;
    return out;
}

void ControlFrameDecoder::Feed(std::string_view bytes) {
    if (m_bFailed)
        return;
    // Drop what was consumed before growing, so the buffer stays within one frame.
    if (m_nConsumed > 0) {
        // Earlier frames' bytes are dropped only here, because frames returned by Next were copied
        // out.
        m_buffer.erase(0, m_nConsumed);
        m_nConsumed = 0;
    }
    m_buffer.append(bytes);
}

ControlFrameDecoder::Result ControlFrameDecoder::Next(ControlFrame& frame) {
    if (m_bFailed)
        return Result::kMalformed;
    std::string_view pending = std::string_view(m_buffer).substr(m_nConsumed);
    // Fewer than 32 unread bytes cannot be a header yet.
    if (pending.size() < kControlHeaderSize) {
        // A partial header that is already wrong need not wait for the rest.
        if (pending.size() >= 4 && GetU32(pending, 0) != kControlFrameMagic)
            m_bFailed = true;
        return m_bFailed ? Result::kMalformed : Result::kNeedMore;
    }
    uint8_t kind = static_cast<uint8_t>(pending[4]);
    uint32_t length = GetU32(pending, 12);
    bool recordKind = kind == static_cast<uint8_t>(FrameKind::kRecord);
    if (GetU32(pending, 0) != kControlFrameMagic || !KnownKind(kind) || pending[5] != 0 ||
        pending[6] != 0 || pending[7] != 0 || length > kMaxRecordLength ||
        (!recordKind && length != 0)) {
        m_bFailed = true;
        return Result::kMalformed;
    }
    // Example: a valid header announcing 100 record bytes needs 132 bytes in total. Until they
    // arrive nothing is consumed, and the header is checked again on the next call.
    if (pending.size() < kControlHeaderSize + length)
        return Result::kNeedMore;
    frame.kind = static_cast<FrameKind>(kind);
    frame.message = GetU32(pending, 8);
    frame.wParam = GetI64(pending, 16);
    frame.lParam = GetI64(pending, 24);
    frame.record.assign(pending.substr(kControlHeaderSize, length));
    m_nConsumed += kControlHeaderSize + length;
    return Result::kFrame;
}
