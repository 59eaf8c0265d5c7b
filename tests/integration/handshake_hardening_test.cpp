// The handshake under a stranger on the LAN, over real sockets from several hosts
// (127.0.0.x; a forged datagram source is just another bound address): forged
// HELLOs by the thousand, pairing slots held by HELLOs that never send a code, a
// HELLO with a connected phone's id, and a known id spoken from a new place. Each
// side is checked: what the stranger gets, and that the household's phones still
// connect and pair.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controllers/handshake.h"
#include "core/devices.h"
#include "session_fixture.h"

using namespace session_test;
using bmphone::Phone;
using bmtest::TestServer;

namespace {

// A UDP socket bound to address (127.0.0.x), sending to the desktop's datagram
// port: a host of the LAN, or a source address that a stranger forges.
class Source {
  public:
    Source(const std::string& address, int port) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        net_make_addr(address.c_str(), 0, &local);
        net_make_addr("127.0.0.1", port, &m_to);
        const int big = 4 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ADD_FAILURE() << "bind " << address;
        }
    }
    ~Source() { ::close(m_fd); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    void send(const std::string& bytes) {
        if (::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_to),
                     sizeof m_to) == static_cast<ssize_t>(bytes.size())) {
            sent += bytes.size();
        }
    }
    // Reads every datagram waiting now; counts bytes and AUTH lines.
    void drain() {
        char buf[2048];
        ssize_t n = 0;
        while ((n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            received += static_cast<std::size_t>(n);
            if (std::string_view(buf, static_cast<std::size_t>(n)).starts_with("AUTH ")) ++auths;
        }
    }

    std::size_t sent = 0;      // bytes
    std::size_t received = 0;  // bytes
    std::size_t auths = 0;     // AUTH datagrams

  private:
    int m_fd = -1;
    sockaddr_in m_to{};
};

// A protocol 3 HELLO of 37 bytes, with a device id made from n.
std::string small_hello(int n) {
    char did[9];
    std::snprintf(did, sizeof did, "f%07d", n);
    std::string hello = std::string("HELLO x 1 ") + did + " V3 x srv.ex name12";
    EXPECT_EQ(hello.size(), 37u);
    return hello;
}

// Returns once the desktop has read every datagram sent to it so far.
void wait_datagrams_read(const TestServer& srv) {
    ASSERT_TRUE(bmtest::wait_until([&] {
        int queued = 1;
        srv.call([&] { ::ioctl(srv->controllers.udp_fd, FIONREAD, &queued); });
        return queued == 0;
    }));
    srv.call([] {});
}

std::size_t refusals(const TestServer& srv) {
    std::size_t n = 0;
    srv.call([&] { n = srv->controllers.pairing_refusals.size(); });
    return n;
}

// Pairs a new device from address and lets it go, so that the database knows it
// and where it was.
void make_known(const TestServer& srv, const std::string& did, const std::string& address) {
    Phone phone(phone_options(srv.tcp_port(), 5, did, address));
    ASSERT_TRUE(pair(srv, phone)) << phone.last_error();
    phone.close();
    ASSERT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }));
}

// ---- Forged hellos -------------------------------------------------------------------

