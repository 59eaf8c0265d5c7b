// The controller port and the pairing guard under attack from several hosts
// (127.0.0.x): a web page's POST carrying frames, a HELLO with a connected phone's
// id under "always pair", codes sent after the guard paused or locked pairing, and
// wrong codes under a known device id. Each side is checked: what the attacker
// gets, and that the household's phones still connect and pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controllers/client.h"
#include "controllers/handshake.h"
#include "controllers/trust.h"
#include "core/devices.h"
#include "session_fixture.h"

using namespace session_test;
using bmphone::Phone;
using bmtest::TestServer;

namespace {

const std::string WRONG_DIGEST(40, '0');

// Everything the desktop sends on fd until it closes the connection; nullopt when
// it is still open after timeout_s.
std::optional<std::string> bytes_until_closed(int fd, double timeout_s = bmtest::PATIENCE_S) {
    std::string got;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

std::size_t refusals(const TestServer& srv) {
    std::size_t n = 0;
    srv.call([&] { n = srv->controllers.pairing_refusals.size(); });
    return n;
}

bool paused(const TestServer& srv) {
    bool on = false;
    srv.call([&] { on = srv->controllers.pairing_paused; });
    return on;
}

// A phone of the household: pairs (or, known, connects) from address.
std::unique_ptr<Phone> household_phone(const TestServer& srv, const std::string& did,
                                       const std::string& address) {
    auto phone = std::make_unique<Phone>(phone_options(srv.tcp_port(), 5, did, address));
    if (!pair(srv, *phone)) {
        ADD_FAILURE() << did << " did not connect: " << phone->last_error();
        return nullptr;
    }
    return phone;
}

void make_known(const TestServer& srv, const std::string& did) {
    auto phone = household_phone(srv, did, host(9));
    ASSERT_TRUE(phone);
    phone->close();
    ASSERT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }));
}

// The phone's connection is open and its record is a connected controller.
bool still_connected(const TestServer& srv, Phone& phone) {
    return !phone.wait_closed(0.2) && connected_record(srv, phone);
}

// ---- A web page's request to the controller port -----------------------------------

// What a page can make a browser send: a POST whose body holds frames, and other
// openings that are not a frame's start.
std::vector<std::string> openings(const std::string& did) {
    const std::string frames =
        frame(hello_text(5, did)) + frame(
                                        "{\"op\":\"CONNECT\", \"type\":0, \"seq\":2, \"tstamp\":1, "
                                        "\"auth\":\"" +
                                        WRONG_DIGEST + "\"}");
    return {
        "POST / HTTP/1.1\r\nHost: 192.168.1.20:30001\r\nContent-Type: text/plain\r\n"
        "Content-Length: " +
            std::to_string(frames.size()) + "\r\n\r\n" + frames,
        "GET /" + frames,
        " " + frames,
        std::string(1, '\0') + frames,
    };
}

TEST(ControllerPort, ConnectionNotOpeningWithAFrameIsClosedUnansweredAndUncounted) {
    TestServer srv;
    make_known(srv, "dev-home");
    auto home = household_phone(srv, "dev-home", host(2));
    ASSERT_TRUE(home);
    const std::size_t panels = srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);

    // From three hosts, with made-up ids and with the known phone's id.
    int sent = 0;
    for (int h = 3; h <= 5; ++h) {
        for (const std::string& did : {std::string("dev-page"), std::string("dev-home")}) {
            for (const std::string& opening : openings(did)) {
                Phone page(phone_options(srv.tcp_port(), 5, did, host(h)));
                ASSERT_TRUE(page.open()) << page.last_error();
                ASSERT_TRUE(page.send_raw(opening));
                const auto answer = bytes_until_closed(page.fd());
                ASSERT_TRUE(answer.has_value()) << "still open: " << sent;
                EXPECT_EQ(*answer, "") << "opening " << sent << " was answered";
                ++sent;
            }
        }
    }
    EXPECT_EQ(srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN), panels);
    EXPECT_EQ(refusals(srv), 0u);
    EXPECT_FALSE(paused(srv));
    EXPECT_TRUE(still_connected(srv, *home));
    EXPECT_EQ(client_count(srv), 1u);

    // Phones, which open with a frame (its END may repeat), pair as before.
    Phone phone(phone_options(srv.tcp_port(), 5, "dev-new", host(6)));
    ASSERT_TRUE(phone.open() && phone.send_raw("\xC0"));
    EXPECT_TRUE(pair(srv, phone)) << phone.last_error();
}

// ---- "Ask for the code every time" and a connected phone's id ------------------------

