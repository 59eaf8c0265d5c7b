// Device trust over real sockets: known devices asked for the code every time (by
// the run's option or the stored setting), Forget ending a session at once, a
// device forgotten by another connection pairing anew, and the pairing lock after
// fifty wrong codes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "core/devices.h"
#include "session_fixture.h"

using namespace session_test;
using bmtest::TcpPeer;
using bmtest::TestServer;

namespace {

constexpr const char* WRONG_CONNECT =
    "{\"op\":\"CONNECT\", \"type\":0, \"seq\":2, \"tstamp\":1, "
    "\"auth\":\"0000000000000000000000000000000000000000\"}";

// Pairs a new device and lets it go, so that the database knows it.
void make_known(const TestServer& srv, const std::string& did, int proto = 5) {
    bmphone::Phone phone(phone_options(proto == 3 ? srv.udp_port() : srv.tcp_port(), proto, did));
    ASSERT_TRUE(pair(srv, phone)) << phone.last_error();
    if (proto == 3) phone.send_text("BYE");
    phone.close();
    ASSERT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }));
}

// The discovery reply's last letter for did: 'T' known, 'F' not.
char discovery_letter(const TestServer& srv, const std::string& did) {
    bmtest::UdpPeer peer;
    peer.send_to(srv.discovery_port(), "DISCOVER " + did);
    const std::string reply = peer.recv().value_or("");
    return reply.size() >= 2 ? reply[reply.size() - 2] : '?';
}

// ---- "Ask for the code every time" ---------------------------------------------------

struct AlwaysPairCase {
    const char* name;
    bool by_option;  // the run's option; else the stored setting
    int proto;
};

void PrintTo(const AlwaysPairCase& c, std::ostream* out) {
    *out << c.name;
}

class AlwaysPair : public ::testing::TestWithParam<AlwaysPairCase> {};

TEST_P(AlwaysPair, KnownDevicePairsLikeANewOne) {
    const AlwaysPairCase& c = GetParam();
    // The connect timer's 1.5 s becomes 0.3 s: the wait below covers it three times.
    TestServer srv([&](bm_server_options& o) {
        o.client_time_scale = 0.2;
        o.always_pair = c.by_option;
    });
    const int port = c.proto == 3 ? srv.udp_port() : srv.tcp_port();
    make_known(srv, "dev-known", c.proto);
    if (!c.by_option) {
        EXPECT_TRUE(server_set_always_pair(srv.get(), true));
    }
    EXPECT_TRUE(server_always_pair(srv.get()));

    // Without CONNECT it is not connected: the panel shows a code instead.
    const std::size_t panels = srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
    const std::size_t connects = srv.count_notes(NOTE_CLIENT_CONNECTED);
    {
        bmphone::Phone phone(phone_options(port, c.proto, "dev-known"));
        ASSERT_TRUE(phone.open() && phone.hello());
        ASSERT_TRUE(phone.read_auth()) << phone.last_error();
        EXPECT_FALSE(phone.auto_admitted());  // "auto" 0 (the text AUTH has no such word)
        ASSERT_TRUE(next_code(srv, panels).has_value());
        EXPECT_FALSE(phone.read_confirm(1.0));
        // A wrong digest is refused.
        ASSERT_TRUE(phone.send_connect("", std::string(40, '0')));
        EXPECT_TRUE(phone.wait_op("BYE").has_value());
        ASSERT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }));
    }
    EXPECT_EQ(srv.count_notes(NOTE_CLIENT_CONNECTED), connects);

    // The right code connects it.
    bmphone::Phone phone(phone_options(port, c.proto, "dev-known"));
    const std::size_t before = srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(phone.open() && phone.hello() && phone.read_auth());
    const auto code = next_code(srv, before);
    ASSERT_TRUE(code.has_value());
    ASSERT_TRUE(phone.send_connect(*code));
    EXPECT_TRUE(phone.read_confirm()) << phone.last_error();
    if (c.proto == 3) phone.send_text("BYE");
    phone.close();
    ASSERT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }));

    // Discovery still says what the database says.
    EXPECT_EQ(discovery_letter(srv, "dev-known"), 'T');
    EXPECT_EQ(discovery_letter(srv, "dev-other"), 'F');
}

