// The game link over real loopback connections: what the opening bytes decide (a
// game, the policy answer, or closed), the connection limit, message cutting at
// zero bytes, the buffer limit, broadcasts, closing, and a game that stops reading
// while the loop keeps serving everyone else.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "game.h"
#include "phone/phone.h"

namespace bmtest {
namespace {

const std::string INFO_EMPTY = R"({"op":"INFO", "controllercount":0})";
const std::string POLICY_REQUEST = "<policy-file-request/>"s + '\0';

// Waits until the game's buffered, unfinished tail holds n bytes: proof that the
// server has read them and not yet taken a message.
void wait_buffered(const TestServer& server, Game& game, unsigned n) {
    ASSERT_TRUE(wait_until([&] {
        auto view = consumer_of(server, game.peer().local_port());
        return view && view->rx_fill == n;
    }));
}

// An info command that stores a game name, padded so that the whole message with
// its zero byte is exactly total bytes long.
std::string info_of_size(std::size_t total) {
    std::string head = R"({"op":"info","game":")";
    std::string tail = "\"}"s + '\0';
    return head + std::string(total - head.size() - tail.size(), 'g') + tail;
}

// What the opening bytes of a connection must cause.
enum class Opening {
    Game,         // carried out: INFO comes back and the connection stays open
    Policy,       // the policy document, then the server closes
    Closed,       // closed by the server, nothing carried out and nothing sent
    HttpRefused,  // an HTTP 400 answer, then closed
};

struct opening_case {
    const char* name;
    std::vector<std::string> reads;  // each read by the server before the next is sent
    Opening want;
};

void PrintTo(const opening_case& c, std::ostream* os) {
    *os << c.name;
}

class OpeningBytes : public ::testing::TestWithParam<opening_case> {};

TEST_P(OpeningBytes, DecideWhatThePeerGets) {
    const opening_case& c = GetParam();
    TestServer server;
    Game game(server);
    unsigned sent = 0;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
        game.send(c.reads[i]);
        sent += static_cast<unsigned>(c.reads[i].size());
        // Undecided so far: the bytes wait in the buffer, however few.
        if (i + 1 < c.reads.size()) wait_buffered(server, game, sent);
    }
    switch (c.want) {
        case Opening::Game:
            EXPECT_EQ(game.next(), INFO_EMPTY);
            game.send(R"({"op":"info"})"s + '\0');
            EXPECT_EQ(game.next(), INFO_EMPTY);
            break;
        case Opening::Policy:
            EXPECT_EQ(game.rest_until_closed(), BM_POLICY_DOCUMENT);
            EXPECT_TRUE(wait_game_connections(server, 0));
            break;
        case Opening::Closed:
            EXPECT_EQ(game.rest_until_closed(), "");
            EXPECT_TRUE(wait_game_connections(server, 0));
            break;
        case Opening::HttpRefused:
            EXPECT_EQ(game.rest_until_closed().substr(0, 13), "HTTP/1.1 400 ");
            EXPECT_TRUE(wait_game_connections(server, 0));
            break;
    }
    if (c.want != Opening::Game) {
        EXPECT_FALSE(consumer_of(server, game.peer().local_port()));
    }
}

std::vector<std::string> one_byte_reads(const std::string& bytes) {
    std::vector<std::string> reads;
    for (char b : bytes) reads.emplace_back(1, b);
    return reads;
}

const std::string INFO_COMMAND = R"({"op":"info"})"s + '\0';

