// The frame scanner of the controller stream: frames as phones send them, cut,
// stuffed, repeated and broken, fed whole and one byte at a time.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "controllers/transport.h"

namespace {

// Gives a view of the string's bytes as the unsigned span that frame_scan reads, without copying;
// the string must outlive the span.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A stuffed frame with the length field given explicitly.
std::string frame(const std::string& payload, unsigned length) {
    // The two big-endian length bytes go through the same stuffing as the payload. Length 192
    // (0x00C0) becomes 00 DB DC, so that frame is 197 bytes.
    std::string raw;
    raw.push_back(static_cast<char>(length >> 8));
    raw.push_back(static_cast<char>(length & 0xFF));
    raw += payload;
    // Each frame opens and closes with 0xC0. Inside it, 0xC0 becomes DB DC and 0xDB becomes DB DD.
    // For example, frame("{}") is C0 00 02 { } C0, six bytes.
    std::string out = "\xC0";
    for (char c : raw) {
        if (c == '\xC0') out += "\xDB\xDC";
        else if (c == '\xDB') out += "\xDB\xDD";
        else out.push_back(c);
    }
    return out + "\xC0";
}
std::string frame(const std::string& payload) {
    return frame(payload, static_cast<unsigned>(payload.size()));
}

struct ScanResult {
    std::vector<std::string> frames;
    FrameStatus last = FrameStatus::NeedMore;
    std::size_t consumed = 0;  // on NeedMore: where the kept bytes start
    std::size_t error_at = 0;
};

// One cursor is kept across calls, so each Frame result hands out the next payload. The loop stops
// at the first NeedMore or Error, and consumed then marks where unfinished bytes would be kept.
ScanResult scan_all(const std::string& bytes) {
    ScanResult result;
    FrameCursor cursor;
    std::string payload;
    for (;;) {
        result.last = frame_scan(as_bytes(bytes), cursor, payload, &result.error_at);
        if (result.last != FrameStatus::Frame) break;
        result.frames.push_back(payload);
    }
    result.consumed = cursor.consumed;
    return result;
}

struct ScanCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> frames;
    FrameStatus last;
    // In the figures below, two frames of 11 and 6 bytes give 17. In unfinished_kept_from_its_end,
    // 8 is the offset of the unfinished frame's opening C0, after six frame bytes and "zz". For
    // end_before_length_complete, 5 is the offset of the closing C0 that comes before the third
    // payload byte.
    std::size_t consumed_or_error;  // NeedMore: consumed; Error: offending offset
};

// Test listings show the case's name, not its bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

const std::string LONG_TEXT(8192, 'x');

// LONG_TEXT fills a frame exactly to the accepted maximum: 8192 bytes, which is 0x2000, need no
// stuffing and give 8196. Length 8193 is refused at offset 2, the length's second byte.
std::vector<ScanCase> cases() {
    return {
        {"one", frame("{}"), {"{}"}, FrameStatus::NeedMore, 6},
        {"two_back_to_back", frame("{\"a\":1}") + frame("[]"), {"{\"a\":1}", "[]"},
         FrameStatus::NeedMore, 17},
        {"noise_before_and_between", "xyz" + frame("{}") + "\x01\x02" + frame("[]"),
         {"{}", "[]"}, FrameStatus::NeedMore, 17},
        {"repeated_opening_end", "\xC0\xC0\xC0" + frame("{}").substr(1), {"{}"},
         FrameStatus::NeedMore, 8},
        {"end_between_length_bytes", std::string("\xC0\x00\xC0\x02{}\xC0", 7), {"{}"},
         FrameStatus::NeedMore, 7},
        {"stuffed_payload", frame("a\xC0" "b\xDB" "c"), {"a\xC0" "b\xDB" "c"},
         FrameStatus::NeedMore, 11},
        {"stuffed_length_192", frame(std::string(192, 'q')), {std::string(192, 'q')},
         FrameStatus::NeedMore, 197},
        {"stuffed_length_219", frame(std::string(219, 'q')), {std::string(219, 'q')},
         FrameStatus::NeedMore, 224},
        {"largest", frame(LONG_TEXT), {LONG_TEXT}, FrameStatus::NeedMore, 8196},
        {"unfinished_kept_from_its_end", frame("{}") + std::string("zz\xC0\x00\x05{\"a", 8), {"{}"},
         FrameStatus::NeedMore, 8},
        {"only_noise_is_dropped", "garbage", {}, FrameStatus::NeedMore, 7},
        {"length_zero", frame("", 0), {}, FrameStatus::Error, 2},
        {"length_8193", frame(std::string(8193, 'x')), {}, FrameStatus::Error, 2},
        {"end_before_length_complete", frame("{}", 3), {}, FrameStatus::Error, 5},
        {"byte_beyond_length", frame("{}x", 2), {}, FrameStatus::Error, 5},
        {"error_after_good_frame", frame("{}") + frame("", 0), {"{}"}, FrameStatus::Error, 8},
    };
}

class FrameScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(FrameScan, WholeBuffer) {
    const ScanCase& c = GetParam();
    const ScanResult got = scan_all(c.bytes);
    EXPECT_EQ(got.frames, c.frames);
    ASSERT_EQ(got.last, c.last);
    if (c.last == FrameStatus::Error) EXPECT_EQ(got.error_at, c.consumed_or_error);
    else EXPECT_EQ(got.consumed, c.consumed_or_error);
}

// The connection keeps the bytes from the consume mark and rescans them when more
// arrive; delivering the stream one byte at a time must yield the same frames.
TEST_P(FrameScan, OneByteAtATime) {
    // Every arrival rescans the held bytes with a fresh cursor from their start. Erasing the
    // consumed prefix drops the frames already delivered, so none is counted twice, and the
    // unfinished tail is kept. An Error stops the feed, as it ends a connection.
    const ScanCase& c = GetParam();
    std::string held;
    std::vector<std::string> frames;
    FrameStatus last = FrameStatus::NeedMore;
    for (char byte : c.bytes) {
        held.push_back(byte);
        FrameCursor cursor;
        std::string payload;
        for (;;) {
            last = frame_scan(as_bytes(held), cursor, payload);
            if (last != FrameStatus::Frame) break;
            frames.push_back(payload);
        }
        if (last == FrameStatus::Error) break;
        held.erase(0, cursor.consumed);
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(last, c.last);
}

// The lambda turns each case's name into its test name, which gtest requires to be letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Frames, FrameScan, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
