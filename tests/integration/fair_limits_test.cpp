// Limits per source address against a real desktop: idle connections and pairing
// HELLOs from one host (127.0.0.2) never keep a phone at another host (127.0.0.3)
// from connecting or from getting its code; and a new device that does not type
// its code in time is sent BYE and removed, free to start over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controllers/handshake.h"
#include "controllers/transport.h"
#include "session_fixture.h"

using namespace session_test;
using bmphone::Phone;
using bmtest::TestServer;

namespace {

const std::string CROWDED = host(2);  // the host that tries to take every slot
const std::string OTHER = host(3);    // a phone elsewhere

std::size_t connections(const TestServer& srv) {
    std::size_t n = 0;
    srv.call([&] { n = srv->controllers.controller_connections.size(); });
    return n;
}

TEST(FairLimits, IdleConnectionsFromOneHostLeaveRoomForOthers) {
    // The first-frame limit (5 s) stretched, so no idle connection leaves on its own.
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 4.0; });
    std::vector<std::unique_ptr<Phone>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(connect_from(srv, CROWDED));
        ASSERT_TRUE(idle.back()) << i;
    }
    // The desktop closes every connection past the host's share as it accepts it.
    const std::size_t beyond = idle.size() - BM_MAX_UNADMITTED_PER_ADDRESS;
    std::vector<bool> closed(idle.size(), false);
    auto count_closed = [&] {
        for (std::size_t i = 0; i < idle.size(); ++i) {
            if (!closed[i]) closed[i] = idle[i]->wait_closed(0.01);
        }
        return static_cast<std::size_t>(std::count(closed.begin(), closed.end(), true));
    };
    EXPECT_TRUE(bmtest::wait_until([&] { return count_closed() >= beyond; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count_closed(), beyond);
    EXPECT_EQ(connections(srv), BM_MAX_UNADMITTED_PER_ADDRESS);

    Phone phone(phone_options(srv.tcp_port(), 5, "dev-elsewhere", OTHER));
    EXPECT_TRUE(pair(srv, phone)) << phone.last_error();
}

// Pairing HELLOs with made-up device ids, over streams (5) and datagrams (3).
class FairPairing : public ::testing::TestWithParam<int> {};

TEST_P(FairPairing, HellosFromOneHostLeaveCodesForOthers) {
    const int proto = GetParam();
    TestServer srv;
    const int port = proto == 3 ? srv.udp_port() : srv.tcp_port();
    std::vector<std::unique_ptr<Phone>> made_up;
    std::size_t answered = 0;
    for (int i = 0; i < BM_MAX_DEVICES_PAIRING; ++i) {
        auto options = phone_options(port, proto, "made-up-" + std::to_string(i), CROWDED);
        options.auto_ack = false;
        made_up.push_back(std::make_unique<Phone>(options));
        ASSERT_TRUE(made_up.back()->open() && made_up.back()->hello());
        answered += made_up.back()->read_auth(0.5) ? 1 : 0;
    }
    EXPECT_EQ(answered, static_cast<std::size_t>(BM_MAX_DEVICES_PAIRING_PER_ADDRESS));
    EXPECT_EQ(srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN),
              static_cast<std::size_t>(BM_MAX_DEVICES_PAIRING_PER_ADDRESS));

    Phone phone(phone_options(port, proto, "dev-elsewhere", OTHER));
    EXPECT_TRUE(pair(srv, phone)) << phone.last_error();
    // The crowded host gets a slot back once one of its devices has gone.
    if (proto == 3) {
        ASSERT_TRUE(made_up.front()->send_raw("BYE"));
    } else {
        made_up.front()->close();
    }
    ASSERT_TRUE(bmtest::wait_until([&] {
        return client_count(srv) == static_cast<std::size_t>(BM_MAX_DEVICES_PAIRING_PER_ADDRESS);
    }));
    Phone returning(phone_options(port, proto, "made-up-again", CROWDED));
    ASSERT_TRUE(returning.open() && returning.hello());
    EXPECT_TRUE(returning.read_auth());
}

INSTANTIATE_TEST_SUITE_P(Protocols, FairPairing, ::testing::Values(3, 5),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// A new device waits at most 120 s (scaled) for its code.
class PairingWait : public ::testing::TestWithParam<int> {};

TEST_P(PairingWait, UnpairedDeviceIsSentByeAndCanStartOver) {
    constexpr double SCALE = 0.05;  // 120 s -> 6 s; protocol 3 silence limit 1 s
    const int proto = GetParam();
    TestServer srv([&](bm_server_options& o) { o.client_time_scale = SCALE; });
    const int port = proto == 3 ? srv.udp_port() : srv.tcp_port();
    Phone phone(phone_options(port, proto, "dev-slow"));
    ASSERT_TRUE(phone.open() && phone.hello() && phone.read_auth());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(srv.wait_note(NOTE_DISPLAY_PAIRING_SCREEN).has_value());

    // A datagram phone keeps itself alive meanwhile, as phones do.
    std::optional<bmphone::Message> bye;
    while (!bye && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        if (proto == 3) phone.send_raw("noise");
        bye = phone.wait_op("BYE", 0.1);
    }
    ASSERT_TRUE(bye.has_value());
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.9 * BM_PAIRING_WAIT_S * SCALE);
    EXPECT_FALSE(bye->is_signed);
    EXPECT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }));
    EXPECT_TRUE(srv.wait_note(NOTE_REMOVE_PAIRING_SCREEN).has_value());
    if (proto != 3) {
        EXPECT_TRUE(phone.wait_closed());
    }

    // Starting over: a fresh HELLO gets a fresh code, and the code pairs.
    Phone again(phone_options(port, proto, "dev-slow"));
    EXPECT_TRUE(pair(srv, again)) << again.last_error();
    EXPECT_NE(again.nonce(), phone.nonce());
}

INSTANTIATE_TEST_SUITE_P(Protocols, PairingWait, ::testing::Values(3, 5),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

}  // namespace
