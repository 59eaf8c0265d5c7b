// The LAN discovery responder on a loopback port: replies for known and unknown
// devices, the exclusion list, a desktop that already has controllers, the
// requests that get no answer, and the reply limits under floods.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controllers/discovery.h"
#include "protocol_fixture.h"

using namespace protocols_test;

namespace {

class Discovery : public ::testing::Test {
  protected:
    void SetUp() override { server.reset(make_server()); }

    std::string uid() const { return server->get()->store.server_uid; }

    // The reply over the socket, or "" when none arrives.
    std::string ask(const std::string& request) {
        bmtest::UdpPeer peer;
        peer.send_to(server->discovery_port(), request);
        return peer.recv().value_or("");
    }

    // The reply over the socket to a request that may get none, or "". A request for
    // fence_device, which this desktop answers, follows it from the same socket: the
    // responder answers in order, so once a reply is here, the request's own reply
    // (if any) is here too, and two replies mean the request was answered.
    std::string ask_fenced(const std::string& request,
                           const std::string& fence_device = "fence-device") {
        bmtest::UdpPeer peer;
        peer.send_to(server->discovery_port(), request);
        peer.send_to(server->discovery_port(), "DISCOVER " + fence_device);
        auto first = peer.recv();
        EXPECT_TRUE(first.has_value()) << "no answer for the fence";
        return peer.recv(0.0).has_value() ? first.value_or("") : "";
    }

    // The reply the responder computes, on the loop thread.
    std::string reply_to(const std::string& request) {
        std::string reply;
        server->call([&] {
            reply = discovery_reply(&server->get()->controllers, request.data(), request.size());
        });
        return reply;
    }

