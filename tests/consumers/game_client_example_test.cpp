// The example game client (examples/game_client.py) against a real desktop and a
// paired controller: its commands arrive and it prints what the games receive.
#include <gtest/gtest.h>

#include <memory>

#include "game.h"
#include "phone/phone.h"

namespace bmtest {
namespace {

// Before each test, a phone is paired with the server as player "Alice", so the example client has
// a connected controller to address.
class GameClientExample : public ::testing::Test {
  protected:
    void SetUp() override {
        bmphone::PhoneOptions options;
        options.port = server.tcp_port();
        options.device_id = "example-phone";
        options.player_name = "Alice";
        phone = std::make_unique<bmphone::Phone>(options);
        // The count is taken before the handshake, so the wait below needs a pairing screen shown
        // by this phone, not an earlier one.
        std::size_t shown = server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
        ASSERT_TRUE(phone->open() && phone->hello() && phone->read_auth());
        ASSERT_TRUE(
            wait_until([&] { return server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN) > shown; }));
        // The pairing screen note's first argument is sent back in the connect message, and
        // read_confirm then completes pairing.
        ASSERT_TRUE(phone->send_connect(server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN)->args.at(0)));
        ASSERT_TRUE(phone->read_confirm());
        // Reading pending traffic for 0.1 s clears it, so later wait_op calls see only what the
        // game client causes.
        phone->drain(0.1);
    }

    // The argument list is python3, the example script and the consumer port, followed by each
    // test's own arguments.
    std::vector<std::string> client_args(std::vector<std::string> rest) const {
        std::vector<std::string> argv = {"python3",
                                         std::string(BM_SOURCE_DIR) + "/examples/game_client.py",
                                         "--port", std::to_string(server.consumer_port())};
        argv.insert(argv.end(), rest.begin(), rest.end());
        return argv;
    }

    // True once a game that called itself name has sent info.
    bool game_named(const std::string& name) const {
        // Polls the consumer table on the loop thread until some consumer's game_name equals name.
        // It returns false if none does before wait_until gives up.
        return wait_until([&] {
            bool found = false;
            server.call([&] {
                for (const auto& [key, consumer] : server->games.consumer_table)
                    found = found || name == consumer->game_name;
            });
            return found;
        });
    }

    TestServer server;
    std::unique_ptr<bmphone::Phone> phone;
};

TEST_F(GameClientExample, SendsACommandAndPrintsNotifications) {
    std::string cid = std::to_string(phone->cid());
    Subprocess client(
        client_args({"--json", "--count", "2", "--game", "Demo", "beep", cid, "200"}));
    auto beep = phone->wait_op("BEEP", PATIENCE_S);
    ASSERT_TRUE(beep) << client.err();
    EXPECT_EQ(beep->num("duration"), 200);

    // The background notification must be sent only after the client has announced itself as
    // "Demo", or it could reach no one.
    ASSERT_TRUE(game_named("Demo"));
    server.call([&] { notify_background(&server.get()->games, phone->cid()); });
    EXPECT_EQ(client.wait(), 0) << client.err();
    // The expected lines use ": " and ", " spacing, unlike the server's wire format, and there is
    // one line per message received.
    EXPECT_EQ(client.out(), R"({"op": "INFO", "controllercount": 1, "controllers": [{"index": )" +
                                cid + R"(, "playername": "Alice"}]})" + "\n" +
                                R"({"op": "CONTROLLERSTATUS", "cid": )" + cid +
                                R"(, "state": "background"})" + "\n");
}

TEST_F(GameClientExample, InteractivePromptSendsCommands) {
    std::string cid = std::to_string(phone->cid());
    Subprocess client(client_args({"interactive"}), {}, true);
    // Two commands and then quit. The phone must see enablegyro as a SEN message for sensor ORI,
    // and vib as VIB with duration 50.
    client.write_stdin("enablegyro " + cid + " on\nvib " + cid + " 50\nquit\n");
    auto sensor = phone->wait_op("SEN", PATIENCE_S);
    ASSERT_TRUE(sensor) << client.err();
    EXPECT_EQ(sensor->str("sensor"), "ORI");
    EXPECT_EQ(sensor->str("state"), "on");
    auto vib = phone->wait_op("VIB", PATIENCE_S);
    ASSERT_TRUE(vib) << client.err();
    EXPECT_EQ(vib->num("duration"), 50);
    // A zero exit status shows that the client ended normally after quit.
    EXPECT_EQ(client.wait(), 0) << client.err();
}

}  // namespace
}  // namespace bmtest