TEST(AlwaysPairSession, HelloWithAConnectedPhonesIdLeavesItUntilTheRightCode) {
    TestServer srv([](bm_server_options& o) { o.always_pair = true; });
    make_known(srv, "dev-k");
    auto home = household_phone(srv, "dev-k", host(2));
    ASSERT_TRUE(home);

    // A stranger without the code, from two hosts, in turn: asked for the code, and
    // the phone stays connected through the HELLO, the wait and a wrong code.
    for (int h : {3, 4}) {
        const std::size_t panels = srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
        Phone stranger(phone_options(srv.tcp_port(), 5, "dev-k", host(h)));
        ASSERT_TRUE(stranger.open() && stranger.hello() && stranger.read_auth());
        EXPECT_FALSE(stranger.auto_admitted());
        ASSERT_TRUE(next_code(srv, panels).has_value());
        EXPECT_TRUE(still_connected(srv, *home)) << "after the HELLO from " << host(h);
        EXPECT_EQ(client_count(srv), 2u);
        ASSERT_TRUE(stranger.send_connect("", WRONG_DIGEST));
        EXPECT_TRUE(stranger.wait_op("BYE").has_value());
        EXPECT_TRUE(stranger.wait_closed());
        EXPECT_TRUE(still_connected(srv, *home)) << "after the wrong code from " << host(h);
    }
    EXPECT_EQ(refusals(srv), 2u);

    // The phone's owner on another address with the right code replaces the session.
    Phone moved(phone_options(srv.tcp_port(), 5, "dev-k", host(5)));
    EXPECT_TRUE(pair(srv, moved)) << moved.last_error();
    EXPECT_TRUE(home->wait_closed());
    EXPECT_EQ(client_count(srv), 1u);
    EXPECT_TRUE(still_connected(srv, moved));
}

// ---- The guards at the moment a code is checked --------------------------------------

struct Waiting {
    std::unique_ptr<Phone> phone;
    std::string code;
};

// New devices admitted from four hosts, two each (every slot), with their codes.
std::vector<Waiting> admit_from_four_hosts(const TestServer& srv) {
    std::vector<Waiting> waiting;
    for (int i = 0; i < BM_MAX_DEVICES_PAIRING; ++i) {
        const std::size_t panels = srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
        auto phone = std::make_unique<Phone>(
            phone_options(srv.tcp_port(), 5, "dev-wait-" + std::to_string(i), host(2 + i / 2)));
        if (!phone->open() || !phone->hello() || !phone->read_auth()) {
            ADD_FAILURE() << "device " << i << " not admitted: " << phone->last_error();
            return {};
        }
        auto code = next_code(srv, panels);
        if (!code) {
            ADD_FAILURE() << "no code for device " << i;
            return {};
        }
        waiting.push_back({std::move(phone), *code});
    }
    return waiting;
}

TEST(GuardAtTheCode, PausedPairingTurnsAwayADeviceAdmittedBefore) {
    TestServer srv;
    auto waiting = admit_from_four_hosts(srv);
    ASSERT_EQ(waiting.size(), static_cast<std::size_t>(BM_MAX_DEVICES_PAIRING));
    const std::size_t connects = srv.count_notes(NOTE_CLIENT_CONNECTED);

    // Seven wrong codes: the sixth pauses pairing, the seventh is not even checked.
    for (std::size_t i = 0; i + 1 < waiting.size(); ++i) {
        ASSERT_TRUE(waiting[i].phone->send_connect("", WRONG_DIGEST));
        EXPECT_TRUE(waiting[i].phone->wait_op("BYE").has_value()) << i;
    }
    EXPECT_TRUE(srv.wait_note(NOTE_PAIRING_PAUSED).has_value());
    EXPECT_EQ(refusals(srv), static_cast<std::size_t>(BM_PAIRING_REFUSALS_LIMIT + 1));

    // The right code during the pause does not connect.
    Waiting& last = waiting.back();
    ASSERT_TRUE(last.phone->send_connect(last.code));
    EXPECT_TRUE(last.phone->wait_op("BYE").has_value());
    EXPECT_FALSE(last.phone->connected());
    EXPECT_TRUE(last.phone->wait_closed());
    EXPECT_EQ(srv.count_notes(NOTE_CLIENT_CONNECTED), connects);
    EXPECT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }));
}