INSTANTIATE_TEST_SUITE_P(Sources, AlwaysPair,
                         ::testing::Values(AlwaysPairCase{"option_proto5", true, 5},
                                           AlwaysPairCase{"setting_proto5", false, 5},
                                           AlwaysPairCase{"setting_proto3", false, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AlwaysPairSetting, IsStoredAndTurnsOffAgain) {
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 0.2; });
    make_known(srv, "dev-k");
    EXPECT_TRUE(server_set_always_pair(srv.get(), true));
    std::string stored;
    srv.call([&] {
        char value[8] = {};
        db_get_setting(&srv->store, "always_pair", value, sizeof value);
        stored = value;
    });
    EXPECT_EQ(stored, "1");
    EXPECT_FALSE(server_set_always_pair(srv.get(), false));
    bmphone::Phone phone(phone_options(srv.tcp_port(), 5, "dev-k"));
    ASSERT_TRUE(phone.open() && phone.hello() && phone.read_auth());
    EXPECT_TRUE(phone.auto_admitted());
    EXPECT_TRUE(phone.read_confirm()) << phone.last_error();
}

// A known device whose connect timer is running when "always pair" is turned on
// was promised admission without a code: it is sent away rather than connected.
TEST(AlwaysPairSetting, TurnedOnDuringTheConnectDelaySendsTheDeviceAway) {
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 4.0; });  // 6 s delay
    make_known(srv, "dev-k");
    const std::size_t connects = srv.count_notes(NOTE_CLIENT_CONNECTED);
    bmphone::Phone phone(phone_options(srv.tcp_port(), 5, "dev-k"));
    ASSERT_TRUE(phone.open() && phone.hello() && phone.read_auth());
    ASSERT_TRUE(phone.auto_admitted());
    server_set_always_pair(srv.get(), true);
    EXPECT_TRUE(phone.wait_op("BYE", bmtest::PATIENCE_S).has_value());
    EXPECT_TRUE(phone.wait_closed());
    EXPECT_EQ(srv.count_notes(NOTE_CLIENT_CONNECTED), connects);
}

// ---- Forget ----------------------------------------------------------------------

TEST(Forget, EndsTheSessionAtOnceAndTheDevicePairsAnew) {
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 0.2; });
    make_known(srv, "dev-f");
    make_known(srv, "dev-stays");
    bmphone::Phone phone(phone_options(srv.tcp_port(), 5, "dev-f"));
    ASSERT_TRUE(pair(srv, phone)) << phone.last_error();
    auto devices = server_known_devices(srv.get());
    ASSERT_EQ(devices.size(), 2u);
    // Logins within one second tie; the order is the command's test's to check.
    if (devices[0].device_id != "dev-f") std::swap(devices[0], devices[1]);
    EXPECT_EQ(devices[0].device_id, "dev-f");
    EXPECT_TRUE(devices[0].connected);
    EXPECT_EQ(devices[0].connections, 2);
    EXPECT_EQ(devices[0].last_address, "127.0.0.1");
    EXPECT_EQ(devices[1].device_id, "dev-stays");
    EXPECT_FALSE(devices[1].connected);

    EXPECT_TRUE(server_forget_device(srv.get(), "dev-f"));
    const auto bye = phone.wait_op("BYE");
    ASSERT_TRUE(bye.has_value());
    EXPECT_TRUE(bye->is_signed && bye->sig_ok);  // from the desktop of this session
    EXPECT_TRUE(phone.wait_closed());
    EXPECT_TRUE(srv.wait_note(NOTE_CLIENT_DISCONNECTED).has_value());
    devices = server_known_devices(srv.get());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device_id, "dev-stays");
    EXPECT_EQ(discovery_letter(srv, "dev-f"), 'F');
    EXPECT_FALSE(server_forget_device(srv.get(), "dev-f"));

    bmphone::Phone again(phone_options(srv.tcp_port(), 5, "dev-f"));
    ASSERT_TRUE(again.open() && again.hello() && again.read_auth());
    EXPECT_FALSE(again.auto_admitted());
}

