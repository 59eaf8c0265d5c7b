// Games and paired controllers end to end on 127.0.0.1: controller events reach the
// games, game commands reach the controllers in their protocol, and a game that
// never reads cannot hold up a controller.
#include <gtest/gtest.h>

#include <memory>

#include "controllers/binding.h"
#include "game.h"
#include "phone/phone.h"
#include "server/connection.h"

namespace bmtest {
namespace {

// Binds the pad button "a" to the key A, so pad events fill the controller's pad state.
constexpr const char* A_DOC = R"({"defaultcontroller":"2button","keybindings":{"a":{"key":"A"}}})";

// Pairs a phone with the server, on the UDP port for protocol 3 and the TCP port otherwise: hello,
// the auth reply, then the code from a new pairing-screen note, then the confirm. Any failed step
// records a test failure with the phone's last error and returns null.
std::unique_ptr<bmphone::Phone> pair_phone(const TestServer& server, int proto,
                                           const std::string& device_id,
                                           const std::string& player = "Player") {
    bmphone::PhoneOptions options;
    options.port = proto == 3 ? server.udp_port() : server.tcp_port();
    options.proto = proto;
    options.device_id = device_id;
    options.player_name = player;
    auto phone = std::make_unique<bmphone::Phone>(options);
    // The count is taken before the phone opens, so the wait below passes only once a
    // pairing-screen note beyond those already shown has arrived.
    std::size_t shown = server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
    if (!phone->open() || !phone->hello() || !phone->read_auth() ||
        !wait_until([&] { return server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN) > shown; }) ||
        !phone->send_connect(server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN)->args.at(0)) ||
        !phone->read_confirm()) {
        ADD_FAILURE() << "pairing " << device_id << ": " << phone->last_error();
        return nullptr;
    }
    return phone;
}

// Builds the CONTROLLERSTATUS line a game receives; status(2, "connect") gives
// {"op":"CONTROLLERSTATUS", "cid":2, "state":"connect"}.
std::string status(int cid, const char* state) {
    return R"({"op":"CONTROLLERSTATUS", "cid":)" + std::to_string(cid) + R"(, "state":")" + state +
           "\"}";
}

TEST(ConsumerE2E, ControllerLifeAndPadEventsReachTheGame) {
    TestServer server;
    Game game(server);
    // The game's connection is registered before the phone pairs, so the connect broadcast below
    // has a game to reach.
    ASSERT_TRUE(wait_game_connections(server, 1));
    auto phone = pair_phone(server, 5, "e2e-pad");
    ASSERT_TRUE(phone);
    EXPECT_EQ(game.next(), status(phone->cid(), "connect"));

    phone->send_op("PAD", R"("value":"+a")");
    EXPECT_EQ(game.next(), R"({"op":"PADSTATUS", "cid":)" + std::to_string(phone->cid()) +
                               R"(, "value":"a", "state":"pressed"})");
    phone->send_op("NOTIFY", R"("event":"paddismiss")");
    EXPECT_EQ(game.next(), status(phone->cid(), "paddismiss"));
    phone->send_op("MOT", R"("x":0.25,"y":123.456,"z":0)");
    // The accelerometer values go through floats, so 123.456 comes back as 123.456001 and 0 as
    // 0.0.
    EXPECT_EQ(game.next(), R"({"op":"ACCELEROMETERVALUES", "cid":)" + std::to_string(phone->cid()) +
                               R"(, "x":0.25, "y":123.456001, "z":0.0})");

    phone->send_op("BYE");
    EXPECT_EQ(game.next(), status(phone->cid(), "disconnect"));
}

