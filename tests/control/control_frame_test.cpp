/*
 * Checks the control frame wire format from both sides: EncodeFrame turns a ControlFrame into
 * bytes, and a ControlFrameDecoder is given bytes through Feed and hands frames out through Next.
 * Next reports kFrame, kNeedMore or kMalformed, and Pending counts the bytes still held. The tests
 * cover the fixed header layout, streams delivered one byte at a time, the bound on record length,
 * malformed input that stays failed, and a frame that arrives in two parts.
 */
#include "control/control_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A failed encode is marked on the test but still returns an empty string, so the caller goes on
// and reports its own mismatches.
std::string Encode(const ControlFrame& frame) {
    std::optional<std::string> bytes = EncodeFrame(frame);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(std::string());
}

// The code travels in lParam, and a record frame always carries the WM_COPYDATA message.
ControlFrame Record(int64_t code, std::string bytes) {
    ControlFrame frame;
    frame.kind = FrameKind::kRecord;
    frame.message = kWmCopyData;
    frame.lParam = code;
    frame.record = std::move(bytes);
    return frame;
}

}  // namespace

TEST(ControlFrame, HeaderIsLittleEndianAtFixedOffsets) {
    // The 4-byte record and wParam -2 make every field's bytes easy to spot: -2 as a little-endian
    // 64-bit value is FE followed by seven FF.
    ControlFrame frame = Record(8, std::string("\x14\0\0\0", 4));
    frame.wParam = -2;
    std::string bytes = Encode(frame);
    ASSERT_EQ(bytes.size(), kControlHeaderSize + 4);
    // The 4-byte magic comes first and the kind is at offset 4. The tests below show that byte 6
    // is padding that must be zero.
    EXPECT_EQ(bytes.substr(0, 4), "MVCF");
    EXPECT_EQ(bytes[4], 3);
    EXPECT_EQ(bytes.substr(8, 4), std::string("\x4A\0\0\0", 4));   // WM_COPYDATA
    EXPECT_EQ(bytes.substr(12, 4), std::string("\x04\0\0\0", 4));  // record length
    EXPECT_EQ(bytes.substr(16, 8), std::string(8, '\xFF').replace(0, 1, "\xFE"));
    EXPECT_EQ(bytes.substr(24, 8), std::string("\x08\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(bytes.substr(32), std::string("\x14\0\0\0", 4));
}

TEST(ControlFrame, EveryKindSurvivesBytewiseDelivery) {
    // The extreme 64-bit values check that wParam and lParam keep their full range, both signed
    // and unsigned.
    ControlFrame send{FrameKind::kSend, kWmUser + 5, 1, 3, {}};
    ControlFrame post{FrameKind::kPost, kWmUser + 11, INT64_MIN, INT64_MAX, {}};
    ControlFrame reply{FrameKind::kReply, kWmUser + 9, 0, -2, {}};
    std::vector<ControlFrame> frames = {send, post, Record(15, "Stop all active connections?"),
                                        reply, Record(12, std::string(kMaxRecordLength, 'x'))};
    std::string stream;
    for (const ControlFrame& f : frames)
        stream += Encode(f);

    ControlFrameDecoder decoder;
    std::vector<ControlFrame> got;
    // Feeding one byte at a time makes the decoder wait at every offset inside a header and inside
    // a record.
    for (char c : stream) {
        decoder.Feed(std::string_view(&c, 1));
        ControlFrame frame;
        // One byte may finish a frame, so the loop drains every frame that is ready before the
        // next byte arrives.
        while (decoder.Next(frame) == ControlFrameDecoder::Result::kFrame)
            got.push_back(frame);
        // Never more than one frame's worth waits in the decoder.
        ASSERT_LE(decoder.Pending(), kControlHeaderSize + kMaxRecordLength);
    }
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(got[i].kind, frames[i].kind) << i;
        EXPECT_EQ(got[i].message, frames[i].message) << i;
        EXPECT_EQ(got[i].wParam, frames[i].wParam) << i;
        EXPECT_EQ(got[i].lParam, frames[i].lParam) << i;
        EXPECT_EQ(got[i].record, frames[i].record) << i;
    }
    // Once the last frame is read, no partial bytes are left behind.
    EXPECT_EQ(decoder.Pending(), 0u);
}

TEST(ControlFrame, OversizedRecordIsNotEncodable) {
    // The bound is inclusive: a record of exactly kMaxRecordLength bytes encodes in the test
    // above, but one more byte is refused.
    EXPECT_FALSE(EncodeFrame(Record(8, std::string(kMaxRecordLength + 1, 'x'))).has_value());
}

TEST(ControlFrame, MalformedHeadersFailForGood) {
    std::string good = Encode(ControlFrame{FrameKind::kSend, kWmUser + 1, 0, 0, {}});
    auto with = [&good](size_t at, std::string bytes) {
        std::string copy = good;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each case differs from a valid send frame in one point. The kind byte is set to 3 where a
    // record is needed, so that only the length field is wrong.
    const Case cases[] = {
        {"text instead of a frame", "GET / HTTP/1.0\r\n\r\n" + std::string(20, 'x')},
        {"wrong magic, short", "MVCX"},
        {"unknown kind 0", with(4, std::string(1, '\0'))},
        {"unknown kind 9", with(4, "\x09")},
        {"padding not zero", with(6, "\x01")},
        {"absurd record length", with(4, "\x03").replace(12, 4, "\xFF\xFF\xFF\x7F")},
        {"one past the bound", with(4, "\x03").replace(12, 4, std::string("\x01\x00\x01\x00", 4))},
        {"length on a send", with(12, "\x01")},
    };
    for (const Case& c : cases) {
        ControlFrameDecoder decoder;
        decoder.Feed(c.bytes);
        ControlFrame frame;
        EXPECT_EQ(decoder.Next(frame), ControlFrameDecoder::Result::kMalformed) << c.name;
        // Later good bytes do not revive it: the stream is out of step.
        decoder.Feed(good);
        EXPECT_EQ(decoder.Next(frame), ControlFrameDecoder::Result::kMalformed) << c.name;
        EXPECT_TRUE(decoder.Failed()) << c.name;
    }
}

TEST(ControlFrame, TruncatedFrameWaitsForTheRest) {
    std::string bytes = Encode(Record(12, "Unable to listen on port(s): 25"));
    ControlFrameDecoder decoder;
    // Everything but the final record byte has arrived, so the decoder reports kNeedMore and keeps
    // what it has.
    decoder.Feed(std::string_view(bytes).substr(0, bytes.size() - 1));
    ControlFrame frame;
    EXPECT_EQ(decoder.Next(frame), ControlFrameDecoder::Result::kNeedMore);
    decoder.Feed(std::string_view(bytes).substr(bytes.size() - 1));
    ASSERT_EQ(decoder.Next(frame), ControlFrameDecoder::Result::kFrame);
    EXPECT_EQ(frame.record, "Unable to listen on port(s): 25");
}