// Thousands of HELLOs from four sources, half of them with one device id (each
// from another address than the one before, so each would replace the one before),
// half with ever new ids (each would take a waiting one's place): a few codes are
// shown, the rest are turned away, and no source gets more than three times its
// bytes back.
TEST(ForgedHellos, FloodShowsFewCodesAndRepliesWithinThreeTimesTheBytes) {
    TestServer srv;
    constexpr int SOURCES = 4;
    constexpr int PER_SOURCE = 750;
    std::vector<std::unique_ptr<Source>> sources;
    for (int s = 0; s < SOURCES; ++s) {
        sources.push_back(std::make_unique<Source>(host(2 + s), srv.udp_port()));
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < PER_SOURCE; ++i) {
        for (int s = 0; s < SOURCES; ++s) {
            sources[s]->send(small_hello(s % 2 == 0 ? 0 : i * SOURCES + s));
        }
        // Paced a little, so that the desktop's socket buffer keeps most of them.
        if (i % 50 == 49) wait_datagrams_read(srv);
    }
    wait_datagrams_read(srv);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::size_t codes = srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
    const double allowed = BM_PAIRING_REQUESTS_BURST + elapsed / BM_PAIRING_REQUEST_INTERVAL_S + 1;
    EXPECT_LE(static_cast<double>(codes), allowed) << "in " << elapsed << " s";
    EXPECT_GE(codes, 1u);
    std::size_t auths = 0;
    for (auto& source : sources) {
        source->drain();
        auths += source->auths;
        EXPECT_LE(source->received, BM_UNPROVEN_REPLY_FACTOR * source->sent);
    }
    EXPECT_GE(auths, 1u);  // the requests let in had their AUTH
    EXPECT_LE(auths, codes);
    EXPECT_LE(client_count(srv), static_cast<std::size_t>(BM_MAX_DEVICES_PAIRING));

    // A phone pairs once the flood is over and the rate allows a request again.
    bool paired = false;
    for (int attempt = 0; attempt < 40 && !paired; ++attempt) {
        Phone again(phone_options(srv.tcp_port(), 5, "dev-after", host(7)));
        paired = pair(srv, again);
        if (!paired) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(paired);
}

// A single HELLO from a source that never answers: its AUTH goes out once, and the
// resends that follow stay within three times the HELLO's bytes.
TEST(ForgedHellos, OneHelloDrawsAtMostThreeTimesItsBytes) {
    // Resends every 0.1 s; the silent record is removed after 1 s.
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 0.05; });
    std::vector<std::unique_ptr<Source>> sources;
    for (int s = 0; s < 3; ++s) {
        sources.push_back(std::make_unique<Source>(host(2 + s), srv.udp_port()));
        sources.back()->send(small_hello(s));
    }
    ASSERT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 3; }));
    ASSERT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }));
    for (auto& source : sources) {
        source->drain();
        EXPECT_EQ(source->auths, 1u);
        EXPECT_LE(source->received, BM_UNPROVEN_REPLY_FACTOR * source->sent);
    }
}

// ---- Pairing slots -------------------------------------------------------------------

// HELLOs that never send a code, two from each of four hosts, fill every pairing
// slot; a phone that says HELLO now still pairs, in the place of the oldest.
class PairingSlots : public ::testing::TestWithParam<int> {};

TEST_P(PairingSlots, HellosThatNeverSendACodeKeepNoPhoneOut) {
    const int proto = GetParam();
    TestServer srv;
    const int port = proto == 3 ? srv.udp_port() : srv.tcp_port();
    std::vector<std::unique_ptr<Phone>> holders;
    for (int i = 0; i < BM_MAX_DEVICES_PAIRING; ++i) {
        auto options = phone_options(port, proto, "holder-" + std::to_string(i), host(2 + i / 2));
        options.auto_ack = false;
        holders.push_back(std::make_unique<Phone>(options));
        ASSERT_TRUE(holders.back()->open() && holders.back()->hello());
        ASSERT_TRUE(holders.back()->read_auth()) << i;
    }
    ASSERT_EQ(client_count(srv), static_cast<std::size_t>(BM_MAX_DEVICES_PAIRING));

    Phone phone(phone_options(port, proto, "dev-now", host(6)));
    const std::size_t panels = srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(phone.open() && phone.hello());
    ASSERT_TRUE(phone.read_auth()) << "the phone's HELLO was not answered";
    const auto code = next_code(srv, panels);
    ASSERT_TRUE(code.has_value());
    // The screen shows the newest request: the phone's.
    std::string name, address;
    srv.call([&] { server_pairing_device(srv.get(), *code, &name, &address); });
    EXPECT_EQ(address, host(6));
    // The oldest holder gave its place.
    EXPECT_TRUE(holders.front()->wait_op("BYE").has_value());
    EXPECT_EQ(client_count(srv), static_cast<std::size_t>(BM_MAX_DEVICES_PAIRING));

    ASSERT_TRUE(phone.send_connect(*code));
    EXPECT_TRUE(phone.read_confirm()) << phone.last_error();
    EXPECT_EQ(refusals(srv), 0u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, PairingSlots, ::testing::Values(3, 5),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// ---- A HELLO with a connected phone's id ---------------------------------------------

// Forged datagram HELLOs carrying a connected stream phone's id, from its own
// address and from another, while the phone keeps talking: it stays connected. Once
// it falls silent (its connection dead but not yet noticed), the phone that really
// came back on a new connection takes its place after the connect delay.
TEST(KnownPhone, StaysConnectedThroughHellosWithItsIdWhileItTalks) {
    // The connect delay of 1.5 s becomes 0.3 s.
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 0.2; });
    make_known(srv, "dev-home", host(2));
    Phone home(phone_options(srv.tcp_port(), 5, "dev-home", host(2)));
    ASSERT_TRUE(pair(srv, home)) << home.last_error();
    ASSERT_TRUE(home.auto_admitted());

    // Ten forged HELLOs, each given more than the connect delay, the phone talking
    // every 50 ms meanwhile.
    std::size_t drops = 0;
    for (int i = 0; i < 10; ++i) {
        Source forger(host(i % 2 == 0 ? 2 : 3), srv.udp_port());
        forger.send("HELLO x 1 dev-home V3 x bindings.example Forged%20" + std::to_string(i));
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(450);
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(home.send_op("KEY", "\"value\":\"A\""));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!connected_record(srv, home)) {
            ++drops;
            break;
        }
    }
    EXPECT_EQ(drops, 0u);
    EXPECT_FALSE(home.wait_closed(0.1));

    // The phone comes back on a new connection; the old one says nothing more.
    Phone back(phone_options(srv.tcp_port(), 5, "dev-home", host(2)));
    ASSERT_TRUE(pair(srv, back)) << back.last_error();
    EXPECT_TRUE(back.auto_admitted());
    EXPECT_TRUE(home.wait_closed());
    EXPECT_TRUE(connected_record(srv, back));
    // The forged records from the other address leave when their silence is noticed.
    EXPECT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 1; }));
}

