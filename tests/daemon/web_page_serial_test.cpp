// The daemon's controller page as a person meets it: the address in its summary,
// the page answering there, a QR code only on a terminal, and the options that
// move it or turn it off. On the well-known ports, so these tests run alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "support.h"

namespace {

bmtest::Subprocess start_daemon(const bmtest::TempDir& dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {bmtest::bin_path("brindlemarchd"),
                                     "--data-dir",
                                     dir.file("data"),
                                     "--injector",
                                     "none",
                                     "--no-advertise"};
    args.insert(args.end(), extra.begin(), extra.end());
    return bmtest::Subprocess(args);
}

TEST(DaemonWebPage, SummaryNamesThePageWhichAnswersThere) {
    bmtest::TempDir dir;
    auto daemon = start_daemon(dir, {"--web-port", "0"});
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();
    const std::string err = daemon.err();
    ASSERT_THAT(err,
                ::testing::ContainsRegex("controller page:[[:space:]]+http://[0-9.]+:[0-9]+/"));
    const std::size_t url = err.find("http://", err.find("controller page:"));
    const std::size_t colon = err.find(':', url + 5);
    const int port = std::stoi(err.substr(colon + 1));
    // Output to a pipe: the URL on standard error, no QR code on standard output.
    EXPECT_EQ(daemon.out().find("\u2580"), std::string::npos);
    bmtest::TcpPeer peer(port);
    peer.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_TRUE(peer.recv_some().starts_with("HTTP/1.1 200"));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20), 0) << daemon.err();
}

TEST(DaemonWebPage, NoWebControllerServesNothing) {
    bmtest::TempDir dir;
    auto daemon = start_daemon(dir, {"--no-web-controller"});
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();
    EXPECT_EQ(daemon.err().find("controller page"), std::string::npos) << daemon.err();
    bmtest::TcpPeer peer(30004);
    EXPECT_FALSE(peer.connected());
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20), 0);
}

TEST(DaemonWebPage, BadPortIsRefused) {
    bmtest::TempDir dir;
    auto daemon = start_daemon(dir, {"--web-port", "70000"});
    EXPECT_EQ(daemon.wait(20), 2);
    EXPECT_NE(daemon.err().find("--web-port 70000 is not a port"), std::string::npos)
        << daemon.err();
}

}  // namespace