    std::unique_ptr<bmtest::TestServer> server;
};

TEST_F(Discovery, UnknownAndKnownDevices) {
    ASSERT_EQ(uid().size(), 36u);
    // The name is percent-encoded, so "Test Desktop" arrives as one word.
    EXPECT_EQ(ask("DISCOVER fresh-device"), "CLIENT " + uid() + " Test%20Desktop F\n");

    auto phone = pair_new(*server, 5, "known-device");
    ASSERT_TRUE(phone);
    phone->send_op("BYE", {}, 1);
    ASSERT_TRUE(bmtest::wait_until([&] { return server_client_count(server->get()) == 0; }));
    EXPECT_EQ(ask("DISCOVER known-device"), "CLIENT " + uid() + " Test%20Desktop T\n");
    // Later separators may be tabs or line ends; words after the third are ignored.
    EXPECT_EQ(ask("DISCOVER known-device\tnot-this-desktop\r\nextra words"),
              "CLIENT " + uid() + " Test%20Desktop T\n");
}

TEST_F(Discovery, ExclusionListNamingThisDesktopGetsNoAnswer) {
    EXPECT_EQ(ask_fenced("DISCOVER dev 6f1c0e2a-0000-4000-8000-000000000001|" + uid()), "");
    EXPECT_EQ(reply_to("DISCOVER dev " + uid()), "");
    EXPECT_NE(reply_to("DISCOVER dev 6f1c0e2a-0000-4000-8000-000000000001|other"), "");
    // Only the third word is the list.
    EXPECT_NE(reply_to("DISCOVER dev other " + uid()), "");
}

TEST_F(Discovery, DesktopWithControllersAnswersOnlyTheirDevices) {
    auto phone = pair_new(*server, 5, "playing-device");
    ASSERT_TRUE(phone);
    EXPECT_EQ(ask_fenced("DISCOVER stranger", "playing-device"), "");
    EXPECT_EQ(ask("DISCOVER playing-device"), "CLIENT " + uid() + " Test%20Desktop T\n");
}

TEST_F(Discovery, MalformedAndOverlongRequestsGetNoAnswer) {
    const std::string ignored[] = {
        "",
        "DISCOVER",
        "DISCOVER ",
        "discover dev",
        "DISCOVER\tdev",  // the first separator is a space
        "HELLO dev",
        std::string("DISCOVER\0dev", 12),
        std::string(1023, 'D'),
        "DISCOVER dev " + std::string(1023 - 13, 'x'),
    };
    for (const auto& request : ignored) {
        EXPECT_EQ(reply_to(request), "") << "[" << request.substr(0, 40) << "]";
    }
    // 1022 bytes is still a request.
    std::string longest = "DISCOVER dev " + std::string(1022 - 13, 'x');
    EXPECT_NE(reply_to(longest), "");

    // Over the socket: a 1023-byte datagram (and a longer one, cut to 1023) is ignored.
    EXPECT_EQ(ask_fenced("DISCOVER dev " + std::string(1023 - 13, 'x')), "");
    EXPECT_EQ(ask_fenced("DISCOVER dev " + std::string(4000, 'x')), "");
    EXPECT_EQ(ask("DISCOVER dev"), "CLIENT " + uid() + " Test%20Desktop F\n");
}

// A UDP socket bound to a given loopback address (127.0.0.0/8 is all on lo), so one
// test can speak from many source addresses.
class Source {
  public:
    explicit Source(const std::string& address) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        if (m_fd < 0 || !net_make_addr(address.c_str(), 0, &addr) ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("cannot bind " + address);
        }
    }
    ~Source() { ::close(m_fd); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    void send(int port, const std::string& bytes) const {
        sockaddr_in to{};
        net_make_addr("127.0.0.1", port, &to);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Every reply that has arrived.
    std::vector<std::string> drain() const {
        std::vector<std::string> replies;
        char buf[2048];
        for (ssize_t n; (n = ::recv(m_fd, buf, sizeof buf, 0)) > 0;) replies.emplace_back(buf, n);
        return replies;
    }
    int fd() const { return m_fd; }

  private:
    int m_fd = -1;
};

struct flood_case {
    const char* name;
    int addresses;            // source addresses 127.0.0.2, 127.0.0.3, ...
    int ports;                // sockets per address
    int requests;             // per socket, sent in rounds over every socket
    std::size_t replies;      // what must come back in all
    std::size_t per_address;  // and at most this many to one address
};

void PrintTo(const flood_case& c, std::ostream* os) {
    *os << c.name;
}

class DiscoveryFlood : public ::testing::TestWithParam<flood_case> {};

// A reply is larger than its request and goes wherever the request's source says:
// floods get at most 10 replies a second per source address and 200 in all, while a
// phone asking a few times is answered every time, and a second later is answered
// again.
TEST_P(DiscoveryFlood, RepliesStayWithinTheLimits) {
    const flood_case& c = GetParam();
    std::unique_ptr<bmtest::TestServer> server(make_server());
    const int port = server->discovery_port();
    const std::string want =
        "CLIENT " + std::string(server->get()->store.server_uid) + " Test%20Desktop F\n";

    std::vector<std::unique_ptr<Source>> sources;
    std::vector<std::string> address_of;
    for (int a = 0; a < c.addresses; ++a) {
        for (int p = 0; p < c.ports; ++p) {
            address_of.push_back("127.0.0." + std::to_string(2 + a));
            sources.push_back(std::make_unique<Source>(address_of.back()));
        }
    }
    std::map<std::string, std::size_t> by_address;
    std::size_t total = 0;
    auto collect = [&] {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            for (const std::string& reply : sources[i]->drain()) {
                EXPECT_EQ(reply, want);
                ++by_address[address_of[i]];
                ++total;
            }
        }
    };
    // Rounds, drained in between, so that no socket buffer overflows and every
    // request reaches the responder well inside one second.
    for (int r = 0; r < c.requests; ++r) {
        for (const auto& source : sources) source->send(port, "DISCOVER flood-device");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        collect();
    }
    const double quiet_s = 0.3;
    for (std::size_t before = SIZE_MAX; before != total;) {
        before = total;
        std::this_thread::sleep_for(std::chrono::duration<double>(quiet_s));
        collect();
    }
    EXPECT_EQ(total, c.replies);
    for (const auto& [address, n] : by_address) EXPECT_LE(n, c.per_address) << address;

    // The limits are per second: a moment later the first source is answered again.
    std::this_thread::sleep_for(std::chrono::duration<double>(BM_DISCOVERY_WINDOW_S));
    sources[0]->send(port, "DISCOVER flood-device");
    pollfd pfd{sources[0]->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
    EXPECT_EQ(sources[0]->drain(), std::vector<std::string>{want});
}

const flood_case FLOOD_CASES[] = {
    {"PhoneAskingFiveTimes", 1, 1, 5, 5, 5},
    {"OneSocketAskingFiftyTimes", 1, 1, 50, 10, 10},
    {"OneAddressFromFortyPorts", 1, 40, 2, 10, 10},
    {"ThirtyAddressesEightTimesEach", 30, 1, 8, 200, 8},
    {"ThirtyAddressesFloodingTogether", 30, 1, 15, 200, 10},
};
INSTANTIATE_TEST_SUITE_P(Hostile, DiscoveryFlood, ::testing::ValuesIn(FLOOD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiscoveryOff, PortMinusOneOpensNoSocket) {
    bmtest::TestServer server([](bm_server_options& o) { o.discovery_port = -1; });
    EXPECT_EQ(server.discovery_port(), -1);
    EXPECT_EQ(server->controllers.discovery_watcher.data, nullptr);
}

}  // namespace
