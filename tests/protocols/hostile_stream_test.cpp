// Hostile frames on a connected controller stream (protocol 5 over TCP on
// 127.0.0.1): a table of what a replaying or forging peer can send, each with what
// it may cause (acknowledgements, keys typed, whether the session survives).
// Several events in one packet share its seq and are all carried out; a packet
// already seen is acknowledged again and carried out no more.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "protocol_fixture.h"

using namespace protocols_test;
using bmphone::Phone;

namespace {

constexpr const char* DEVICE = "stream-phone";

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

struct stream_case {
    const char* name;
    // The bytes to send, built with the phone's cookie; fresh is a seq above any used.
    std::function<std::string(Phone& phone, std::int64_t fresh)> bytes;
    std::size_t oks;   // OK messages back
    std::size_t taps;  // keys typed
    bool stays;        // the session is still there afterwards
};

void PrintTo(const stream_case& c, std::ostream* out) {
    *out << c.name;
}

// One signed frame of op with the given members and seq.
std::string signed_frame(Phone& phone, const char* op, const std::string& members,
                         std::int64_t seq) {
    return bmphone::build_frame(
        bmphone::sign_envelope(phone.packet(op, members, 0, seq), phone.cookie()));
}

const stream_case STREAM_CASES[] = {
    {"ReplayedKeyIsNotTypedTwice",
     [](Phone& phone, std::int64_t fresh) {
         const std::string frame = signed_frame(phone, "KEY", R"("value":"A")", fresh);
         return frame + frame;
     },
     2, 1, true},
    {"OlderKeyIsNotTyped",
     [](Phone& phone, std::int64_t fresh) {
         return signed_frame(phone, "KEY", R"("value":"A")", fresh + 1) +
                signed_frame(phone, "KEY", R"("value":"B")", fresh);
     },
     2, 1, true},
    {"KeyAtOrBelowZeroIsNotTyped",
     [](Phone& phone, std::int64_t) {
         return signed_frame(phone, "KEY", R"("value":"A")", 0) +
                signed_frame(phone, "KEY", R"("value":"A")", -3);
     },
     2, 0, true},
    {"ReplayedPadTapIsNotTypedTwice",
     [](Phone& phone, std::int64_t fresh) {
         const std::string frame = signed_frame(phone, "PAD", R"("value":"a")", fresh);
         return frame + frame;
     },
     2, 1, true},
    {"EveryTapOfOnePacketIsTyped",
     [](Phone& phone, std::int64_t fresh) {
         return signed_frame(phone, "PAD", R"("value":["a","a","b"])", fresh);
     },
     1, 3, true},
    {"ReplayedTapsOfOnePacketAreNotTypedAgain",
     [](Phone& phone, std::int64_t fresh) {
         const std::string frame = signed_frame(phone, "PAD", R"("value":["a","b"])", fresh);
         return frame + frame;
     },
     2, 2, true},
    {"TamperedSignatureIsIgnored",
     [](Phone& phone, std::int64_t fresh) {
         std::string envelope = bmphone::sign_envelope(
             phone.packet("KEY", R"("value":"A")", 0, fresh), phone.cookie());
         const std::size_t digit = envelope.find("\"sig\":\"") + 7 + 39;
         envelope[digit] = envelope[digit] == '0' ? '1' : '0';
         return bmphone::build_frame(envelope);
     },
     0, 0, true},
    {"BareKeyIsIgnored",
     [](Phone& phone, std::int64_t fresh) {
         return bmphone::build_frame(phone.packet("KEY", R"("value":"A")", 0, fresh));
     },
     0, 0, true},
};

class HostileStream : public ::testing::TestWithParam<stream_case> {};

TEST_P(HostileStream, CausesOnlyWhatItMay) {
    const stream_case& c = GetParam();
    std::unique_ptr<bmtest::TestServer> server(make_server());
    auto phone = pair_new(*server, 5, DEVICE);
    ASSERT_TRUE(phone);
    give_document(*server, *phone);
    ASSERT_TRUE(phone->wait_op("SPD", bmtest::PATIENCE_S));
    const std::size_t taps_before = count_of(server->injector_log(), "key tap");

    ASSERT_TRUE(phone->send_raw(c.bytes(*phone, phone->peek_seq() + 100)));
    // The cases use seq 0 themselves; -1 is as inert and tells the fence apart.
    EXPECT_EQ(oks_in(until_fence(*phone, -1)).size(), c.oks);
    EXPECT_EQ(count_of(server->injector_log(), "key tap") - taps_before, c.taps)
        << server->injector_log();
    EXPECT_EQ(with_client(*server, DEVICE, [](bm_client*) {}), c.stays);
}

INSTANTIATE_TEST_SUITE_P(Frames, HostileStream, ::testing::ValuesIn(STREAM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
