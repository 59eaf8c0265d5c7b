// Notifications as games receive them, byte for byte, over a real connection.
#include <gtest/gtest.h>

#include <functional>

#include "game.h"

namespace bmtest {
namespace {

// With no controller registered, the INFO answer gives a count of zero and leaves out the
// "controllers" member entirely instead of sending an empty array. The request ends with the zero
// byte that delimits every message, and Game::next strips that byte again from the answer.
TEST(ConsumerNotify, InfoWithoutControllersHasNoList) {
    TestServer server;
    Game game(server);
    game.send(R"({"op":"info"})"s + '\0');
    EXPECT_EQ(game.next(), R"({"op":"INFO", "controllercount":0})");
}

TEST(ConsumerNotify, InfoListsControllersInRegistryOrderWithTheirPadState) {
    TestServer server;
    FakeControllers controllers(server);
    controllers.add(1, 3, "Ignored: protocol 3 has no player name");
    controllers.add(2, 5, "Alice", {"SPACE", "LEFT"});
    // No name is given here, so display_name stays unset and the listing shows the same default
    // name as the protocol 3 record above.
    controllers.add(3, 4);
    // Control bytes in a phone's name are escaped: a game's JSON reader takes no raw ones.
    controllers.add(4, 5,
                    "Tab\tBell\x07"
                    "Esc\x1b");
    Game game(server);
    game.send(R"({"op":"info"})"s + '\0');
    EXPECT_EQ(game.next(),
              R"({"op":"INFO", "controllercount":4, "controllers":[)"
              R"({"index":1, "playername":"unknown Brindlemarch"}, )"
              R"({"index":2, "playername":"Alice", "padstate":{"SPACE":true, "LEFT":true}}, )"
              R"({"index":3, "playername":"unknown Brindlemarch"}, )"
              R"({"index":4, "playername":"Tab\tBell\u0007Esc\u001b"}]})");
}

TEST(ConsumerNotify, InfoGoesOnlyToTheGameThatAsked) {
    TestServer server;
    Game asker(server);
    Game other(server);
    // Both connections must be accepted before the broadcast, or the second game could miss it and
    // the final check would time out rather than test ordering.
    ASSERT_TRUE(wait_game_connections(server, 2));
    asker.send(R"({"op":"info"})"s + '\0');
    // This takes the asker's INFO answer, so the next message it reads must be the broadcast.
    ASSERT_TRUE(asker.next());
    // server.call runs the notification on the loop thread, where the games state is kept.
    server.call([&] { notify_background(&server.get()->games, 4); });
    const std::string background = R"({"op":"CONTROLLERSTATUS", "cid":4, "state":"background"})";
    EXPECT_EQ(asker.next(), background);
    EXPECT_EQ(other.next(), background);  // the first thing it sees: no INFO before
}

// One notification call and the exact message text it must produce, without the zero terminator
// that the test adds itself.
struct broadcast_case {
    std::function<void(bm_server*)> send;
    std::string bytes;  // what every game receives; "" for nothing
};

// Every broadcast notification in one stream: the bytes received must be exactly
// the concatenation, so a message sent where none is due shows up too.
TEST(ConsumerNotify, BroadcastsAreWrittenByteForByte) {
    TestServer server;
    FakeControllers controllers(server);
    // The record is captured by value in the lambdas below, so its cid of 7 is read when each case
    // runs.
    bm_client* seven = controllers.add(7, 5, "Bob");
    // The two cases with empty bytes check that notify_event writes nothing for a differently
    // cased event name or a null one.
    const broadcast_case cases[] = {
        {[](bm_server* s) { notify_pad_status(&s->games, 1, "a", "pressed"); },
         R"({"op":"PADSTATUS", "cid":1, "value":"a", "state":"pressed"})"},
        {[](bm_server* s) { notify_pad_status(&s->games, 2, "UP", "1"); },
         R"({"op":"PADSTATUS", "cid":2, "value":"UP", "state":"1"})"},
        {[](bm_server* s) { notify_controller_connect(&s->games, 1); },
         R"({"op":"CONTROLLERSTATUS", "cid":1, "state":"connect"})"},
        {[](bm_server* s) { notify_controller_disconnect(&s->games, 0); },
         R"({"op":"CONTROLLERSTATUS", "cid":0, "state":"disconnect"})"},
        {[](bm_server* s) { notify_pad_dismiss(&s->games, 3); },
         R"({"op":"CONTROLLERSTATUS", "cid":3, "state":"paddismiss"})"},
        {[](bm_server* s) { notify_background(&s->games, 3); },
         R"({"op":"CONTROLLERSTATUS", "cid":3, "state":"background"})"},
        {[=](bm_server* s) { notify_event(&s->games, seven->cid, "paddismiss"); },
         R"({"op":"CONTROLLERSTATUS", "cid":7, "state":"paddismiss"})"},
        {[=](bm_server* s) { notify_event(&s->games, seven->cid, "background"); },
         R"({"op":"CONTROLLERSTATUS", "cid":7, "state":"background"})"},
        {[=](bm_server* s) { notify_event(&s->games, seven->cid, "Background"); }, ""},
        {[=](bm_server* s) { notify_event(&s->games, seven->cid, nullptr); }, ""},
        // Single precision widened: 123.456f is 123.456001, 0.1f prints as 0.1.
        {[](bm_server* s) { notify_accelerometer(&s->games, 1, 0.25f, 123.456f, 0.0f); },
         R"({"op":"ACCELEROMETERVALUES", "cid":1, "x":0.25, "y":123.456001, "z":0.0})"},
        {[](bm_server* s) { notify_gyroscope(&s->games, 2, 0.1f, -1.5f, 2.0f); },
         R"({"op":"GYROSCOPEVALUES", "cid":2, "x":0.1, "y":-1.5, "z":2.0})"},
    };

    // The wait makes sure this game is on the consumer list before the first broadcast, since
    // earlier notifications would never reach it.
    Game game(server);
    ASSERT_TRUE(wait_game_connections(server, 1));
    std::string expected;
    for (const broadcast_case& c : cases) {
        // Each call runs on the loop thread in turn, so the stream order matches the order of
        // cases.
        server.call([&] { c.send(server.get()); });
        if (!c.bytes.empty()) expected += c.bytes + '\0';
    }
    // This known final message marks the end. Any bytes a dropped case wrote would show up before
    // it, and the comparison would then fail.
    server.call([&] { notify_controller_connect(&server.get()->games, 99); });  // end marker
    expected += R"({"op":"CONTROLLERSTATUS", "cid":99, "state":"connect"})"s + '\0';

    std::string received;
    // Reads until at least the expected length has arrived, or until recv_some returns empty on
    // time-out or close. Extra bytes received in the same chunk are kept, so longer output also
    // fails.
    while (received.size() < expected.size()) {
        std::string more = game.peer().recv_some(PATIENCE_S);
        if (more.empty()) break;
        received += more;
    }
    EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace bmtest