// Another process (the --forget command) deletes the row while the server runs:
// the next HELLO finds no row.
TEST(Forget, ARowDeletedByAnotherConnectionCountsFromTheNextHello) {
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 0.2; });
    make_known(srv, "dev-x");
    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2((srv.data_dir() + "/info").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    EXPECT_EQ(
        sqlite3_exec(db, "DELETE FROM clients WHERE device = 'dev-x'", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    bmphone::Phone phone(phone_options(srv.tcp_port(), 5, "dev-x"));
    ASSERT_TRUE(phone.open() && phone.hello() && phone.read_auth());
    EXPECT_FALSE(phone.auto_admitted());
}

// ---- The pairing lock -------------------------------------------------------------

// One wrong guess by a new device: true when it was refused with BYE; false when
// its HELLO was not answered (pairing paused or locked).
bool guess_wrong(const TestServer& srv, const std::string& did) {
    TcpPeer peer(srv.tcp_port());
    peer.send(frame(hello_text(5, did, 1)));
    if (!read_frame(peer)) return false;
    peer.send(frame(WRONG_CONNECT));
    const auto bye = read_frame(peer);
    return bye && member_str(*bye, "op") == "BYE" && peer.wait_closed();
}

bool hello_answered(const TestServer& srv, const std::string& did) {
    TcpPeer peer(srv.tcp_port());
    peer.send(frame(hello_text(5, did, 1)));
    return read_frame(peer).has_value();
}

bool paused(const TestServer& srv) {
    bool on = true;
    srv.call([&] { on = srv->controllers.pairing_paused; });
    return on;
}

TEST(PairingLock, FiftyWrongCodesLockPairingUntilAllowed) {
    // The pause's minute becomes 1.2 s, so fifty guesses get through its pauses
    // quickly; the lock's day becomes half an hour and its hour 72 s, which the
    // test never reaches.
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 0.02; });
    make_known(srv, "dev-trusted");
    testing::internal::CaptureStderr();

    // While paused a guess is not answered; it is tried again until the window has
    // drained (the HELLO itself prunes it).
    int refused = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (int attempt = 0; refused < BM_PAIRING_LOCK_REFUSALS; ++attempt) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << refused << " refused";
        if (guess_wrong(srv, "dev-guess" + std::to_string(attempt))) {
            ++refused;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(server_pairing_locked(srv.get()));
    EXPECT_TRUE(srv.wait_note(NOTE_PAIRING_LOCKED).has_value());

    // Locked, not paused: a new device is not answered once the pause is over.
    ASSERT_TRUE(bmtest::wait_until([&] { return !paused(srv); }));
    EXPECT_FALSE(hello_answered(srv, "dev-new"));
    // A known device connects as before, unless it must pair.
    bmphone::Phone trusted(phone_options(srv.tcp_port(), 5, "dev-trusted"));
    EXPECT_TRUE(pair(srv, trusted)) << trusted.last_error();
    trusted.close();
    server_set_always_pair(srv.get(), true);
    EXPECT_FALSE(hello_answered(srv, "dev-trusted"));
    server_set_always_pair(srv.get(), false);

    EXPECT_TRUE(server_allow_pairing(srv.get()));
    EXPECT_FALSE(server_pairing_locked(srv.get()));
    EXPECT_TRUE(hello_answered(srv, "dev-new"));
    EXPECT_FALSE(server_allow_pairing(srv.get()));  // nothing to allow now

    const std::string err = testing::internal::GetCapturedStderr();
    const std::string lock_line =
        "pairing locked for an hour after 50 wrong codes; restart to allow pairing again "
        "sooner\n";
    EXPECT_NE(err.find(lock_line), std::string::npos) << err;
    EXPECT_EQ(err.find(lock_line), err.rfind(lock_line)) << "printed once";
    EXPECT_NE(err.find("pairing allowed again\n"), std::string::npos) << err;
    EXPECT_EQ(srv.count_notes(NOTE_PAIRING_LOCKED), 1u);
    EXPECT_EQ(srv.count_notes(NOTE_PAIRING_ALLOWED), 1u);
    EXPECT_GE(srv.count_notes(NOTE_PAIRING_PAUSED), 1u);
}

}  // namespace