const opening_case OPENING_CASES[] = {
    {"PolicyInOneRead", {POLICY_REQUEST}, Opening::Policy},
    {"PolicySplitOverTwoReads",
     {POLICY_REQUEST.substr(0, 9), POLICY_REQUEST.substr(9)},
     Opening::Policy},
    {"PolicyZeroByteAlone",
     {POLICY_REQUEST.substr(0, 22), POLICY_REQUEST.substr(22)},
     Opening::Policy},
    {"PolicyOneByteAtATime", one_byte_reads(POLICY_REQUEST), Opening::Policy},
    // The first 23 bytes decide; what follows in the same read is not looked at.
    {"PolicyAndMoreInTheSameRead", {POLICY_REQUEST + INFO_COMMAND}, Opening::Policy},
    {"ObjectAfterWhiteSpace", {" \t\r\n" + INFO_COMMAND}, Opening::Game},
    {"WhiteSpaceAloneThenObject", {" \r\n", "\t", INFO_COMMAND}, Opening::Game},
    // A web page can make a browser send this: a cross-protocol request whose body
    // holds a command between zero bytes. HTTP goes to the web module, which
    // answers it (tests/web) and never reaches the commands.
    {"HttpPostCarryingACommand",
     {"POST / HTTP/1.1\r\nHost: 127.0.0.1:30003\r\nContent-Type: text/plain\r\n"
      "Content-Length: 15\r\n\r\n\0"s +
      INFO_COMMAND},
     Opening::HttpRefused},
    {"LowerCaseMethodIsNoHttp", {"get / HTTP/1.1\r\n\r\n"}, Opening::Closed},
    {"ZeroByteFirst", {"\0"s + INFO_COMMAND}, Opening::Closed},
    {"ArrayFirst", {R"([{"op":"info"}])"s + '\0'}, Opening::Closed},
    {"WhiteSpaceThenGarbage", {" \n", "x" + INFO_COMMAND}, Opening::Closed},
    {"WhiteSpaceBeforeThePolicyRequest", {"\n", POLICY_REQUEST}, Opening::Closed},
    {"PolicyPrefixThenAnObject",
     {POLICY_REQUEST.substr(0, 16), POLICY_REQUEST.substr(16, 6) + INFO_COMMAND},
     Opening::Closed},
    {"PolicyRequestWithoutItsZeroByte", {POLICY_REQUEST.substr(0, 22) + "\n"}, Opening::Closed},
};
INSTANTIATE_TEST_SUITE_P(Link, OpeningBytes, ::testing::ValuesIn(OPENING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Connects every game slot, one game at a time: the listener's short queue makes
// a burst of connects wait for the kernel's retries, seconds on a busy machine.
// opening(i) is what game i sends first ("" nothing).
bool fill_game_slots(const TestServer& server, std::vector<std::unique_ptr<Game>>& games,
                     const std::function<std::string(std::size_t)>& opening) {
    for (std::size_t i = 0; i < BM_MAX_GAME_CONNECTIONS; ++i) {
        games.push_back(std::make_unique<Game>(server));
        if (std::string bytes = opening(i); !bytes.empty()) games.back()->send(bytes);
        if (!wait_game_connections(server, i + 1)) return false;
    }
    return true;
}

// Every slot taken: a newcomer takes the place of the oldest connection that has
// never sent a byte, never of a game that spoke or of an opening under way. When
// every connection has spoken, newcomers are closed as they arrive, and a game
// that leaves makes room.
TEST(ConsumerLink, FullSlotsMakeRoomFromTheOldestSilentConnectionOnly) {
    TestServer server;
    std::vector<std::unique_ptr<Game>> games;
    // 0 a game, 1 white space, then silent and white space by turns.
    ASSERT_TRUE(fill_game_slots(server, games, [](std::size_t i) {
        return i == 0 ? INFO_COMMAND : i % 2 == 1 ? "  \n "s : ""s;
    }));
    EXPECT_EQ(games[0]->next(), INFO_EMPTY);
    Game newcomer(server);
    newcomer.send(INFO_COMMAND);
    EXPECT_EQ(newcomer.next(), INFO_EMPTY);
    EXPECT_TRUE(games[2]->peer().wait_closed());
    EXPECT_FALSE(games[0]->peer().wait_closed(0.05));
    EXPECT_FALSE(games[1]->peer().wait_closed(0.05));
    EXPECT_FALSE(games[4]->peer().wait_closed(0.05));
    games[0]->send(INFO_COMMAND);
    EXPECT_EQ(games[0]->next(), INFO_EMPTY);
}

TEST(ConsumerLink, GamesThatSpokeKeepEverySlot) {
    TestServer server;
    std::vector<std::unique_ptr<Game>> games;
    ASSERT_TRUE(fill_game_slots(server, games, [](std::size_t) { return INFO_COMMAND; }));
    {
        Game extra(server);
        EXPECT_TRUE(extra.peer().wait_closed());
    }
    games.back()->send(INFO_COMMAND);
    EXPECT_EQ(games.back()->next_with({"INFO"}), INFO_EMPTY);
    games.front()->peer().close();
    ASSERT_TRUE(wait_game_connections(server, BM_MAX_GAME_CONNECTIONS - 1));
    Game next(server);
    next.send(INFO_COMMAND);
    EXPECT_EQ(next.next(), INFO_EMPTY);
}

// An opening begun (white space) and not finished leaves at the opening limit; a
// game that only listens stays past it, hears a phone play and can command it
// when it first speaks.
TEST(ConsumerLink, ListeningGameStaysWhileAnUnfinishedOpeningLeavesAtTheLimit) {
    constexpr double LIMIT_S = 0.5;
    TestServer server([](bm_server_options& o) { o.game_opening_limit_s = LIMIT_S; });
    Game listener(server);
    ASSERT_TRUE(wait_game_connections(server, 1));
    Game unfinished(server);
    unfinished.send(" \n");
    EXPECT_TRUE(unfinished.peer().wait_closed());
    // The listener is older than the unfinished one, which is gone: past its limit twice.
    EXPECT_FALSE(listener.peer().wait_closed(2 * LIMIT_S));

    bmphone::PhoneOptions options;
    options.port = server.tcp_port();
    options.device_id = "listened-to";
    bmphone::Phone phone(options);
    ASSERT_TRUE(phone.open() && phone.hello() && phone.read_auth());
    auto code = server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(code && phone.send_connect(code->args.at(0)) && phone.read_confirm());
    const std::string cid = std::to_string(phone.cid());
    EXPECT_EQ(listener.next(),
              R"({"op":"CONTROLLERSTATUS", "cid":)" + cid + R"(, "state":"connect"})");
    phone.send_op("PAD", R"("value":"+a")");
    EXPECT_EQ(listener.next(),
              R"({"op":"PADSTATUS", "cid":)" + cid + R"(, "value":"a", "state":"pressed"})");
    listener.send(R"({"op":"pad","cid":)" + cid + R"(,"pad":"2button"})" + '\0');
    auto spd = phone.wait_op("SPD");
    ASSERT_TRUE(spd);
    EXPECT_EQ(spd->str("format"), "stateevents");
}

TEST(ConsumerLink, PolicyDocumentNamesTheDtdAndThePort) {
    EXPECT_STREQ(BM_POLICY_DOCUMENT,
                 R"(<?xml version="1.0"?><!DOCTYPE cross-domain-policy SYSTEM )"
                 R"("http://www.adobe.com/xml/dtds/cross-domain-policy.dtd">)"
                 R"(<cross-domain-policy><allow-access-from domain="*" to-ports="30003" />)"
                 R"(</cross-domain-policy>)");
}

TEST(ConsumerLink, PolicyTextLaterInTheConnectionIsAnOrdinaryMessage) {
    TestServer server;
    Game game(server);
    game.send(R"({"op":"info"})"s + '\0' + POLICY_REQUEST + R"({"op":"info"})" + '\0');
    EXPECT_EQ(game.next(), INFO_EMPTY);
    EXPECT_EQ(game.next(), INFO_EMPTY);  // the policy text was dropped as bad JSON
}

TEST(ConsumerLink, TwentyThreeByteMessageThatIsNotThePolicyRequestIsCarriedOut) {
    TestServer server;
    Game game(server);
    std::string message = R"({"op":"info","url":""})"s + '\0';
    ASSERT_EQ(message.size(), 23u);
    game.send(message);
    EXPECT_EQ(game.next(), INFO_EMPTY);
    game.send(R"({"op":"info"})"s + '\0');
    EXPECT_EQ(game.next(), INFO_EMPTY);
}

TEST(ConsumerLink, MessageWaitsForItsZeroByte) {
    TestServer server;
    Game game(server);
    std::string text = R"({"op":"info","game":"Racer"})";
    game.send(text.substr(0, 10));
    wait_buffered(server, game, 10);
    game.send(text.substr(10));
    wait_buffered(server, game, static_cast<unsigned>(text.size()));
    game.send("\0"s);
    EXPECT_EQ(game.next(), INFO_EMPTY);
    auto view = consumer_of(server, game.peer().local_port());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->game_name, "Racer");
    EXPECT_EQ(view->rx_fill, 0u);
}

TEST(ConsumerLink, EveryMessageOfOneReadIsCarriedOutInOrderAndTheTailKept) {
    TestServer server;
    Game game(server);
    std::string third = R"({"op":"info","game":"three"})";
    game.send(R"({"op":"info","game":"one"})"s + '\0' + R"({"op":"info","game":"two"})" + '\0' +
              third.substr(0, 5));
    EXPECT_EQ(game.next(), INFO_EMPTY);
    EXPECT_EQ(game.next(), INFO_EMPTY);
    wait_buffered(server, game, 5);
    EXPECT_EQ(consumer_of(server, game.peer().local_port())->game_name, "two");
    game.send(third.substr(5) + '\0');
    EXPECT_EQ(game.next(), INFO_EMPTY);
    EXPECT_EQ(consumer_of(server, game.peer().local_port())->game_name, "three");
}

TEST(ConsumerLink, MessageOfExactlyTheBufferSizeIsCarriedOut) {
    TestServer server;
    Game game(server);
    std::string message = info_of_size(BM_CONSUMER_RX_SIZE);
    game.send(message.substr(0, 20000));  // also across reads
    game.send(message.substr(20000));
    EXPECT_EQ(game.next(), INFO_EMPTY);
    EXPECT_EQ(consumer_of(server, game.peer().local_port())->game_name, std::string(64, 'g'));
}

TEST(ConsumerLink, OneByteMoreThanTheBufferClosesWithoutAnAnswer) {
    TestServer server;
    Game game(server);
    // A complete message first: the limit is per message, not per connection.
    game.send(R"({"op":"info"})"s + '\0' + info_of_size(BM_CONSUMER_RX_SIZE + 1));
    EXPECT_EQ(game.rest_until_closed(), INFO_EMPTY + '\0');
    EXPECT_TRUE(wait_game_connections(server, 0));
}

TEST(ConsumerLink, BroadcastReachesEveryGameAlsoOneThatNeverSentAnything) {
    TestServer server;
    Game talker(server);
    Game silent(server);
    talker.send(R"({"op":"info"})"s + '\0');
    ASSERT_EQ(talker.next(), INFO_EMPTY);
    ASSERT_TRUE(wait_game_connections(server, 2));
    server.call([&] { notify_controller_disconnect(&server.get()->games, 2); });
    const std::string expected = R"({"op":"CONTROLLERSTATUS", "cid":2, "state":"disconnect"})";
    EXPECT_EQ(talker.next(), expected);
    EXPECT_EQ(silent.next(), expected);
    EXPECT_FALSE(consumer_of(server, silent.peer().local_port()));
}

TEST(ConsumerLink, ClosedGameIsReleasedWithItsConsumer) {
    TestServer server;
    Game game(server);
    game.send(R"({"op":"info","game":"Old"})"s + '\0');
    ASSERT_EQ(game.next(), INFO_EMPTY);
    game.peer().close();
    EXPECT_TRUE(wait_game_connections(server, 0));
    std::size_t consumers = 1;
    server.call([&] { consumers = server->games.consumer_table.size(); });
    EXPECT_EQ(consumers, 0u);
}

TEST(ConsumerLink, NoListenerWhenThePortIsDisabled) {
    TestServer server([](bm_server_options& options) { options.consumer_port = -1; });
    EXPECT_EQ(server.consumer_port(), -1);
}

// A game that never reads fills its socket and then its 1 MiB queue; it is dropped,
// while the loop goes on answering and a game that keeps up receives everything.
TEST(ConsumerLink, StalledGameIsDisconnectedAndOthersKeepUp) {
    TestServer server;
    Game stalled(server);
    Game reader(server);
    ASSERT_TRUE(wait_game_connections(server, 2));

    std::atomic<std::size_t> received{0};
    std::atomic<bool> done{false};
    std::jthread drain([&] {
        while (!done) received += reader.peer().recv_some(0.05).size();
    });
    struct stop_drain {
        std::atomic<bool>& done;
        ~stop_drain() { done = true; }
    } stop{done};

    const std::string one =
        R"({"op":"ACCELEROMETERVALUES", "cid":1, "x":0.25, "y":-0.5, "z":1.0})"s + '\0';
    constexpr int BATCH = 5000;
    std::size_t sent = 0;
    bool stalled_closed = false;
    for (int round = 0; round < 400 && !stalled_closed; ++round) {
        server.call([&] {
            for (int i = 0; i < BATCH; ++i)
                notify_accelerometer(&server.get()->games, 1, 0.25f, -0.5f, 1.0f);
        });
        sent += BATCH * one.size();
        // The reader keeps up: let it catch up before the next batch.
        ASSERT_TRUE(wait_until([&] { return received == sent; }, 20.0)) << "round " << round;
        server.call([&] { stalled_closed = server->games.consumer_connections.size() == 1; });
    }
    EXPECT_TRUE(stalled_closed);
    EXPECT_TRUE(stalled.peer().wait_closed(10.0));
}

}  // namespace
}  // namespace bmtest
