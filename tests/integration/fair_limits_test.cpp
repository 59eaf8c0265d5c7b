// Limits per source address against a real desktop: idle connections and pairing
// HELLOs from one host (127.0.0.2) never keep a phone at another host (127.0.0.3)
// from connecting or from getting its code; silent connections from several hosts,
// on the stream port or the controller page's WebSockets, keep no phone out on
// either; and a new device that does not type its code in time is sent BYE and
// removed, free to start over.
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
#include "web/ws_peer.h"

using namespace session_test;
using bmphone::Phone;
using bmtest::TestServer;
using bmtest::WsPeer;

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

// A WebSocket to the controller page's /controller from address, upgraded; nullptr
// when it was refused.
std::unique_ptr<WsPeer> page_socket(const TestServer& srv, const std::string& address) {
    const std::string host = "127.0.0.1:" + std::to_string(server_web_port(srv.get()));
    auto socket = std::make_unique<WsPeer>(server_web_port(srv.get()), address);
    socket->send(
        "GET /controller HTTP/1.1\r\nHost: " + host +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + bmtest::WS_KEY +
        "\r\nSec-WebSocket-Version: 13\r\nOrigin: http://" + host + "\r\n\r\n");
    if (!socket->read_head().starts_with("HTTP/1.1 101")) return nullptr;
    return socket;
}

// A new device pairs over a page socket: HELLO, the code the desktop shows, CONNECT.
bool pair_over_page(const TestServer& srv, WsPeer& socket, const std::string& did) {
    const std::size_t before = srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
    socket.send(bmtest::ws_frame(bmtest::WS_TEXT, hello_text(5, did)));
    const auto auth = socket.next_text();
    if (!auth) return false;
    const auto code = next_code(srv, before);
    if (!code) return false;
    const std::string digest =
        sha1_hex(member_str(*auth, "nonce") + *code + member_str(*auth, "timestamp"));
    socket.send(bmtest::ws_frame(
        bmtest::WS_TEXT,
        R"({"op":"CONNECT","type":0,"seq":2,"tstamp":1,"auth":")" + digest + "\"}"));
    const auto confirm = socket.next_text();
    return confirm && member_str(*confirm, "cookie").size() == 64;
}

// Every unadmitted slot of one transport, held by 4 hosts (8 each, their share)
// with connections that never speak: first-frame limit 10 s, connect delay 3 s.
constexpr double CROWD_SCALE = 2.0;
constexpr int CROWD_HOSTS = 4;
std::string crowd_host(int i) {
    return host(10 + i % CROWD_HOSTS);
}

TEST(FairLimits, SilentPageSocketsKeepNoPhoneOut) {
    TestServer srv([](bm_server_options& o) {
        o.web_port = 0;
        o.client_time_scale = CROWD_SCALE;
    });
    {
        Phone earlier(phone_options(srv.tcp_port(), 5, "dev-known", OTHER));
        ASSERT_TRUE(pair(srv, earlier)) << earlier.last_error();
    }
    ASSERT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }));
    std::vector<std::unique_ptr<WsPeer>> crowd;
    for (std::size_t i = 0; i < BM_MAX_UNADMITTED_CONNECTIONS; ++i) {
        crowd.push_back(page_socket(srv, crowd_host(static_cast<int>(i))));
        ASSERT_TRUE(crowd.back()) << i;
    }

    // Over the stream port: a new phone pairs and a known one connects.
    Phone fresh(phone_options(srv.tcp_port(), 5, "dev-new", host(4)));
    EXPECT_TRUE(pair(srv, fresh)) << fresh.last_error();
    Phone known(phone_options(srv.tcp_port(), 5, "dev-known", OTHER));
    EXPECT_TRUE(pair(srv, known)) << known.last_error();
    EXPECT_TRUE(known.auto_admitted());
    // Over the page: a new phone takes the place of the oldest silent socket.
    auto page = page_socket(srv, host(5));
    ASSERT_TRUE(page);
    EXPECT_TRUE(pair_over_page(srv, *page, "dev-page"));
    EXPECT_TRUE(crowd.front()->peer().wait_closed());

    // The crowd refills: its own oldest sockets make way, and the phones stay.
    for (int i = 0; i < CROWD_HOSTS; ++i) EXPECT_TRUE(page_socket(srv, crowd_host(i))) << i;
    EXPECT_EQ(client_count(srv), 3u);
    EXPECT_FALSE(page->peer().wait_closed(0.1));
}

TEST(FairLimits, SilentStreamConnectionsKeepNoPhoneOut) {
    TestServer srv([](bm_server_options& o) {
        o.web_port = 0;
        o.client_time_scale = CROWD_SCALE;
    });
    std::vector<std::unique_ptr<Phone>> crowd;
    for (std::size_t i = 0; i < BM_MAX_UNADMITTED_CONNECTIONS; ++i) {
        crowd.push_back(connect_from(srv, crowd_host(static_cast<int>(i))));
        ASSERT_TRUE(crowd.back()) << i;
    }
    ASSERT_TRUE(bmtest::wait_until([&] { return connections(srv) == crowd.size(); }));

    // Over the page: a new phone pairs.
    auto page = page_socket(srv, host(5));
    ASSERT_TRUE(page);
    EXPECT_TRUE(pair_over_page(srv, *page, "dev-page"));
    // Over the stream port: a new phone takes the place of the oldest silent connection.
    Phone fresh(phone_options(srv.tcp_port(), 5, "dev-new", host(4)));
    EXPECT_TRUE(pair(srv, fresh)) << fresh.last_error();
    EXPECT_TRUE(crowd.front()->wait_closed());
    EXPECT_EQ(client_count(srv), 2u);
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
    }
    for (auto& device : made_up) answered += device->read_auth(0.5) ? 1 : 0;
    // The host's share of new requests within the window was let in, each beyond
    // its share of slots in the place of its own oldest; the others were turned away.
    EXPECT_EQ(answered, BM_PAIRING_REQUESTS_PER_SOURCE);
    EXPECT_EQ(srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN), BM_PAIRING_REQUESTS_PER_SOURCE);
    EXPECT_EQ(client_count(srv), static_cast<std::size_t>(BM_MAX_DEVICES_PAIRING_PER_ADDRESS));

    Phone phone(phone_options(port, proto, "dev-elsewhere", OTHER));
    EXPECT_TRUE(pair(srv, phone)) << phone.last_error();
    EXPECT_EQ(client_count(srv), static_cast<std::size_t>(BM_MAX_DEVICES_PAIRING_PER_ADDRESS) + 1);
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