TEST(ConsumerE2E, InfoListsRealControllersWithNamesAndPadState) {
    TestServer server;
    // One phone on protocol 5 and one on protocol 3: INFO lists the first under its player name
    // with its pad state, and the second under the fallback name rather than Bob.
    auto json_phone = pair_phone(server, 5, "e2e-info-json", "Alice");
    ASSERT_TRUE(json_phone);
    auto text_phone = pair_phone(server, 3, "e2e-info-text", "Bob");
    ASSERT_TRUE(text_phone);

    // The binding is keyed by the phone's address and port as the server sees it; posting A_DOC
    // makes the server send SPD, which is awaited before the pad is used.
    std::string key = "127.0.0.1:" + std::to_string(json_phone->local_port());
    binding_result_post(&server.get()->controllers, "config", key.c_str(), A_DOC);
    ASSERT_TRUE(json_phone->wait_op("SPD", PATIENCE_S));
    // Each PAD waits for its OK, so the press and the release are handled before the game asks for
    // INFO.
    json_phone->send_op("PAD", R"("value":"+a")");
    ASSERT_TRUE(json_phone->wait_op("OK"));
    json_phone->send_op("PAD", R"("value":"-a")");
    ASSERT_TRUE(json_phone->wait_op("OK"));

    Game game(server);
    game.send(R"({"op":"info"})"s + '\0');
    EXPECT_EQ(game.next(), R"({"op":"INFO", "controllercount":2, "controllers":[)"
                           R"({"index":1, "playername":"Alice", "padstate":{"A":true}}, )"
                           R"({"index":2, "playername":"unknown Brindlemarch"}]})");
}

struct command_case {
    const char* name;
    // The command must hold "CID" exactly once; the test replaces its first occurrence.
    std::string command;  // with "cid":CID, replaced by the controller's index
    const char* op;       // what the controller receives
    // Member names and the string values the controller's message must carry.
    std::vector<std::pair<const char*, std::string>> members;
};

// Lets gtest print a case by its name.
void PrintTo(const command_case& c, std::ostream* os) {
    *os << c.name;
}

class GameCommand : public ::testing::TestWithParam<command_case> {};

TEST_P(GameCommand, ReachesTheControllerSigned) {
    const command_case& c = GetParam();
    TestServer server;
    auto phone = pair_phone(server, 5, "e2e-command");
    ASSERT_TRUE(phone);
    // Drained before the game connects, so the op awaited below comes from the command.
    phone->drain(0.1);
    Game game(server);
    std::string command = c.command;
    command.replace(command.find("CID"), 3, std::to_string(phone->cid()));
    game.send(command + '\0');

    auto message = phone->wait_op(c.op, PATIENCE_S);
    ASSERT_TRUE(message) << "no " << c.op;
    // The controller's message must carry a signature, and the signature must check out.
    EXPECT_TRUE(message->is_signed && message->sig_ok) << message->text;
    for (const auto& [member, value] : c.members) EXPECT_EQ(message->str(member), value) << member;
}

