// The WebSocket handshake on the game port over real loopback connections: which
// HTTP openings are upgraded (and then work as a game), which are answered 400 or
// 403 and closed, and that no HTTP request reaches the commands. Also the Origin
// rules as a table of their own, and HTTP connections under the game limit.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "consumers/consumers.h"
#include "web/web.h"
#include "ws_peer.h"

namespace bmtest {
namespace {

using namespace std::string_literals;

const std::string INFO_EMPTY = R"({"op":"INFO", "controllercount":0})";
constexpr char SITE[] = "site.test";

// The site host the default rules name; set before any server is created.
class SiteHost : public ::testing::Environment {
  public:
    void SetUp() override {
        ::setenv("BM_WEBSITE_HOST", SITE, 1);
        ::unsetenv("BM_ALLOWED_ORIGINS");
    }
};
const auto* const SITE_HOST = ::testing::AddGlobalTestEnvironment(new SiteHost);

std::size_t game_connections(const TestServer& server) {
    std::size_t n = 0;
    server.call(
        [&] { n = server->games.consumer_connections.size() + consumer_web_pending(&server.get()->games); });
    return n;
}

std::size_t consumers(const TestServer& server) {
    std::size_t n = 0;
    server.call([&] { n = server->games.consumer_table.size(); });
    return n;
}

struct handshake_case {
    const char* name;
    std::vector<std::string> writes;  // sent one after another, a moment apart
    unsigned want;                    // 101, 400 or 403
    std::vector<std::string> allowed_origins = {};
};

void PrintTo(const handshake_case& c, std::ostream* os) {
    *os << c.name;
}

class Handshake : public ::testing::TestWithParam<handshake_case> {};

TEST_P(Handshake, UpgradesOrRefuses) {
    const handshake_case& c = GetParam();
    TestServer server([&](bm_server_options& o) { o.allowed_origins = c.allowed_origins; });
    WsPeer page(server.consumer_port());
    for (const std::string& piece : c.writes) {
        page.send(piece);
        // Gives the server a chance to read each piece on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string head = page.read_head();
    ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 " + std::to_string(c.want)) << head;
    if (c.want == 101) {
        EXPECT_NE(head.find("Sec-WebSocket-Accept: "s + WS_ACCEPT + "\r\n"), std::string::npos)
            << head;
        EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos) << head;
        page.send(ws_frame(WS_TEXT, R"({"op":"info"})"));
        EXPECT_EQ(page.next_text(), INFO_EMPTY);
        EXPECT_EQ(game_connections(server), 1u);
        return;
    }
    // A short plain answer, then the end: no command ran, no game was made.
    EXPECT_TRUE(page.peer().wait_closed());
    EXPECT_EQ(page.pending().find("op"), std::string::npos) << page.pending();
    EXPECT_TRUE(wait_until([&] { return game_connections(server) == 0; }));
    EXPECT_EQ(consumers(server), 0u);
}

// bytes cut before each of the offsets.
std::vector<std::string> cut(const std::string& bytes, std::vector<std::size_t> offsets) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t at : offsets) {
        pieces.push_back(bytes.substr(from, at - from));
        from = at;
    }
    pieces.push_back(bytes.substr(from));
    return pieces;
}

