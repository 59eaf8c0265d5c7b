// Game commands over a real connection: what is answered, what is dropped without a
// word, and that a dropped message never disturbs the next one.
#include <gtest/gtest.h>

#include "game.h"

namespace bmtest {
namespace {

const std::string INFO_ONE = R"({"op":"INFO", "controllercount":1, "controllers":[{"index":1, "playername":"unknown Brindlemarch"}]})";

class UnansweredMessage : public ::testing::TestWithParam<const char*> {};

// Each message is dropped silently and the info command right behind it, in the
// same read, is answered: the first bytes back are its INFO. (The connection opens
// with a command, so that it is a game's whatever the message looks like.)
TEST_P(UnansweredMessage, IsIgnoredAndTheNextMessageIsCarriedOut) {
    TestServer server;
    FakeControllers controllers(server);
    controllers.add(1, -1);  // protocol unknown: commands reach it and do nothing
    Game game(server);
    game.send(R"({"op":"info"})"s + '\0');
    ASSERT_EQ(game.next(), INFO_ONE);
    game.send(std::string(GetParam()) + '\0' + R"({"op":"info"})" + '\0');
    EXPECT_EQ(game.next(), INFO_ONE);
    game.send(R"({"op":"info"})"s + '\0');
    EXPECT_EQ(game.next(), INFO_ONE);
}

INSTANTIATE_TEST_SUITE_P(Commands, UnansweredMessage,
    ::testing::Values(
        "",                                        // empty message
        "x",                                       // too short to parse
        "not json",
        R"([{"op":"info"}])",                      // root is an array
        R"({"op":"info")",                         // unbalanced
        R"({})",                                   // no "op"
        R"({"op":1})",                             // "op" not a string
        R"({"op":"INFO"})",                        // names are case-sensitive
        R"({"op":"Info"})",
        R"({"op":"VIB","cid":1,"duration":5})",
        R"({"op":"info\u0000x"})",                 // not exactly "info"
        R"({"op":"hello"})",
        R"({"op":"beep","cid":3,"duration":200})",  // no controller 3
        R"({"op":"beep","cid":"1","duration":200})",
        R"({"op":"beep","cid":1.0,"duration":200})",
        R"({"op":"beep","cid":1})",
        R"({"op":"vib","cid":1,"duration":2.5})",
        R"({"op":"enabletilt","cid":1,"value":1})",  // 1 is not a boolean
        R"({"op":"enableaccel","cid":1,"value":true})",
        R"({"op":"enablegyro","cid":1,"value":false})",
        R"({"op":"pad","cid":1,"pad":"mouse"})",
        R"({"op":"pad","cid":1,"pad":7})",
        R"({"op":"save","cid":1,"type":"score","value":120})",
        R"({"op":"save","cid":1,"type":"achievement","value":3})",
        R"({"op":"save","cid":1})"));

TEST(ConsumerCommands, InfoStoresGameAndUrlCutToTheirFields) {
    TestServer server;
    Game game(server);
    std::string long_url = "http://127.0.0.1/" + std::string(2000, 'u');
    game.send(R"({"op":"info","game":")" + std::string(100, 'n') + R"(","url":")" + long_url +
              R"(","extra":[1,2]})" + '\0');
    ASSERT_TRUE(game.next());
    auto view = consumer_of(server, game.peer().local_port());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->game_name, std::string(64, 'n'));
    EXPECT_EQ(view->game_url, long_url.substr(0, 1023));

    // Members of another type leave the stored values alone; INFO is sent anyway.
    game.send(R"({"op":"info","game":5,"url":null})"s + '\0');
    EXPECT_EQ(game.next(), R"({"op":"INFO", "controllercount":0})");
    view = consumer_of(server, game.peer().local_port());
    EXPECT_EQ(view->game_name, std::string(64, 'n'));
    EXPECT_EQ(view->game_url, long_url.substr(0, 1023));
}

}  // namespace
}  // namespace bmtest
