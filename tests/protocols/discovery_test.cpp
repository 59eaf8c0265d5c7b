// The LAN discovery responder on a loopback port: replies for known and unknown
// devices, the exclusion list, a desktop that already has controllers, and the
// requests that get no answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol_fixture.h"
#include "server/discovery.h"

using namespace protocols_test;

namespace {

class Discovery : public ::testing::Test {
  protected:
    void SetUp() override { server.reset(make_server()); }

    std::string uid() const { return server->get()->server_uid; }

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
        server->call(
            [&] { reply = discovery_reply(server->get(), request.data(), request.size()); });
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

TEST(DiscoveryOff, PortMinusOneOpensNoSocket) {
    bmtest::TestServer server([](bm_server_options& o) { o.discovery_port = -1; });
    EXPECT_EQ(server.discovery_port(), -1);
    EXPECT_EQ(server->discovery_watcher.data, nullptr);
}

}  // namespace