const handshake_case HANDSHAKE_CASES[] = {
    {"NoOriginIsAProgram", {ws_request()}, 101},
    {"AllowedPage", {ws_request("http://127.0.0.1:8000")}, 101},
    {"SplitOverReads", cut(ws_request("http://localhost:3000"), {1, 37, 120}), 101},
    {"ListedOrigin", {ws_request("http://games.lan:8080")}, 101, {"http://games.lan:8080"}},
    {"OtherOrigin", {ws_request("http://evil.test")}, 403},
    {"ListedOriginOtherPort",
     {ws_request("http://games.lan:8081")},
     403,
     {"http://games.lan:8080"}},
    {"NullOrigin", {ws_request("null")}, 403},
    {"NullOriginWhenListed", {ws_request("null")}, 101, {"null"}},
    {"MissingKey", {ws_request({}, "")}, 400},
    {"KeyNotSixteenBytes", {ws_request({}, "c2hvcnQ=")}, 400},
    {"WrongVersion", {ws_request({}, WS_KEY, "8")}, 400},
    {"MissingVersion", {ws_request({}, WS_KEY, "")}, 400},
    {"PlainGet", {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, 400},
    {"Http10Upgrade", {"GET / HTTP/1.0\r\n" + ws_request().substr(16)}, 400},
    // The cross-protocol attack of a page: a form post whose body holds a command.
    {"PostCarryingACommand",
     {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n\r\n"
      R"({"op":"info"})"s +
      '\0'},
     400},
};
INSTANTIATE_TEST_SUITE_P(GameLink, Handshake, ::testing::ValuesIn(HANDSHAKE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GameLinkHandshake, EnvironmentAddsOrigins) {
    ::setenv("BM_ALLOWED_ORIGINS", "http://a.lan:1 http://b.lan:2", 1);
    TestServer server;
    ::unsetenv("BM_ALLOWED_ORIGINS");
    WsPeer b(server.consumer_port());
    EXPECT_EQ(b.open("http://b.lan:2").substr(0, 12), "HTTP/1.1 101");
    WsPeer c(server.consumer_port());
    EXPECT_EQ(c.open("http://c.lan:3").substr(0, 12), "HTTP/1.1 403");
}

// A request still in HTTP holds a descriptor like a game does.
TEST(GameLinkHandshake, UnfinishedRequestsCountAgainstTheGameLimit) {
    TestServer server;
    auto pending = [&] {
        std::size_t n = 0;
        server.call([&] { n = consumer_web_pending(&server.get()->games); });
        return n;
    };
    std::vector<std::unique_ptr<WsPeer>> pages;
    for (std::size_t i = 0; i < BM_MAX_GAME_CONNECTIONS; ++i) {
        pages.push_back(std::make_unique<WsPeer>(server.consumer_port()));
        pages.back()->send("GET / HTTP/1.1\r\n");
        // One at a time, so none waits in the listener's short backlog.
        ASSERT_TRUE(wait_until([&] { return pending() == i + 1; })) << i;
    }
    WsPeer extra(server.consumer_port());
    EXPECT_TRUE(extra.peer().wait_closed());
    pages.front()->peer().close();
    ASSERT_TRUE(
        wait_until([&] { return game_connections(server) == BM_MAX_GAME_CONNECTIONS - 1; }));
    WsPeer next(server.consumer_port());
    EXPECT_EQ(next.open().substr(0, 12), "HTTP/1.1 101");
}

// ---- The Origin rules, without sockets ----

struct origin_case {
    const char* origin;
    bool allowed;
};

void PrintTo(const origin_case& c, std::ostream* os) {
    *os << '"' << c.origin << '"';
}

class Origins : public ::testing::TestWithParam<origin_case> {};

TEST_P(Origins, FollowTheDefaultsAndTheList) {
    OriginPolicy policy(SITE, {"http://games.lan:8080", "https://Arcade.Example"});
    EXPECT_EQ(policy.allows(GetParam().origin), GetParam().allowed) << GetParam().origin;
}

const origin_case ORIGIN_CASES[] = {
    {"http://localhost", true},
    {"http://localhost:5173", true},
    {"http://LOCALHOST:80", true},
    {"http://127.0.0.1:8000", true},
    {"https://localhost", false},  // only http for the loopback names
    {"http://127.0.0.2:8000", false},
    {"http://localhost.evil.test", false},
    {"https://site.test", true},
    {"https://site.test:8443", true},
    {"https://play.site.test", true},
    {"https://a.b.site.test", true},
    {"http://site.test", false},  // the site only over https
    {"https://evilsite.test", false},
    {"https://site.test.evil.test", false},
    {"https://.site.test", false},
    {"http://games.lan:8080", true},
    {"http://games.lan", false},
    {"https://games.lan:8080", false},
    {"https://arcade.example:443", true},  // the default port written out
    {"null", false},
    {"", false},
    {"http://", false},
    {"http://localhost:0", false},
    {"http://localhost:99999", false},
    {"http://localhost:80x", false},
    {"http://user@localhost", false},
    {"http://localhost/path", false},
    {"file://", false},
};
INSTANTIATE_TEST_SUITE_P(GameLink, Origins, ::testing::ValuesIn(ORIGIN_CASES),
                         [](const auto& info) {
                             std::string name = std::to_string(info.index) + "_";
                             for (char c : std::string(info.param.origin))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(GameLinkOrigins, NullOnlyWhenListed) {
    EXPECT_FALSE(OriginPolicy(SITE, {}).allows("null"));
    EXPECT_TRUE(OriginPolicy(SITE, {"null"}).allows("null"));
    EXPECT_FALSE(OriginPolicy("", {}).allows("https://anything.test"));
}

TEST(GameLinkOrigins, AcceptKeyOfTheRfcExample) {
    EXPECT_EQ(websocket_accept_key(WS_KEY), WS_ACCEPT);
}

}  // namespace
}  // namespace bmtest
