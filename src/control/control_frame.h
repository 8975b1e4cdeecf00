// Wire format of the control channel between the server and its control
// client. Each window-message-like exchange is one frame on a Unix stream
// socket; all integers are little-endian.
//
//   offset size field
//        0    4 magic    0x4643564D ("MVCF"): garbage is rejected at once
//        4    1 kind     1 send (a reply is expected), 2 post (no reply),
//                        3 record (WM_COPYDATA, a reply is expected), 4 reply
//        5    3 zero
//        8    4 message  window message number (WM_USER + code for commands,
//                        WM_COPYDATA for records; for a reply: the message answered)
//       12    4 length   number of record bytes following the header
//                        (records only, at most kMaxRecordLength; 0 otherwise)
//       16    8 wParam   signed
//       24    8 lParam   signed; for a record: its code (dwData);
//                        for a reply: the receiver's result
//       32    …          record bytes
//
// A sender opens one connection per exchange: it writes one frame and, for a
// send or a record, reads exactly one reply frame back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint32_t kControlFrameMagic = 0x4643564D;
inline constexpr size_t kControlHeaderSize = 32;
// Records carry at most a status record or a short text; anything longer is hostile.
inline constexpr size_t kMaxRecordLength = 64 * 1024;

// Window message numbers the channel knows.
inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmWinIniChange = 0x001A;
inline constexpr uint32_t kWmCopyData = 0x004A;
inline constexpr uint32_t kWmDisplayChange = 0x007E;
inline constexpr uint32_t kWmUser = 0x0400;

enum class FrameKind : uint8_t { kSend = 1, kPost = 2, kRecord = 3, kReply = 4 };

struct ControlFrame {
    FrameKind kind = FrameKind::kSend;
    uint32_t message = 0;
    int64_t wParam = 0;
    int64_t lParam = 0;
    std::string record;  // record bytes (kind kRecord only)
};

// Serialises a frame; a record longer than kMaxRecordLength is not encodable (nullopt).
std::optional<std::string> EncodeFrame(const ControlFrame& frame);

// Collects bytes from a stream and cuts them into frames. Holds at most one
// header plus one maximal record. Once a malformed header is seen the decoder
// stays failed: the connection must be dropped.
class ControlFrameDecoder {
  public:
    enum class Result { kFrame, kNeedMore, kMalformed };

    // Appends received bytes.
    void Feed(std::string_view bytes);
    // Takes the next complete frame out of the buffered bytes.
    Result Next(ControlFrame& frame);
    // Bytes buffered but not yet consumed.
    size_t Pending() const { return m_buffer.size() - m_nConsumed; }
    bool Failed() const { return m_bFailed; }

  private:
    std::string m_buffer;
    size_t m_nConsumed = 0;
    bool m_bFailed = false;
};
