// The controller page's port over real sockets: the HTTP rules as a table of raw
// requests (paths, methods, headers, Host, sizes) and the headers every answer
// carries; slow requests giving way to new ones and ending at their deadline; the
// WebSocket upgrade's Origin rule; a protocol-5 controller over WebSocket text
// messages with its limits and frame rules.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "controllers/client.h"
#include "controllers/transport.h"
#include "support/support.h"
#include "util/strutil.h"
#include "ws_peer.h"

namespace bmtest {
namespace {

TestServer page_server() {
    return TestServer([](bm_server_options& o) { o.web_port = 0; });
}

// Sends request on a new connection (from source, an address of 127.0.0.0/8, when
// given) and returns everything until the server closes it or stays quiet.
std::string http_ask_from(int port, const std::string& request, const std::string& source) {
    TcpPeer peer(port, source);
    peer.send(request);
    std::string all;
    for (std::string more; !(more = peer.recv_some(2.0)).empty();) all += more;
    return all;
}

std::string http_ask(int port, const std::string& request) {
    return http_ask_from(port, request, {});
}

int status_of(const std::string& answer) {
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return -1;
    return std::atoi(answer.c_str() + 9);
}

std::string head_of(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n\r\n") + 2);
}

TEST(ControllerHttp, RequestsAreAnsweredByTheTable) {
    TestServer server = page_server();
    const int port = server_web_port(server.get());
    ASSERT_GT(port, 0);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    auto get = [&](const std::string& path, const std::string& extra = "") {
        return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
    };
    const std::vector<Case> cases = {
        {"the page", get("/"), 200},
        {"the page by name", get("/index.html"), 200},
        {"a module", get("/pad.js"), 200},
        {"a query is ignored", get("/pad.js?v=2"), 200},
        {"HEAD", "HEAD / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 200},
        {"no such file", get("/secret.txt"), 404},
        {"no listing", get("/assets/"), 404},
        {"dot segments", get("/../index.html"), 404},
        {"escaped dots", get("/%2e%2e/index.html"), 404},
        {"escaped slash", get("/..%2findex.html"), 404},
        {"escaped name", get("/%69ndex.html"), 404},
        {"escaped NUL", get("/index.html%00.js"), 404},
        {"POST", "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n", 405},
        {"PUT", "PUT /index.html HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n", 405},
        {"another name (rebinding)",
         "GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) + "\r\n\r\n", 421},
        {"this address, another port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421},
        {"localhost", "GET / HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port) + "\r\n\r\n",
         200},
        {"headers of 16 KiB", get("/", "X-Fill: " + std::string(16 * 1024 - 64, 'a') + "\r\n"),
         200},
        {"headers over 16 KiB", get("/", "X-Fill: " + std::string(17 * 1024, 'a') + "\r\n"), 431},
        {"the socket without an upgrade", get("/controller"), 400},
        {"the icon browsers ask for", get("/favicon.ico"), 200},
    };
    for (const Case& c : cases) {
        const std::string answer = http_ask(port, c.request);
        EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer.substr(0, 300);
        const std::string head = head_of(answer);
        for (const char* header : {"Content-Type: ", "Cache-Control: no-store",
                                   "X-Content-Type-Options: nosniff", "Content-Security-Policy: "})
            EXPECT_NE(head.find(header), std::string::npos) << c.name << " lacks " << header;
        if (c.status == 431) {
            EXPECT_NE(head.find("Connection: close"), std::string::npos) << c.name;
        }
    }
}

TEST(ControllerHttp, PageAnswersCarryTheirTypeAndASameOriginPolicy) {
    TestServer server = page_server();
    const int port = server_web_port(server.get());
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string page = http_ask(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(page.find("default-src 'self'"), std::string::npos);
    EXPECT_NE(page.find("input"), std::string::npos);
    const std::string script =
        http_ask(port, "GET /sha1.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_NE(script.find("Content-Type: text/javascript"), std::string::npos);
    // The project's icon, for the favicon that browsers ask for by themselves.
    const std::string icon = http_ask(
        port, "GET /favicon.ico HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(icon.find("Content-Type: image/png"), std::string::npos);
    EXPECT_EQ(icon.substr(icon.find("\r\n\r\n") + 4, 8), "\x89PNG\r\n\x1a\n");
    // HEAD: the same head, no body.
    const std::string head = http_ask(port, "HEAD / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

// The WebSocket upgrade of /controller with a Host and an Origin.
std::string upgrade_request(const std::string& host, const std::string& origin) {
    std::string request = "GET /controller HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: " +
                          std::string(WS_KEY) + "\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    return request + "\r\n";
}

TEST(ControllerHttp, UpgradeNeedsThePagesOwnOrigin) {
    TestServer server = page_server();
    const int port = server_web_port(server.get());
    const std::string p = std::to_string(port);
    const std::string host = "127.0.0.1:" + p;
    struct Case {
        std::string host, origin;
        int status;
    };
    const std::vector<Case> cases = {
        {host, "http://127.0.0.1:" + p, 101},
        {"localhost:" + p, "http://localhost:" + p, 101},
        {host, "http://LOCALHOST:" + p, 403},  // same machine, another origin
        {host, "", 403},                       // not the page
        {host, "null", 403},
        {host, "https://127.0.0.1:" + p, 403},
        {host, "http://127.0.0.1", 403},
        {host, "http://127.0.0.1:" + p + "/", 403},
        {host, "http://attacker.example:" + p, 403},
        {"attacker.example:" + p, "http://attacker.example:" + p, 421},
    };
    for (const Case& c : cases) {
        WsPeer peer(port);
        peer.send(upgrade_request(c.host, c.origin));
        const std::string head = peer.read_head();
        EXPECT_EQ(status_of(head), c.status) << c.host << " " << c.origin << "\n" << head;
    }
}

// A WebSocket to /controller from the page's origin, upgraded.
std::unique_ptr<WsPeer> open_socket(int port) {
    auto peer = std::make_unique<WsPeer>(port);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    peer->send(upgrade_request("127.0.0.1:" + std::to_string(port), origin));
    if (status_of(peer->read_head()) != 101) return nullptr;
    return peer;
}

TEST(ControllerHttp, WebSocketControllerPairsAndSignsLikeAnyProtocol5Controller) {
    TestServer server = page_server();
    const int port = server_web_port(server.get());
    auto socket = open_socket(port);
    ASSERT_TRUE(socket);
    socket->send(ws_frame(WS_TEXT, page_hello("ws-device")));
    auto auth = socket->next_text();
    ASSERT_TRUE(auth);
    EXPECT_NE(auth->find(R"("op":"AUTH")"), std::string::npos) << *auth;
    auto note = server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(note);
    char digest[41];
    sha1_hex(string_member(*auth, "nonce") + note->args.at(0) + string_member(*auth, "timestamp"),
             {}, digest);
    socket->send(ws_frame(WS_TEXT, R"({"op":"CONNECT","type":0,"seq":2,"tstamp":1,"auth":")" +
                                       std::string(digest) + "\"}"));
    auto confirm = socket->next_text();
    ASSERT_TRUE(confirm);
    const std::string cookie = string_member(*confirm, "cookie");
    ASSERT_EQ(cookie.size(), 64u) << *confirm;

    // A signed NOTIFY is acknowledged with a signed OK; an unsigned one is ignored.
    const std::string packet = R"({"op":"NOTIFY","type":0,"seq":3,"tstamp":1,"event":"x"})";
    char sig[41];
    sha1_hex(packet, cookie, sig);
    socket->send(ws_frame(WS_TEXT, packet));
    socket->send(ws_frame(WS_TEXT, std::string(R"({"sig":")") + sig + R"(","packet":")" +
                                       R"({\"op\":\"NOTIFY\",\"type\":0,\"seq\":3,\"tstamp\":1,)"
                                       R"(\"event\":\"x\"}"})"));
    auto ok = socket->next_text();
    ASSERT_TRUE(ok);
    EXPECT_NE(ok->find(R"(\"op\":\"OK\", \"type\":1, \"src\":3)"), std::string::npos) << *ok;
    EXPECT_EQ(server_client_count(server.get()), 1u);

    // BYE ends it, and the socket with it.
    const std::string bye = R"({"op":"BYE","type":1,"seq":4,"tstamp":1})";
    sha1_hex(bye, cookie, sig);
    socket->send(ws_frame(WS_TEXT, std::string(R"({"sig":")") + sig + R"(","packet":")" +
                                       R"({\"op\":\"BYE\",\"type\":1,\"seq\":4,\"tstamp\":1}"})"));
    EXPECT_TRUE(wait_until([&] { return server_client_count(server.get()) == 0; }));
    EXPECT_TRUE(socket->peer().wait_closed());
}

TEST(ControllerHttp, FramesThatAreNotProtocolMessagesEndTheSocket) {
    TestServer server = page_server();
    const int port = server_web_port(server.get());
    struct Case {
        std::string name;
        std::string frame;
        unsigned close_code;  // 0: closed without a close frame being asked for
    };
    const std::vector<Case> cases = {
        {"binary", ws_frame(WS_BINARY, page_hello("b")), 1003},
        {"over 8192 bytes", ws_frame(WS_TEXT, std::string(8193, ' ')), 1009},
        {"in more than 256 frames", ws_fragments(page_hello("f") + std::string(300, ' '), 257),
         1009},
        {"a ping over 125 bytes", ws_frame(WS_PING, std::string(126, 'p')), 1002},
        {"not JSON", ws_frame(WS_TEXT, "hello"), 0},
        {"not a HELLO first", ws_frame(WS_TEXT, R"({"op":"CONNECT","type":0,"seq":1,"tstamp":1})"),
         0},
    };
    for (const Case& c : cases) {
        auto socket = open_socket(port);
        ASSERT_TRUE(socket) << c.name;
        socket->send(c.frame);
        if (c.close_code != 0) {
            auto frame = socket->next();
            ASSERT_TRUE(frame) << c.name;
            EXPECT_EQ(frame->opcode, WS_CLOSE) << c.name;
            EXPECT_EQ(frame->close_code(), c.close_code) << c.name;
        }
        EXPECT_TRUE(socket->peer().wait_closed()) << c.name;
    }
    // A ping is answered and the socket stays.
    auto socket = open_socket(port);
    ASSERT_TRUE(socket);
    socket->send(ws_frame(WS_PING, "p"));
    auto pong = socket->next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, WS_PONG);
    EXPECT_EQ(pong->payload, "p");
}

TEST(ControllerHttp, SocketsWithoutAnAdmittedClientCountAgainstTheLimits) {
    TestServer server = page_server();
    const int port = server_web_port(server.get());
    std::vector<std::unique_ptr<WsPeer>> idle;
    for (std::size_t i = 0; i < BM_MAX_UNADMITTED_PER_ADDRESS; ++i) {
        idle.push_back(open_socket(port));
        ASSERT_TRUE(idle.back()) << i;
    }
    // One more from the same address takes the place of the oldest.
    auto newest = open_socket(port);
    ASSERT_TRUE(newest);
    EXPECT_TRUE(idle.front()->peer().wait_closed());
    // One that says HELLO is admitted and no longer counts: room for another,
    // which replaces nobody.
    idle.back()->send(ws_frame(WS_TEXT, page_hello("limit-device")));
    ASSERT_TRUE(idle.back()->next_text());
    EXPECT_TRUE(open_socket(port));
    for (std::size_t i = 1; i < idle.size(); ++i)
        EXPECT_FALSE(idle[i]->peer().wait_closed(0.05)) << i;
}

TEST(ControllerHttp, SilentSocketIsClosedAfterTheFirstFrameLimit) {
    TestServer server([](bm_server_options& o) {
        o.web_port = 0;
        o.client_time_scale = 0.1;  // the 5 s first-frame limit becomes 0.5 s
    });
    auto socket = open_socket(server_web_port(server.get()));
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->peer().wait_closed());
}

std::string page_request(int port) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\n\r\n";
}

// HTTP connections (not upgraded) the port's daemon holds now.
std::size_t http_held(const TestServer& server) {
    std::size_t n = 0;
    server.call([&] { n = web_controller_http_connections(&server->controllers); });
    return n;
}

// Every place of the port: 16 connections from each of 127.0.0.20 to 127.0.0.23,
// oldest first, each with a request begun and not finished.
std::vector<std::unique_ptr<TcpPeer>> hold_every_place(const TestServer& server, int port) {
    std::vector<std::unique_ptr<TcpPeer>> held;
    for (int address = 0; address < 4; ++address) {
        for (int i = 0; i < 16; ++i) {
            held.push_back(
                std::make_unique<TcpPeer>(port, "127.0.0." + std::to_string(20 + address)));
            EXPECT_TRUE(held.back()->connected());
            held.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-Slow: ");
        }
    }
    EXPECT_TRUE(wait_until([&] { return http_held(server) == 64; })) << http_held(server);
    return held;
}

// The connection limits are 64 in all and 16 from one address. Held by 4
// addresses with half-sent requests and then dropped all at once, by reset or by
// a plain close, they leave the port answering: a request sent meanwhile and a new
// one are answered at once, round after round.
TEST(ControllerHttp, PortAnswersAgainWhenItsFullConnectionLimitDropsAtOnce) {
    TestServer server = page_server();
    const int port = server_web_port(server.get());
    const std::string page = page_request(port);
    for (int round = 0; round < 4; ++round) {
        const bool reset = round % 2 == 0;
        std::vector<std::unique_ptr<TcpPeer>> held = hold_every_place(server, port);
        TcpPeer waiting(port, "127.0.0.30");
        waiting.send(page);
        for (auto& peer : held) {
            if (reset) {
                const linger abort{1, 0};
                ::setsockopt(peer->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            peer->close();
        }
        std::string answer = waiting.recv_some();
        EXPECT_EQ(status_of(answer), 200) << "round " << round << (reset ? " (reset)" : " (close)");
        EXPECT_EQ(status_of(http_ask(port, page)), 200) << "round " << round;
        waiting.close();
        ASSERT_TRUE(wait_until([&] { return http_held(server) == 0; })) << "round " << round;
    }
}

// Peers that hold every place with requests they never finish keep no phone out:
// a new connection takes the place of the oldest unfinished request, of its own
// address when that address has its 16, else of any.
TEST(ControllerHttp, UnfinishedRequestsGiveWayToNewConnections) {
    TestServer server([](bm_server_options& o) {
        o.web_port = 0;
        o.client_time_scale = 6.0;  // a request deadline of a minute plays no part here
    });
    const int port = server_web_port(server.get());
    const std::string page = page_request(port);
    std::vector<std::unique_ptr<TcpPeer>> slow = hold_every_place(server, port);

    // Page loads from another address, one after another, each replacing the
    // oldest of all: the first 30 of the 64, those of 127.0.0.20 and 127.0.0.21.
    int answered = 0;
    for (int i = 0; i < 30; ++i)
        answered += status_of(http_ask_from(port, page, "127.0.0.30")) == 200;
    EXPECT_EQ(answered, 30);
    EXPECT_TRUE(slow[0]->wait_closed());
    EXPECT_FALSE(slow[32]->wait_closed(0.05));

    // The 17th of an address replaces that address's oldest, not another's.
    EXPECT_EQ(status_of(http_ask_from(port, page, "127.0.0.23")), 200);
    EXPECT_TRUE(slow[48]->wait_closed());
    EXPECT_FALSE(slow[32]->wait_closed(0.05));
}

// A request sent a header byte at a time, which no idle limit ends, still ends at
// its deadline; a whole request meanwhile is answered.
TEST(ControllerHttp, TricklingCannotStretchARequestPastItsDeadline) {
    TestServer server([](bm_server_options& o) {
        o.web_port = 0;
        o.client_time_scale = 0.1;  // the 10 s request deadline becomes 1 s
    });
    const int port = server_web_port(server.get());
    TcpPeer slow(port, "127.0.0.20");
    slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ");
    EXPECT_EQ(status_of(http_ask_from(port, page_request(port), "127.0.0.20")), 200);
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        slow.send("a");
        closed = slow.wait_closed(0.1);
    }
    EXPECT_TRUE(closed) << "still open after 10 s of trickling";
    EXPECT_TRUE(wait_until([&] { return http_held(server) == 0; })) << http_held(server);
}

TEST(ControllerHttp, PortThatIsTakenLeavesTheRestRunning) {
    PortHolder other;
    ASSERT_GT(other.port(), 0);
    TestServer server([&](bm_server_options& o) { o.web_port = other.port(); });
    EXPECT_EQ(server_web_port(server.get()), -1);
    EXPECT_FALSE(server_summary(server.get()).web_error.empty());
    EXPECT_GT(server.tcp_port(), 0);
}

}  // namespace
}  // namespace bmtest