const command_case COMMAND_CASES[] = {
    {"Beep", R"({"op":"beep","cid":CID,"duration":200})", "BEEP", {}},
    {"Vibrate", R"({"op":"vib","cid":CID,"duration":50})", "VIB", {}},
    {"Pad",
     R"({"op":"pad","cid":CID,"pad":"mouse"})",
     "SPD",
     {{"use", "mouse"}, {"format", "stateevents"}}},
    {"Keyboard", R"({"op":"pad","cid":CID,"pad":"keyboard"})", "SPD", {{"use", "SKB"}}},
    {"Tilt", R"({"op":"enabletilt","cid":CID,"value":true})", "TILT", {{"state", "on"}}},
    {"Accel",
     R"({"op":"enableaccel","cid":CID,"value":false})",
     "SEN",
     {{"sensor", "ACC"}, {"state", "off"}}},
    {"Gyro",
     R"({"op":"enablegyro","cid":CID,"value":true})",
     "SEN",
     {{"sensor", "ORI"}, {"state", "on"}}},
};
INSTANTIATE_TEST_SUITE_P(E2E, GameCommand, ::testing::ValuesIn(COMMAND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConsumerE2E, BeepDurationIsCarriedUpToTenSecondsAndUnknownIndexSendsNothing) {
    TestServer server;
    auto phone = pair_phone(server, 5, "e2e-beep");
    ASSERT_TRUE(phone);
    phone->drain(0.1);
    Game game(server);
    // Both commands go in one write. Index 42 matches no controller, so the first BEEP the phone
    // sees carries the second command's 200.
    game.send(R"({"op":"beep","cid":42,"duration":999})"s + '\0' + R"({"op":"beep","cid":)" +
              std::to_string(phone->cid()) + R"(,"duration":200})" + '\0');
    auto beep = phone->wait_op("BEEP", PATIENCE_S);
    ASSERT_TRUE(beep);
    EXPECT_EQ(beep->num("duration"), 200);  // the first BEEP is the second command's

    // At most 10 s, whatever the game asks.
    const std::string cid = std::to_string(phone->cid());
    // A duration of 2,000,000,000 for vib and 60,000 for beep: the phone receives 10000 for each.
    game.send(R"({"op":"vib","cid":)" + cid + R"(,"duration":2000000000})" + '\0' +
              R"({"op":"beep","cid":)" + cid + R"(,"duration":60000})" + '\0');
    auto vib = phone->wait_op("VIB", PATIENCE_S);
    ASSERT_TRUE(vib);
    EXPECT_EQ(vib->num("duration"), 10000);
    beep = phone->wait_op("BEEP", PATIENCE_S);
    ASSERT_TRUE(beep);
    EXPECT_EQ(beep->num("duration"), 10000);
}

// A game that never reads while a controller sends 10,000 pad events: once the
// kernel's buffers for it are full, the events pass its 1 MiB queue and it is
// dropped; the controller is served throughout.
TEST(ConsumerE2E, StalledGameNeverHoldsUpTheController) {
    TestServer server;
    Game stalled(server);
    ASSERT_TRUE(wait_game_connections(server, 1));
    auto phone = pair_phone(server, 5, "e2e-stall");
    ASSERT_TRUE(phone);

    // Fill the socket buffers (several MB on loopback) until bytes start to queue.
    bool queueing = false;
    // Each round runs on the server's loop and sends 1000 pad-dismiss broadcasts. Once the kernel
    // buffers are full, bytes wait in the game's out_queue; at most 1000 rounds are tried.
    for (int round = 0; round < 1000 && !queueing; ++round) {
        server.call([&] {
            for (int i = 0; i < 1000; ++i) notify_pad_dismiss(&server.get()->games, 9);
            bm_tcp_connection* conn = server->games.consumer_connections.first();
            queueing = conn != nullptr && !conn->out_queue.empty();
        });
    }
    ASSERT_TRUE(queueing);

    // Each PADSTATUS is about 130 bytes: 10,000 of them pass 1 MiB.
    const std::string button(60, 'b');
    // The presses and releases alternate on a 60-character button name, so each PADSTATUS to the
    // game is large.
    for (int i = 0; i < 10000; ++i)
        phone->send_op("PAD", "\"value\":\"" + std::string(i % 2 ? "-" : "+") + button + "\"");
    // The KEY's sequence number is read before it is sent. The loop then skips the OKs for the pad
    // events until the OK whose src equals it, reading at most 200.
    std::int64_t seq = phone->peek_seq();
    phone->send_op("KEY");  // always acknowledged
    bool acknowledged = false;
    for (int tries = 0; tries < 200 && !acknowledged; ++tries) {
        auto ok = phone->wait_op("OK", PATIENCE_S);
        if (!ok) break;
        acknowledged = ok->src == seq;
    }
    EXPECT_TRUE(acknowledged);
    // The stalled game has been dropped once no game connection is left and its end of the socket
    // sees the close within 10 s.
    EXPECT_TRUE(wait_game_connections(server, 0));
    EXPECT_TRUE(stalled.peer().wait_closed(10.0));
}

}  // namespace
}  // namespace bmtest