// ---- Trust bound to where a phone was -----------------------------------------------

bool asked_from_new_place(const TestServer& srv, const std::string& code) {
    std::string name, address;
    bool elsewhere = false;
    srv.call([&] { server_pairing_device(srv.get(), code, &name, &address, &elsewhere); });
    return elsewhere;
}

// A known phone connects on its id from the address it last connected from; from
// elsewhere it is asked for the code (and the screen says why), which moves where
// it was; "Known phones may connect from any address" admits it anywhere again.
TEST(KnownPhone, IsAdmittedOnItsIdOnlyFromWhereItLastConnected) {
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 0.2; });
    make_known(srv, "dev-k", host(2));

    struct Step {
        const char* address;
        bool any_address;
        bool auto_admitted;
    };
    const Step steps[] = {
        {"127.0.0.2", false, true},   // where it was
        {"127.0.0.3", false, false},  // elsewhere: the code, and it was here since
        {"127.0.0.2", false, false},  // so the first address is elsewhere now
        {"127.0.0.4", true, true},    // from anywhere, by the setting
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.address);
        EXPECT_EQ(server_set_known_any_address(srv.get(), step.any_address), step.any_address);
        const std::size_t panels = srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
        Phone phone(phone_options(srv.tcp_port(), 5, "dev-k", step.address));
        ASSERT_TRUE(phone.open() && phone.hello() && phone.read_auth()) << phone.last_error();
        EXPECT_EQ(phone.auto_admitted(), step.auto_admitted);
        if (!phone.auto_admitted()) {
            const auto code = next_code(srv, panels);
            ASSERT_TRUE(code.has_value());
            EXPECT_TRUE(asked_from_new_place(srv, *code));
            ASSERT_TRUE(phone.send_connect(*code));
        }
        ASSERT_TRUE(phone.read_confirm()) << phone.last_error();
        phone.close();
        ASSERT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }));
    }

    // Elsewhere, a wrong code is a guess like any other.
    server_set_known_any_address(srv.get(), false);
    Phone stranger(phone_options(srv.tcp_port(), 5, "dev-k", host(5)));
    ASSERT_TRUE(stranger.open() && stranger.hello() && stranger.read_auth());
    EXPECT_FALSE(stranger.auto_admitted());
    ASSERT_TRUE(stranger.send_connect("", std::string(40, '0')));
    EXPECT_TRUE(stranger.wait_op("BYE").has_value());
    EXPECT_EQ(refusals(srv), 1u);
}

}  // namespace
