// Game-declared layouts on the game link: what is accepted and what is refused
// (with the reason), the store's limits and lifetime, and the AXIS messages of a
// protocol-5 controller reaching the games, with app phones sent what they always
// were for custom kinds.
#include <gtest/gtest.h>

#include <memory>

#include "consumers/layout.h"
#include "game.h"
#include "phone/phone.h"

namespace bmtest {
namespace {

std::string layout_command(const std::string& name, const std::string& layout) {
    return R"({"op":"layout","name":")" + name + R"(","layout":)" + layout + "}" + "\0"s;
}

const std::string KART =
    R"({"columns":8,"rows":4,"controls":[{"type":"stick","name":"steer","w":4,"h":4},)"
    R"({"type":"trigger","name":"gas","x":7,"h":4,"label":"<b>Gas</b>","color":"#2a2"},)"
    R"({"type":"text","name":"score","x":4,"w":3,"label":"0 laps"}]})";

std::optional<std::string> stored(const TestServer& server, const std::string& name) {
    std::optional<std::string> json;
    server.call([&] {
        if (const std::string* found = layout_find(&server->games, name)) json = *found;
    });
    return json;
}

std::size_t stored_count(const TestServer& server) {
    std::size_t n = 0;
    server.call([&] { n = server->games.layouts.layouts.size(); });
    return n;
}

TEST(Layouts, AcceptedLayoutIsStoredAsValidatedDataWithDefaults) {
    TestServer server;
    Game game(server);
    game.send(layout_command("kart", KART));
    EXPECT_EQ(game.next(), R"({"op":"LAYOUT", "name":"kart", "state":"accepted"})");
    auto json = stored(server, "kart");
    ASSERT_TRUE(json);
    // Defaults filled in; the label kept as the text it is.
    EXPECT_NE(json->find(R"("orientation":"landscape")"), std::string::npos) << *json;
    EXPECT_NE(json->find(R"("deadzone":0.15)"), std::string::npos) << *json;
    EXPECT_NE(json->find(R"("label":"<b>Gas</b>")"), std::string::npos) << *json;
    EXPECT_NE(json->find(R"({"type":"text", "name":"score", "x":4, "y":0, "w":3, "h":1)"),
              std::string::npos)
        << *json;
}

TEST(Layouts, BadLayoutsAreRefusedWithTheReasonAndChangeNothing) {
    TestServer server;
    Game game(server);
    game.send(layout_command("kart", KART));
    ASSERT_EQ(game.next(), R"({"op":"LAYOUT", "name":"kart", "state":"accepted"})");
    const std::string before = *stored(server, "kart");

    // 10,000 controls in one game message (bounded to 32 KiB), and 65.
    std::string many = R"({"controls":[)";
    for (int i = 0; i < 10000; ++i) many += (i ? "," : "") + "{}"s;
    many += "]}";
    std::string sixty_five = R"({"controls":[)";
    for (int i = 0; i < 65; ++i) sixty_five += (i ? "," : "") + R"({"type":"dpad"})"s;
    sixty_five += "]}";
    // Too large whatever else is wrong with it.
    const std::string padded =
        R"({"controls":[{"type":"dpad"}],"padding":")" + std::string(20000, ' ') + "\"}";
    struct Case {
        std::string layout;
        std::string error;  // a part of the reply's error text
    };
    const std::vector<Case> cases = {
        {R"J([1])J", "layout: not an object"},
        {R"J({"controls":[]})J", "controls: no controls"},
        {many, "layout: larger than 16384 bytes"},
        {sixty_five, "controls: more than 64 controls (65)"},
        {padded, "layout: larger than 16384 bytes"},
        {R"J({"controls":[{"type":"dpad"}],"script":"alert(1)"})J", R"(unknown member \"script\")"},
        {R"J({"controls":[{"type":"button","name":"a","color":"javascript:alert(1)"}]})J",
         "controls[0].color: not a colour"},
        {R"J({"controls":[{"type":"button","name":"a","color":"url(http://x/)"}]})J",
         "controls[0].color"},
        {R"J({"background":"red","controls":[{"type":"dpad"}]})J", "background: not a colour"},
        {R"J({"controls":[{"type":"button","name":"a\u0001"}]})J", "controls[0].name"},
        {R"J({"controls":[{"type":"button"}]})J", "controls[0].name"},
        {R"J({"controls":[{"type":"button","name":"a"},{"type":"stick","name":"a"}]})J",
         R"(controls[1].name: \"a\" is used twice)"},
        {R"J({"controls":[{"type":"button","name":"a","label":"x\ny"}]})J", "controls[0].label"},
        {R"J({"controls":[{"type":"button","name":"a","label":"\ud83c\udfae"}]})J",
         "controls[0].label"},
        {R"J({"controls":[{"type":"button","name":"a","onclick":"x()"}]})J",
         R"(controls[0]: unknown member \"onclick\")"},
        {R"J({"controls":[{"type":"iframe","name":"a"}]})J", "controls[0].type"},
        {R"J({"columns":4,"controls":[{"type":"button","name":"a","x":3,"w":2}]})J",
         "controls[0].w: outside 1..1"},
        {R"J({"columns":25,"controls":[{"type":"dpad"}]})J", "columns: outside 1..24"},
        {R"J({"controls":[{"type":"stick","name":"s","deadzone":1.5}]})J", "deadzone: outside"},
        {R"J({"controls":[{"type":"button","name":"b","deadzone":0.1}]})J", "sticks only"},
        {R"J({"orientation":"upside","controls":[{"type":"dpad"}]})J", "orientation"},
    };
    for (const Case& c : cases) {
        game.send(layout_command("kart", c.layout));
        auto reply = game.next();
        ASSERT_TRUE(reply) << c.layout.substr(0, 80);
        EXPECT_NE(reply->find(R"("name":"kart", "state":"refused", "error":")"), std::string::npos)
            << *reply;
        EXPECT_NE(reply->find(c.error), std::string::npos) << *reply;
    }
    // A name with control bytes is refused and not echoed as it came.
    game.send(R"({"op":"layout","name":"k\u0007rt","layout":)" + KART + "}" + "\0"s);
    auto reply = game.next();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(R"("state":"refused", "error":"name: )"), std::string::npos) << *reply;
    EXPECT_EQ(reply->find("\\u0007"), std::string::npos) << *reply;

    EXPECT_EQ(stored(server, "kart"), before);
    EXPECT_EQ(stored_count(server), 1u);

    // A 1 MiB layout is longer than a game message may be: the link drops the
    // connection, as for any such message, and nothing is stored.
    Game other(server);
    other.send(layout_command("huge", R"({"controls":[)" + std::string(1 << 20, ' ') + "]}"));
    EXPECT_EQ(other.rest_until_closed(), "");
    EXPECT_EQ(stored_count(server), 1u);
}

TEST(Layouts, StoreKeepsAtMost32ReplacesByNameAndForgetsADepartedGame) {
    TestServer server;
    auto first = std::make_unique<Game>(server);
    for (int i = 0; i < 32; ++i) {
        first->send(layout_command("l" + std::to_string(i), KART));
        ASSERT_EQ(first->next(),
                  R"({"op":"LAYOUT", "name":"l)" + std::to_string(i) + R"(", "state":"accepted"})");
    }
    first->send(layout_command("l32", KART));
    EXPECT_EQ(
        first->next(),
        R"({"op":"LAYOUT", "name":"l32", "state":"refused", "error":"more than 32 layouts"})");

    // Another game replaces one by name, and it is then that game's.
    Game second(server);
    second.send(layout_command("l5", R"({"controls":[{"type":"dpad"}]})"));
    EXPECT_EQ(second.next(), R"({"op":"LAYOUT", "name":"l5", "state":"accepted"})");
    EXPECT_NE(stored(server, "l5")->find("dpad"), std::string::npos);

    first.reset();
    EXPECT_TRUE(wait_until([&] { return stored_count(server) == 1; })) << stored_count(server);
    EXPECT_TRUE(stored(server, "l5"));
}

TEST(Layouts, AxisFromAControllerReachesTheGamesClampedAndCheckedAppsGetTodaysSpd) {
    TestServer server;
    Game game(server);
    ASSERT_TRUE(wait_game_connections(server, 1));
    bmphone::PhoneOptions options;
    options.port = server.tcp_port();
    options.proto = 5;
    options.device_id = "axis-phone";
    bmphone::Phone phone(options);
    ASSERT_TRUE(phone.open() && phone.hello() && phone.read_auth());
    auto note = server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(note && phone.send_connect(note->args.at(0)) && phone.read_confirm());
    const std::string cid = std::to_string(phone.cid());
    ASSERT_NE(game.next(), std::nullopt);  // CONTROLLERSTATUS connect

    // An app phone is sent what it always was for a custom kind, layout or not,
    // and no LABEL.
    game.send(layout_command("kart", KART));
    ASSERT_EQ(game.next(), R"({"op":"LAYOUT", "name":"kart", "state":"accepted"})");
    game.send(R"({"op":"pad","cid":)" + cid + R"(,"pad":"custom:kart"})" + "\0"s);
    game.send(R"({"op":"label","cid":)" + cid + R"(,"control":"score","text":"1 lap"})" + "\0"s);
    auto spd = phone.wait_op("SPD");
    ASSERT_TRUE(spd);
    EXPECT_FALSE(spd->has("use"));
    EXPECT_FALSE(spd->has("layout"));

    phone.send_op("AXIS", R"("name":"steer","x":0.25,"y":-1.0)");
    phone.send_op("AXIS", R"("name":"gas","x":1.5)");
    phone.send_op("AXIS", R"("name":"steer","x":-3,"y":0.5)");
    // Dropped: no name, a name with a control byte, no x, a y that is no number.
    phone.send_op("AXIS", R"("x":0.5)");
    phone.send_op("AXIS", R"("name":"st\u0001","x":0.5)");
    phone.send_op("AXIS", R"("name":"steer")");
    phone.send_op("AXIS", R"("name":"steer","x":0.5,"y":"up")");
    // One already seen (its seq is not above the highest) is dropped too.
    phone.send_signed(phone.packet("AXIS", R"("name":"gas","x":0.0)", 0, 1));
    phone.send_op("AXIS", R"("name":"gas","x":0.0)");

    EXPECT_EQ(game.next(),
              R"({"op":"AXIS", "cid":)" + cid + R"(, "name":"steer", "x":0.25, "y":-1.0})");
    EXPECT_EQ(game.next(), R"({"op":"AXIS", "cid":)" + cid + R"(, "name":"gas", "x":1.0})");
    EXPECT_EQ(game.next(),
              R"({"op":"AXIS", "cid":)" + cid + R"(, "name":"steer", "x":-1.0, "y":0.5})");
    EXPECT_EQ(game.next(), R"({"op":"AXIS", "cid":)" + cid + R"(, "name":"gas", "x":0.0})");
    // AXIS is never acknowledged, and the phone heard nothing but the SPD.
    for (const auto& message : phone.drain(0.3)) EXPECT_NE(message.op, "OK") << message.text;
}

}  // namespace
}  // namespace bmtest