TEST(GuardAtTheCode, LockedPairingTurnsAwayADeviceAdmittedBefore) {
    TestServer srv;
    Phone waiting(phone_options(srv.tcp_port(), 5, "dev-wait", host(2)));
    const std::size_t panels = srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(waiting.open() && waiting.hello() && waiting.read_auth());
    const auto code = next_code(srv, panels);
    ASSERT_TRUE(code.has_value());
    // Wrong codes elsewhere reach the lock meanwhile.
    srv.call([&] {
        const double now =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        for (int i = 0; i < BM_PAIRING_LOCK_REFUSALS; ++i)
            trust_record_refusal(&srv->controllers, now);
    });
    ASSERT_TRUE(server_pairing_locked(srv.get()));
    ASSERT_TRUE(waiting.send_connect(*code));
    EXPECT_TRUE(waiting.wait_op("BYE").has_value());
    EXPECT_FALSE(waiting.connected());
    EXPECT_EQ(srv.count_notes(NOTE_CLIENT_CONNECTED), 0u);
}

// ---- Wrong codes under a known device id -----------------------------------------

// Known phones admitted from any address (elsewhere a known id is asked for the
// code, and a wrong one is a guess like any other).
TEST(KnownIdGuesses, DoNotPauseOrLockPairingForTheHousehold) {
    TestServer srv([](bm_server_options& o) { o.known_any_address = true; });
    make_known(srv, "dev-home");
    // Fifty HELLOs with the known id and wrong CONNECTs, from four hosts.
    for (int i = 0; i < BM_PAIRING_LOCK_REFUSALS; ++i) {
        Phone attacker(phone_options(srv.tcp_port(), 5, "dev-home", host(2 + i % 4)));
        ASSERT_TRUE(attacker.open() && attacker.hello() && attacker.read_auth()) << i;
        ASSERT_TRUE(attacker.send_connect("", WRONG_DIGEST));
        ASSERT_TRUE(attacker.wait_op("BYE").has_value()) << i;
        ASSERT_TRUE(attacker.wait_closed()) << i;
    }
    EXPECT_FALSE(server_pairing_locked(srv.get()));
    EXPECT_FALSE(paused(srv));
    EXPECT_EQ(refusals(srv), 0u);
    EXPECT_EQ(srv.count_notes(NOTE_PAIRING_PAUSED), 0u);

    // The household: its known phone connects and a new one pairs.
    auto home = household_phone(srv, "dev-home", host(6));
    EXPECT_TRUE(home);
    auto fresh = household_phone(srv, "dev-fresh", host(7));
    EXPECT_TRUE(fresh);
}

// The lock after fifty wrong codes lasts an hour (scaled here), not until a
// restart; after it a single wrong code locks again at once, so a guesser gains
// one guess an hour.
TEST(PairingLockHour, LiftsByItselfAndTheNextWrongCodeLocksAgain) {
    TestServer srv;
    make_known(srv, "dev-home");
    // Fifty wrong codes, the hour of whose lock ends in a few seconds.
    constexpr double LEFT_S = 5.0;
    srv.call([&] {
        const double now =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        for (int i = 0; i < BM_PAIRING_LOCK_REFUSALS; ++i)
            trust_record_refusal(&srv->controllers, now - BM_PAIRING_LOCK_HOLD_S + LEFT_S);
    });
    ASSERT_TRUE(srv.wait_note(NOTE_PAIRING_LOCKED).has_value());
    {
        Phone locked_out(phone_options(srv.tcp_port(), 5, "dev-new", host(2)));
        ASSERT_TRUE(locked_out.open() && locked_out.hello());
        EXPECT_FALSE(locked_out.read_auth(0.3));
    }
    // Known phones connect throughout, from where they were.
    auto home = household_phone(srv, "dev-home", host(9));
    EXPECT_TRUE(home);

    EXPECT_TRUE(srv.wait_note(NOTE_PAIRING_ALLOWED).has_value());
    EXPECT_FALSE(server_pairing_locked(srv.get()));
    auto fresh = household_phone(srv, "dev-new", host(2));
    EXPECT_TRUE(fresh);

    // One more wrong code within the day: locked again for another hour.
    Phone guesser(phone_options(srv.tcp_port(), 5, "dev-guess", host(4)));
    ASSERT_TRUE(guesser.open() && guesser.hello() && guesser.read_auth());
    ASSERT_TRUE(guesser.send_connect("", WRONG_DIGEST));
    EXPECT_TRUE(guesser.wait_op("BYE").has_value());
    EXPECT_TRUE(bmtest::wait_until([&] { return srv.count_notes(NOTE_PAIRING_LOCKED) == 2; }));
    EXPECT_TRUE(server_pairing_locked(srv.get()));
}

}  // namespace
