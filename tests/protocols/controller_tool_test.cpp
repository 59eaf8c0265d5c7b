// bm-controller against a desktop on loopback ports: pairing with the code the
// desktop shows, commands and the printed replies, a known device over the text
// protocol, a wrong code, and the discover subcommand.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol_fixture.h"

using namespace protocols_test;

namespace {

std::string tool() {
    return bmtest::bin_path("bm-controller");
}

TEST(ControllerTool, PairsWithTheShownCodeAndSendsCommands) {
    std::unique_ptr<bmtest::TestServer> server(make_server());
    // The positional strings are commands the tool runs in order once it is connected, ending with
    // "bye". The pairing code is not on the command line; the test writes it to the tool's stdin
    // below.
    bmtest::Subprocess run(
        {tool(), "--port", std::to_string(server->tcp_port()), "--device-id", "tool-device",
         "--linger", "30", "key SPACE", "notify hello", "mou mot 5 -3", "mou but left", "pad -a b",
         "push g1 URL http://game.example/g1 firefox", "wait 0.1", "bye"},
        {}, true);
    // The desktop's pairing-screen note carries the code it shows as its first argument. That is
    // the code the test types into the tool.
    auto note = server->wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(note) << run.err();
    ASSERT_TRUE(run.wait_err("pairing code"));
    // The code is written only after the tool has printed its "pairing code" prompt, and then
    // stdin is closed.
    run.write_stdin(note->args.at(0) + "\n");
    run.close_stdin();
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_NE(run.err().find("connected as controller 1"), std::string::npos) << run.err();
    // The OKs for KEY and NOTIFY, printed as their inner packets.
    std::string out = run.out();
    // The search for the second OK starts one byte past the first match, so this finds two
    // separate OK packets, one each for KEY and NOTIFY.
    std::size_t first = out.find(R"({"op":"OK", "type":1, "src":)");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(R"({"op":"OK", "type":1, "src":)", first + 1), std::string::npos) << out;
    // The injected key may be logged after the tool exits, so the log is polled until "key tap"
    // appears.
    EXPECT_TRUE(bmtest::wait_until(
        [&] { return server->injector_log().find("key tap") != std::string::npos; }));
    EXPECT_EQ(run.err().find("not a command"), std::string::npos) << run.err();
    // The "push" command becomes a launch note whose arguments are the URL and the trailing
    // browser word.
    auto launch = server->wait_note(NOTE_LAUNCH_GAME_AT_URL);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->args, (std::vector<std::string>{"http://game.example/g1", "firefox"}));
    EXPECT_NE(server->injector_log().find("button down left"), std::string::npos);
    // After "bye" the desktop drops the session, and the client count reaches zero.
    EXPECT_TRUE(bmtest::wait_until([&] { return server_client_count(server->get()) == 0; }));
}

TEST(ControllerTool, KnownDeviceOverTheTextProtocolNeedsNoCode) {
    std::unique_ptr<bmtest::TestServer> server(make_server());
    // Pairing once over protocol 5 makes "tool-known" a device the desktop knows. The BYE and the
    // wait for zero clients leave no session open when the tool connects.
    auto phone = pair_new(*server, 5, "tool-known");
    ASSERT_TRUE(phone);
    phone->send_op("BYE", {}, 1);
    ASSERT_TRUE(bmtest::wait_until([&] { return server_client_count(server->get()) == 0; }));

    // With --proto 3 the tool is given the desktop's UDP port instead of the TCP port used
    // elsewhere.
    bmtest::Subprocess run({tool(), "--proto", "3", "--port", std::to_string(server->udp_port()),
                            "--device-id", "tool-known", "--linger", "3", "key A", "bye"});
    EXPECT_EQ(run.wait(), 0) << run.err();
    // The text OK line: time, seq, OK, the acknowledged number.
    EXPECT_NE(run.out().find(" OK "), std::string::npos) << run.out();
    // A known device connects without any prompt for a code.
    EXPECT_EQ(run.err().find("pairing code"), std::string::npos) << run.err();
}

TEST(ControllerTool, WrongCodeIsRefused) {
    std::unique_ptr<bmtest::TestServer> server(make_server());
    // The code comes from --code instead of stdin. A wrong code ends the tool with exit status 1
    // and "not paired" on stderr.
    bmtest::Subprocess run({tool(), "--port", std::to_string(server->tcp_port()), "--device-id",
                            "tool-wrong", "--code", "abcd", "key A"});
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(run.err().find("not paired"), std::string::npos) << run.err();
}

TEST(ControllerTool, DiscoverPrintsTheReplyAndHelpIsThere) {
    std::unique_ptr<bmtest::TestServer> server(make_server());
    bmtest::Subprocess run({tool(), "discover", "--port", std::to_string(server->discovery_port()),
                            "--device-id", "tool-discover", "--timeout", "3"});
    EXPECT_EQ(run.wait(), 0);
    // The discover subcommand prints the responder's reply as it arrives: the server uid, the
    // percent-encoded desktop name, and F for a device the desktop has not paired.
    EXPECT_EQ(run.out(),
              "CLIENT " + std::string(server->get()->store.server_uid) + " Test%20Desktop F\n");

    // The top-level command and the discover subcommand each accept --help, exit 0 and print the
    // usage line.
    for (auto args : {std::vector<std::string>{tool(), "--help"},
                      std::vector<std::string>{tool(), "discover", "--help"}}) {
        bmtest::Subprocess help(args);
        EXPECT_EQ(help.wait(), 0);
        EXPECT_NE(help.out().find("usage: bm-controller"), std::string::npos);
    }
    bmtest::Subprocess bad({tool(), "--proto", "7"});
    // An unsupported protocol number exits with 2, which is distinct from the 1 of a refused
    // pairing.
    EXPECT_EQ(bad.wait(), 2);
}

}  // namespace
