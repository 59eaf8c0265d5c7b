// Controller sessions over datagrams (the text protocol) against a real server on
// 127.0.0.1: the handshake line by line, the stop-and-wait queue with its resend
// schedule, and liveness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "controllers/client.h"
#include "session_fixture.h"

using namespace session_test;
using bmtest::TestServer;
using bmtest::UdpPeer;

namespace {

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while ((pos = line.find_first_not_of(" \n", pos)) != std::string::npos) {
        const std::size_t end = line.find_first_of(" \n", pos);
        words.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

std::string hello_line(const std::string& did, const std::string& tag = "V3") {
    return "HELLO 0 5 " + did + " " + tag + " x bind.example Test%20Phone";
}

// The text handshake for "V3" and for "V4" from a phone without a stream, which is
// served in the text protocol as well.
class TextSession : public ::testing::TestWithParam<const char*> {};

TEST_P(TextSession, HandshakeSignedLinesAndBye) {
    TestServer srv;
    UdpPeer phone;
    phone.send_to(srv.udp_port(), "  " + hello_line("dev-T", GetParam()) + "\r\n");

    const auto auth = phone.recv();
    ASSERT_TRUE(auth.has_value());
    const auto a = words_of(*auth);
    ASSERT_EQ(a.size(), 5u) << *auth;
    EXPECT_EQ(*auth, "AUTH " + a[1] + " 0 " + a[3] + " " + a[4] + "\n");
    EXPECT_NEAR(std::stoll(a[1]), now_s(), 5);
    EXPECT_THAT(a[3], ::testing::MatchesRegex("[A-Za-z0-9]{64}"));
    EXPECT_THAT(a[4], ::testing::MatchesRegex("[0-9]{8}'T'[0-9]{6}"));
    phone.send_to(srv.udp_port(), "1 1 OK 0");

    const auto code = srv.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(code.has_value());
    phone.send_to(srv.udp_port(), "CONNECT 0 6 " + sha1_hex(a[3] + code->args[0] + a[4]) + " x");
    const auto confirm = phone.recv();
    ASSERT_TRUE(confirm.has_value());
    const auto c = words_of(*confirm);
    ASSERT_EQ(c.size(), 5u) << *confirm;
    const std::string cookie = c[3];
    EXPECT_EQ(*confirm, "CONFIRM " + c[1] + " 1 " + cookie + " 1\n");
    EXPECT_THAT(cookie, ::testing::MatchesRegex("[A-Za-z0-9]{64}"));
    phone.send_to(srv.udp_port(), "1 2 OK 1");
    EXPECT_TRUE(srv.wait_note(NOTE_CLIENT_CONNECTED).has_value());
    EXPECT_TRUE(srv.wait_note(NOTE_REMOVE_PAIRING_SCREEN).has_value());

    // A signed KEY is acknowledged with an OK line (no newline, its own seq).
    const std::string body = std::to_string(now_s()) + " 7 KEY A";
    phone.send_to(srv.udp_port(), sha1_hex(body + cookie) + " " + body);
    const auto ok = phone.recv();
    ASSERT_TRUE(ok.has_value());
    const auto o = words_of(*ok);
    ASSERT_EQ(o.size(), 4u) << *ok;
    EXPECT_EQ(*ok, o[0] + " 2 OK 7");

    // A signed line far longer than a digest block is verified over its whole text.
    const std::string long_body = std::to_string(now_s()) + " 8 KEY " + std::string(700, 'k');
    phone.send_to(srv.udp_port(), sha1_hex(long_body + cookie) + " " + long_body);
    const auto long_ok = phone.recv();
    ASSERT_TRUE(long_ok.has_value());
    EXPECT_EQ(words_of(*long_ok).back(), "8");

    // A line with a wrong signature is ignored.
    phone.send_to(srv.udp_port(), sha1_hex("forged") + " " + std::to_string(now_s()) + " 9 KEY A");
    // Fence: a signed KEY numbered 0 is acknowledged (and moves nothing); the desktop
    // answers in order, so its OK being the next datagram shows the forged line got none.
    const std::string fence = std::to_string(now_s()) + " 0 KEY";
    phone.send_to(srv.udp_port(), sha1_hex(fence + cookie) + " " + fence);
    const auto fence_ok = phone.recv();
    ASSERT_TRUE(fence_ok.has_value());
    EXPECT_EQ(words_of(*fence_ok).back(), "0") << *fence_ok;

    const std::string bye = std::to_string(now_s()) + " 10 BYE";
    phone.send_to(srv.udp_port(), sha1_hex(bye + cookie) + " " + bye);
    EXPECT_TRUE(srv.wait_note(NOTE_CLIENT_DISCONNECTED).has_value());
    EXPECT_EQ(client_count(srv), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tags, TextSession, ::testing::Values("V3", "V4"),
                         [](const auto& info) { return std::string(info.param); });

TEST(TextHandshake, MalformedHellosAreIgnored) {
    TestServer srv;
    UdpPeer phone;
    for (const std::string line :
         {"HELLO 0 5 dev x bind.example name", "HELLO 0 5 dev V3 x bind.example name extra",
          "HELLO 0 5 dev V5 x bind.example name", "BYE", "   "}) {
        phone.send_to(srv.udp_port(), line);
    }
    // Fence from another socket: the desktop reads its one socket in order and answers
    // each datagram before the next, so once this BYE is here, any answer to the lines
    // above waits in the phone's socket.
    UdpPeer fence;
    fence.send_to(srv.udp_port(), "HELLO 0");
    ASSERT_TRUE(fence.recv().has_value());
    EXPECT_FALSE(phone.recv(0.0).has_value());
    EXPECT_EQ(client_count(srv), 0u);
    // Too few words are answered with a plain BYE.
    phone.send_to(srv.udp_port(), "HELLO 0");
    const auto bye = phone.recv();
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(words_of(*bye).front(), "BYE");
    EXPECT_EQ(bye->back(), '\n');
    EXPECT_EQ(client_count(srv), 0u);
}

// A queued line goes out at 0, 2, 4, 6, 8 and 10 s (scaled) until acknowledged,
// then is dropped; a line queued behind it waits and goes out at once on the OK.
TEST(TextQueue, ResendScheduleAndStopAndWait) {
    constexpr double SCALE = 0.2;
    TestServer srv([&](bm_server_options& o) { o.client_time_scale = SCALE; });
    UdpPeer phone;
    phone.send_to(srv.udp_port(), hello_line("dev-Q"));
    const auto auth = phone.recv();
    ASSERT_TRUE(auth.has_value());
    const auto a = words_of(*auth);
    const auto code = srv.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(code.has_value());

    // CONFIRM is queued behind the unacknowledged AUTH: only AUTH repeats.
    phone.send_to(srv.udp_port(), "CONNECT 0 6 " + sha1_hex(a[3] + code->args[0] + a[4]) + " x");
    const auto repeat = phone.recv(10.0);
    ASSERT_TRUE(repeat.has_value());
    EXPECT_EQ(*repeat, *auth);

    // An OK for a number nothing carries changes nothing; the right one releases
    // CONFIRM at once.
    phone.send_to(srv.udp_port(), "1 1 OK 55");
    phone.send_to(srv.udp_port(), "1 1 OK 0");
    std::optional<std::string> next;
    while ((next = phone.recv(10.0)) && *next == *auth) {
    }
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(words_of(*next).front(), "CONFIRM");

    // Never acknowledged: CONFIRM is sent six times in all, then dropped. The phone
    // keeps itself alive with unsigned noise meanwhile. Once the queue is empty on
    // the loop thread every copy is already in the phone's socket.
    std::vector<std::string> copies{*next};
    auto queue_empty = [&] {
        bool empty = false;
        srv.call([&] {
            const bm_client* client = srv->controllers.client_registry.first();
            empty = client != nullptr && client->pending.empty();
        });
        return empty;
    };
    EXPECT_TRUE(bmtest::wait_until(
        [&] {
            phone.send_to(srv.udp_port(), "noise");
            if (auto d = phone.recv(0.05)) copies.push_back(*d);
            return queue_empty();
        },
        60.0));
    while (auto d = phone.recv(0)) copies.push_back(*d);
    EXPECT_EQ(copies.size(), 6u);
    for (const auto& line : copies) EXPECT_EQ(line, *next);
    EXPECT_EQ(client_count(srv), 1u);
}

// A datagram controller that falls silent is removed after four ping periods.
TEST(TextLiveness, SilentControllerIsRemoved) {
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 0.1; });
    bmphone::Phone phone(phone_options(srv.udp_port(), 3, "dev-quiet"));
    ASSERT_TRUE(pair(srv, phone)) << phone.last_error();
    EXPECT_EQ(client_count(srv), 1u);
    // Datagrams keep it: 20 s scaled is 2 s, shorter than the phone talks for and
    // far longer than the gaps between its datagrams.
    for (int i = 0; i < 25; ++i) {
        phone.send_raw("noise");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(client_count(srv), 1u);
    EXPECT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }, 30.0));
    EXPECT_TRUE(srv.wait_note(NOTE_CLIENT_DISCONNECTED).has_value());
}

}  // namespace
