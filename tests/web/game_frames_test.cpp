// WebSocket frames on the game link over real loopback connections, after a real
// handshake: text messages carry game messages both ways, control frames are
// answered, binary, over-long and broken frames close the connection with their
// codes. Also broadcasts to page and raw games alike, a page that stops reading,
// the memory of messages sent in one-byte fragments, and the opening limit of
// upgraded sockets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "consumers/consumers.h"
#include "consumers/game.h"
#include "server/connection.h"
#include "ws_peer.h"

namespace bmtest {
namespace {

const std::string INFO = R"({"op":"info"})";
const std::string INFO_EMPTY = R"({"op":"INFO", "controllercount":0})";

// An info command padded with a game name to exactly total bytes.
std::string info_of_size(std::size_t total) {
    std::string head = R"({"op":"info","game":")";
    return head + std::string(total - head.size() - 2, 'g') + "\"}";
}

// What the server must send back, frame by frame.
struct want_frame {
    int opcode;
    std::string payload;  // text and pong: the payload; close: ws_close_payload(code)
};

struct frame_case {
    const char* name;
    std::vector<std::string> writes;  // bytes after the handshake, one write each
    std::vector<want_frame> want;
    bool closed;  // the server then closes the connection
};

void PrintTo(const frame_case& c, std::ostream* os) {
    *os << c.name;
}

class Frames : public ::testing::TestWithParam<frame_case> {};

TEST_P(Frames, AreAnsweredInOrder) {
    const frame_case& c = GetParam();
    TestServer server;
    WsPeer page(server.consumer_port());
    ASSERT_EQ(page.open().substr(0, 12), "HTTP/1.1 101");
    for (const std::string& bytes : c.writes) page.send(bytes);
    for (const want_frame& want : c.want) {
        auto frame = page.next();
        ASSERT_TRUE(frame) << "missing frame of opcode " << want.opcode;
        EXPECT_EQ(frame->opcode, want.opcode);
        EXPECT_TRUE(frame->fin);
        EXPECT_FALSE(frame->masked);
        // A close is judged by its code; the reason text is the server's own.
        if (want.opcode == WS_CLOSE)
            EXPECT_EQ(frame->close_code(),
                      (WsFrame{{WS_CLOSE, true, false, want.payload}}.close_code()));
        else
            EXPECT_EQ(frame->payload, want.payload);
    }
    if (c.closed) {
        EXPECT_TRUE(page.peer().wait_closed());
        EXPECT_TRUE(wait_game_connections(server, 0));
        return;
    }
    // Still a game: one more command is answered.
    page.send(ws_frame(WS_TEXT, INFO));
    EXPECT_EQ(page.next_text(), INFO_EMPTY);
}

const std::string INFO_FRAME = ws_frame(WS_TEXT, INFO);

const frame_case FRAME_CASES[] = {
    {"MaskedText", {INFO_FRAME}, {{WS_TEXT, INFO_EMPTY}}, false},
    {"TextSplitAcrossWrites",
     {INFO_FRAME.substr(0, 3), INFO_FRAME.substr(3)},
     {{WS_TEXT, INFO_EMPTY}},
     false},
    {"TwoMessagesInOneWrite",
     {INFO_FRAME + INFO_FRAME},
     {{WS_TEXT, INFO_EMPTY}, {WS_TEXT, INFO_EMPTY}},
     false},
    {"MessageWithAZeroByteAtTheEndIsNotJson", {ws_frame(WS_TEXT, INFO + '\0')}, {}, false},
    {"TextThatIsNotJsonIsDropped",
     {ws_frame(WS_TEXT, "hello"), INFO_FRAME},
     {{WS_TEXT, INFO_EMPTY}},
     false},
    {"Ping", {ws_frame(WS_PING, "are you there")}, {{WS_PONG, "are you there"}}, false},
    {"MessageOfExactlyTheLimit",
     {ws_frame(WS_TEXT, info_of_size(BM_GAME_WS_MESSAGE_LIMIT))},
     {{WS_TEXT, INFO_EMPTY}},
     false},
    {"Fragmented",
     {ws_frame(WS_TEXT, INFO.substr(0, 4), false), ws_frame(WS_PING, "mid", true),
      ws_frame(WS_CONT, INFO.substr(4, 4), false), ws_frame(WS_CONT, INFO.substr(8), true)},
     {{WS_PONG, "mid"}, {WS_TEXT, INFO_EMPTY}},
     false},
    {"Close",
     {ws_frame(WS_CLOSE, ws_close_payload(1000, "bye"))},
     {{WS_CLOSE, ws_close_payload(1000)}},
     true},
    {"CloseAfterAMessage",
     {INFO_FRAME + ws_frame(WS_CLOSE, ws_close_payload(1001))},
     {{WS_TEXT, INFO_EMPTY}, {WS_CLOSE, ws_close_payload(1001)}},
     true},
    {"Binary", {ws_frame(WS_BINARY, INFO)}, {{WS_CLOSE, ws_close_payload(1003)}}, true},
    {"MessagesAfterBinaryAreNotCarriedOut",
     {ws_frame(WS_BINARY, "x") + INFO_FRAME},
     {{WS_CLOSE, ws_close_payload(1003)}},
     true},
    {"OneByteOverTheLimit",
     {ws_frame(WS_TEXT, info_of_size(BM_GAME_WS_MESSAGE_LIMIT + 1))},
     {{WS_CLOSE, ws_close_payload(1009)}},
     true},
    {"FragmentsOverTheLimit",
     {ws_frame(WS_TEXT, std::string(BM_GAME_WS_MESSAGE_LIMIT, ' '), false),
      ws_frame(WS_CONT, INFO)},
     {{WS_CLOSE, ws_close_payload(1009)}},
     true},
    {"TwoHundredFiftySixFragments",
     {ws_fragments(info_of_size(300), 256)},
     {{WS_TEXT, INFO_EMPTY}},
     false},
    {"MoreFragmentsThanTheBound",
     {ws_fragments(info_of_size(300), 257)},
     {{WS_CLOSE, ws_close_payload(1009)}},
     true},
    {"PingOver125Bytes",
     {ws_frame(WS_PING, std::string(126, 'p'))},
     {{WS_CLOSE, ws_close_payload(1002)}},
     true},
    {"FragmentedPing", {ws_frame(WS_PING, "p", false)}, {{WS_CLOSE, ws_close_payload(1002)}}, true},
    {"CloseOfOneByte", {ws_frame(WS_CLOSE, "x")}, {{WS_CLOSE, ws_close_payload(1002)}}, true},
    {"UnmaskedFrame",
     {ws_frame(WS_TEXT, INFO, true, false)},
     {{WS_CLOSE, ws_close_payload(1002)}},
     true},
    {"ContinuationWithoutStart",
     {ws_frame(WS_CONT, INFO)},
     {{WS_CLOSE, ws_close_payload(1002)}},
     true},
};
INSTANTIATE_TEST_SUITE_P(GameLink, Frames, ::testing::ValuesIn(FRAME_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that follow the request in the same write are the first frames.
TEST(GameLinkFrames, FrameInTheSameWriteAsTheHandshake) {
    TestServer server;
    WsPeer page(server.consumer_port());
    page.send(ws_request("http://localhost:8000") + INFO_FRAME);
    ASSERT_EQ(page.read_head().substr(0, 12), "HTTP/1.1 101");
    EXPECT_EQ(page.next_text(), INFO_EMPTY);
}

TEST(GameLinkFrames, BroadcastsReachPagesAndRawGamesAlike) {
    TestServer server;
    WsPeer page(server.consumer_port());
    ASSERT_EQ(page.open().substr(0, 12), "HTTP/1.1 101");
    Game raw(server);
    ASSERT_TRUE(wait_game_connections(server, 2));
    server.call([&] { notify_controller_connect(&server.get()->games, 3); });
    const std::string expected = R"({"op":"CONTROLLERSTATUS", "cid":3, "state":"connect"})";
    EXPECT_EQ(page.next_text(), expected);
    EXPECT_EQ(raw.next(), expected);
}

TEST(GameLinkFrames, ClosedPageIsReleasedWithItsConsumer) {
    TestServer server;
    WsPeer page(server.consumer_port());
    ASSERT_EQ(page.open().substr(0, 12), "HTTP/1.1 101");
    page.send(ws_frame(WS_TEXT, R"({"op":"info","game":"Web"})"));
    ASSERT_EQ(page.next_text(), INFO_EMPTY);
    page.peer().close();
    EXPECT_TRUE(wait_game_connections(server, 0));
    std::size_t consumers = 1;
    server.call([&] { consumers = server->games.consumer_table.size(); });
    EXPECT_EQ(consumers, 0u);
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Messages of the largest size in one-byte fragments, never finished, one per
// game: each game is closed after 256 fragments, so the server (this process)
// grows by little. Kept, each message would take 32768 allocations of its own,
// some 3 MB, for as long as its game stays.
TEST(GameLinkFrames, MessagesInOneByteFragmentsAreCutShort) {
    constexpr int GAMES = 16;
    TestServer server;
    std::string frames = ws_frame(WS_TEXT, "{", false);
    for (std::size_t i = 1; i < BM_GAME_WS_MESSAGE_LIMIT; ++i)
        frames += ws_frame(WS_CONT, " ", false);
    std::vector<std::unique_ptr<WsPeer>> pages;
    for (int i = 0; i < GAMES; ++i) {
        pages.push_back(std::make_unique<WsPeer>(server.consumer_port()));
        ASSERT_EQ(pages.back()->open().substr(0, 12), "HTTP/1.1 101");
    }
    const std::size_t before = resident_bytes();
    for (auto& page : pages) page->send(frames);
    EXPECT_TRUE(wait_until([&] {
        return std::all_of(pages.begin(), pages.end(),
                           [](const auto& page) { return page->peer().wait_closed(0.001); });
    }));
    const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
    EXPECT_LT(grown, 16u << 20) << "grew by " << (grown >> 10) << " KiB";
}

// An upgraded socket is a game once its first message is whole; until then it has
// the opening limit, as a raw connection has.
TEST(GameLinkFrames, SocketWithoutAWholeMessageLeavesAtTheOpeningLimit) {
    TestServer server([](bm_server_options& o) { o.game_opening_limit_s = 0.5; });
    WsPeer silent(server.consumer_port());
    WsPeer unfinished(server.consumer_port());
    WsPeer game(server.consumer_port());
    for (WsPeer* page : {&silent, &unfinished, &game})
        ASSERT_EQ(page->open().substr(0, 12), "HTTP/1.1 101");
    unfinished.send(ws_frame(WS_TEXT, INFO.substr(0, 4), false));
    game.send(INFO_FRAME);
    ASSERT_EQ(game.next_text(), INFO_EMPTY);
    EXPECT_TRUE(silent.peer().wait_closed());
    EXPECT_TRUE(unfinished.peer().wait_closed());
    EXPECT_TRUE(wait_game_connections(server, 1));
    game.send(INFO_FRAME);
    EXPECT_EQ(game.next_text(), INFO_EMPTY);
}

// A page that never reads fills its socket and then the 1 MiB queue, and is dropped.
TEST(GameLinkFrames, StalledPageIsDisconnected) {
    TestServer server;
    WsPeer page(server.consumer_port());
    ASSERT_EQ(page.open().substr(0, 12), "HTTP/1.1 101");
    ASSERT_TRUE(wait_game_connections(server, 1));
    // Marked for the reaper in some round; removed once the loop gets to it (a
    // stream of back-to-back tasks may hold the reaper off until the rounds end).
    bool dropped = false;
    for (int round = 0; round < 400 && !dropped; ++round) {
        server.call([&] {
            for (int i = 0; i < 5000; ++i)
                notify_accelerometer(&server.get()->games, 1, 0.25f, -0.5f, 1.0f);
            dropped = server->games.consumer_connections.empty() ||
                      server->games.consumer_connections.first()->closing;
        });
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(wait_game_connections(server, 0));
    EXPECT_TRUE(page.peer().wait_closed());
}

}  // namespace
}  // namespace bmtest
