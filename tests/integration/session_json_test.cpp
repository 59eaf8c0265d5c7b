// Controller sessions over TCP (protocols 5 and 4) against a real server on
// 127.0.0.1: the handshake byte for byte, known devices, refusals, the stream's
// framing faults, the registry's cid and replacement rules, and the guards that
// bound unpaired strangers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "controllers/handshake.h"
#include "controllers/transport.h"
#include "server/connection.h"
#include "server/server.h"
#include "session_fixture.h"

using namespace session_test;
using bmtest::TcpPeer;
using bmtest::TestServer;

namespace {

// ---- The whole session, byte for byte ------------------------------------------

class JsonSession : public ::testing::TestWithParam<int> {};

TEST_P(JsonSession, HandshakeSignedTrafficAndBye) {
    const int proto = GetParam();
    TestServer srv;
    TcpPeer peer(srv.tcp_port());
    ASSERT_TRUE(peer.connected());

    peer.send(frame(hello_text(proto, "dev-A", 7)));
    const auto auth = read_frame(peer);
    ASSERT_TRUE(auth.has_value());
    const std::string nonce = member_str(*auth, "nonce");
    const std::string timestamp = member_str(*auth, "timestamp");
    const long long tstamp = member_int(*auth, "tstamp");
    EXPECT_THAT(nonce, ::testing::MatchesRegex("[A-Za-z0-9]{64}"));
    EXPECT_THAT(timestamp, ::testing::MatchesRegex("[0-9]{8}'T'[0-9]{6}"));
    EXPECT_NEAR(tstamp, now_s(), 5);
    // The desktop numbers its packets from the HELLO's own seq.
    EXPECT_EQ(*auth, "{\"op\":\"AUTH\", \"type\":1, \"nonce\":\"" + nonce + "\", \"timestamp\":\"" +
                         timestamp +
                         "\", \"platform\":\"osx\", \"auto\":0, \"seq\":7, \"tstamp\":" +
                         std::to_string(tstamp) + "}");

    const auto code = srv.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->args.size(), 1u);
    ASSERT_THAT(code->args[0], ::testing::MatchesRegex("[0-9]{4}"));

    const std::string digest = sha1_hex(nonce + code->args[0] + timestamp);
    peer.send(frame("{\"op\":\"CONNECT\", \"type\":0, \"seq\":8, \"tstamp\":" +
                    std::to_string(now_s()) + ", \"auth\":\"" + digest + "\"}"));
    const auto confirm = read_frame(peer);
    ASSERT_TRUE(confirm.has_value());
    const std::string cookie = member_str(*confirm, "cookie");
    EXPECT_THAT(cookie, ::testing::MatchesRegex("[A-Za-z0-9]{64}"));
    EXPECT_EQ(*confirm, "{\"op\":\"CONFIRM\", \"type\":1, \"cookie\":\"" + cookie +
                            "\", \"cid\":1, \"seq\":8, \"tstamp\":" +
                            std::to_string(member_int(*confirm, "tstamp")) + "}");
    EXPECT_TRUE(srv.wait_note(NOTE_CLIENT_CONNECTED).has_value());
    EXPECT_TRUE(srv.wait_note(NOTE_REMOVE_PAIRING_SCREEN).has_value());

    // A PING from the phone asks for nothing; a NOTIFY is acknowledged, signed.
    auto signed_frame = [&](const std::string& packet) {
        return frame(bmphone::sign_envelope(packet, cookie));
    };
    const std::string ping =
        "{\"op\":\"PING\", \"type\":0, \"seq\":9, \"tstamp\":" + std::to_string(now_s()) + "}";
    const std::string notify =
        "{\"op\":\"NOTIFY\", \"type\":0, \"seq\":10, \"tstamp\":" + std::to_string(now_s()) +
        ", \"event\":\"hi\"}";
    peer.send(signed_frame(ping) + signed_frame(notify));
    const auto ok = read_frame(peer);
    ASSERT_TRUE(ok.has_value());
    const std::string inner = member_str(*ok, "packet");
    const std::string inner_want =
        "{\"op\":\"OK\", \"type\":1, \"src\":10, \"seq\":9, \"tstamp\":" +
        std::to_string(member_int(inner, "tstamp")) + "}";
    EXPECT_EQ(inner, inner_want);
    std::string escaped;
    for (char c : inner_want) {
        if (c == '"' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    EXPECT_EQ(
        *ok, "{\"sig\":\"" + sha1_hex(inner_want + cookie) + "\", \"packet\":\"" + escaped + "\"}");

    // A signed packet far longer than a digest block is verified over its whole text.
    peer.send(signed_frame(
        "{\"op\":\"NOTIFY\", \"type\":0, \"seq\":11, \"tstamp\":" + std::to_string(now_s()) +
        ", \"event\":\"" + std::string(700, 'e') + "\"}"));
    const auto long_ok = read_frame(peer);
    ASSERT_TRUE(long_ok.has_value());
    EXPECT_EQ(member_int(member_str(*long_ok, "packet"), "src"), 11);

    // BYE ends the session: the desktop closes the stream and the shell hears of it.
    peer.send(signed_frame(
        "{\"op\":\"BYE\", \"type\":0, \"seq\":12, \"tstamp\":" + std::to_string(now_s()) + "}"));
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_TRUE(srv.wait_note(NOTE_CLIENT_DISCONNECTED).has_value());
    EXPECT_EQ(client_count(srv), 0u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, JsonSession, ::testing::Values(5, 4),
                         [](const auto& info) { return "proto" + std::to_string(info.param); });

// Every packet of a connected phone comes in the same envelope, which the desktop
// reads without building a tree when it has the plain shape. Any envelope that JSON
// allows is handled alike: the order of its members, blanks, escapes and extra
// members change nothing; a wrong signature is ignored in every shape.
TEST(JsonEnvelope, EveryShapeIsHandledAlike) {
    TestServer srv;
    bmphone::Phone phone(phone_options(srv.tcp_port(), 5, "dev-envelope"));
    ASSERT_TRUE(pair(srv, phone));
    const std::string& cookie = phone.cookie();
    auto escape = [](const std::string& text, bool slashes) {
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '\\' || (slashes && c == '/')) out.push_back('\\');
            out.push_back(c);
        }
        return out;
    };
    struct Case {
        const char* name;
        std::function<std::string(const std::string& sig, const std::string& packet)> envelope;
        bool acknowledged;
    } cases[] = {
        {"plain",
         [&](auto& sig, auto& p) {
             return "{\"sig\":\"" + sig + "\",\"packet\":\"" + escape(p, false) + "\"}";
         },
         true},
        {"reversed, with blanks",
         [&](auto& sig, auto& p) {
             return " {\n\t\"packet\" : \"" + escape(p, true) + "\" ,\r\n \"sig\" : \"" + sig +
                    "\" } ";
         },
         true},
        {"unicode escapes",
         [&](auto& sig, auto& p) {
             std::string e;
             for (char c : p) e += c == '"' ? std::string("\\u0022") : std::string(1, c);
             return "{\"sig\":\"" + sig + "\",\"packet\":\"" + e + "\"}";
         },
         true},
        {"an extra member",
         [&](auto& sig, auto& p) {
             return "{\"sig\":\"" + sig + "\",\"x\":[1,{}],\"packet\":\"" + escape(p, false) +
                    "\"}";
         },
         true},
        {"wrong signature",
         [&](auto&, auto& p) {
             return "{\"sig\":\"" + std::string(40, '0') + "\",\"packet\":\"" + escape(p, false) +
                    "\"}";
         },
         false},
        {"wrong signature, reversed",
         [&](auto&, auto& p) {
             return "{\"packet\":\"" + escape(p, false) + "\",\"sig\":\"" + std::string(40, 'f') +
                    "\"}";
         },
         false},
        {"no signature",
         [&](auto&, auto& p) { return "{\"packet\":\"" + escape(p, false) + "\"}"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t seq = phone.next_seq();
        const std::string packet = phone.packet("NOTIFY", "\"event\":\"a/b\"", 0, seq);
        ASSERT_TRUE(phone.send_raw(frame(c.envelope(sha1_hex(packet + cookie), packet))));
        // A plain packet after it tells, by the first OK that comes, whether it was taken.
        const std::int64_t marker = phone.next_seq();
        ASSERT_TRUE(phone.send_signed(phone.packet("NOTIFY", "\"event\":\"m\"", 0, marker)));
        const auto ok = phone.wait_op("OK");
        ASSERT_TRUE(ok.has_value());
        EXPECT_EQ(ok->src, c.acknowledged ? seq : marker);
        if (c.acknowledged) {
            const auto second = phone.wait_op("OK");
            ASSERT_TRUE(second.has_value());
            EXPECT_EQ(second->src, marker);
        }
    }
}

// ---- Handshake rules ------------------------------------------------------------

TEST(JsonHandshake, KnownDeviceIsConnectedByItsTimerWithoutConnect) {
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 0.2; });
    {
        bmphone::Phone first(phone_options(srv.tcp_port(), 5, "dev-known"));
        ASSERT_TRUE(pair(srv, first)) << first.last_error();
        first.close();
        ASSERT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }));
    }
    const std::size_t panels = srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
    bmphone::Phone again(phone_options(srv.tcp_port(), 5, "dev-known"));
    ASSERT_TRUE(again.open());
    ASSERT_TRUE(again.hello());
    ASSERT_TRUE(again.read_auth());
    EXPECT_TRUE(again.auto_admitted());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(again.read_confirm()) << again.last_error();
    // 1.5 s scaled by 0.2.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN), panels);
}

TEST(JsonHandshake, RepeatedHelloGetsTheSameAuth) {
    TestServer srv;
    TcpPeer peer(srv.tcp_port());
    peer.send(frame(hello_text(5, "dev-R", 3)));
    const auto first = read_frame(peer);
    ASSERT_TRUE(first.has_value());
    peer.send(frame(hello_text(5, "dev-R", 4)));
    const auto second = read_frame(peer);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(member_str(*first, "nonce"), member_str(*second, "nonce"));
    EXPECT_EQ(member_str(*first, "timestamp"), member_str(*second, "timestamp"));
    EXPECT_EQ(member_int(*second, "seq"), 4);
    EXPECT_EQ(client_count(srv), 1u);
}

// A refused digest is answered with BYE and closes the stream; an upper-case
// rendering of the right digest is refused as well.
class WrongDigest : public ::testing::TestWithParam<bool> {};

TEST_P(WrongDigest, IsRefused) {
    const bool uppercase_of_right = GetParam();
    TestServer srv;
    TcpPeer peer(srv.tcp_port());
    peer.send(frame(hello_text(5, "dev-W", 1)));
    const auto auth = read_frame(peer);
    ASSERT_TRUE(auth.has_value());
    const auto code = srv.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(code.has_value());
    std::string digest =
        sha1_hex(member_str(*auth, "nonce") + code->args[0] + member_str(*auth, "timestamp"));
    if (uppercase_of_right) {
        for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
        digest = sha1_hex("not the code");
    }
    peer.send(frame("{\"op\":\"CONNECT\", \"type\":0, \"seq\":2, \"tstamp\":1, \"auth\":\"" +
                    digest + "\"}"));
    const auto bye = read_frame(peer);
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(*bye, "{\"op\":\"BYE\", \"type\":1, \"seq\":2, \"tstamp\":" +
                        std::to_string(member_int(*bye, "tstamp")) + "}");
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_TRUE(srv.wait_note(NOTE_REMOVE_PAIRING_SCREEN).has_value());
    EXPECT_EQ(srv.count_notes(NOTE_CLIENT_CONNECTED), 0u);
    EXPECT_EQ(client_count(srv), 0u);
}

INSTANTIATE_TEST_SUITE_P(Digests, WrongDigest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "uppercase" : "different");
                         });

// Two devices pairing at once: the panel follows the one still waiting.
TEST(JsonHandshake, PanelShowsTheCodeOfTheDeviceStillPairing) {
    TestServer srv;
    TcpPeer a(srv.tcp_port());
    a.send(frame(hello_text(5, "dev-P1", 1)));
    ASSERT_TRUE(read_frame(a).has_value());
    const auto code_a = next_code(srv, 0);
    TcpPeer b(srv.tcp_port());
    b.send(frame(hello_text(5, "dev-P2", 1)));
    ASSERT_TRUE(read_frame(b).has_value());
    const auto code_b = next_code(srv, 1);
    ASSERT_TRUE(code_a && code_b);

    b.close();  // the later device leaves; the panel goes back to a's code
    ASSERT_TRUE(
        bmtest::wait_until([&] { return srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN) == 3; }));
    EXPECT_EQ(srv.notes().back().args, std::vector<std::string>{*code_a});
    EXPECT_EQ(srv.count_notes(NOTE_REMOVE_PAIRING_SCREEN), 0u);

    a.close();
    EXPECT_TRUE(srv.wait_note(NOTE_REMOVE_PAIRING_SCREEN).has_value());
}

// ---- Framing on a live connection ------------------------------------------------

TEST(JsonStream, HelloInTwoReadsIsAccepted) {
    TestServer srv;
    TcpPeer peer(srv.tcp_port());
    const std::string bytes = frame(hello_text(5, "dev-S", 1));
    peer.send(bytes.substr(0, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    peer.send(bytes.substr(20));
    const auto auth = read_frame(peer);
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(member_str(*auth, "op"), "AUTH");
}

TEST(JsonStream, StuffedLengthRepeatedEndsAndTwoFramesInOneRead) {
    TestServer srv;
    TcpPeer peer(srv.tcp_port());
    // A HELLO of exactly 219 bytes: its low length byte is 0xDB and goes stuffed.
    std::string hello = hello_text(5, "dev-L", 1, "");
    hello = hello_text(5, "dev-L", 1, std::string(219 - hello.size(), 'n'));
    ASSERT_EQ(hello.size(), 219u);
    const std::string again = hello_text(5, "dev-L", 2, "x");
    peer.send("\xC0\xC0" + frame(hello) + "noise" + frame(again));
    const auto auth1 = read_frame(peer);
    const auto auth2 = read_frame(peer);
    ASSERT_TRUE(auth1 && auth2);
    EXPECT_EQ(member_int(*auth1, "seq"), 1);
    EXPECT_EQ(member_int(*auth2, "seq"), 2);
}

// Each of these first reads ends the connection without an answer.
struct BadStream {
    const char* name;
    std::string bytes;
};

// Test listings show the case's name, not its bytes.
void PrintTo(const BadStream& c, std::ostream* os) {
    *os << c.name;
}

class BadFirstFrame : public ::testing::TestWithParam<BadStream> {};

TEST_P(BadFirstFrame, ClosesTheConnection) {
    TestServer srv;
    TcpPeer peer(srv.tcp_port());
    peer.send(GetParam().bytes);
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_EQ(client_count(srv), 0u);
    EXPECT_EQ(srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BadFirstFrame,
    ::testing::Values(
        BadStream{"length0", bmphone::build_frame("", 0)},
        BadStream{"length8193", bmphone::build_frame(std::string(8193, ' '))},
        BadStream{"connect_first",
                  frame("{\"op\":\"CONNECT\", \"type\":0, \"seq\":1, \"tstamp\":1, "
                        "\"proto\":\"5\", \"auth\":\"x\"}")},
        BadStream{"not_json", frame("{\"op\":")}, BadStream{"array", frame("[1,2]")},
        BadStream{"proto_not_string",
                  frame("{\"op\":\"HELLO\", \"type\":0, \"seq\":1, \"tstamp\":1, \"proto\":5}")},
        BadStream{"proto_3_over_tcp", frame(hello_text(3, "dev-3", 1))},
        BadStream{"hello_without_srv",
                  frame("{\"op\":\"HELLO\", \"type\":0, \"seq\":1, \"tstamp\":1, "
                        "\"proto\":\"5\", \"did\":\"d\", \"sw\":\"1\", \"platform\":\"p\"}")},
        BadStream{"short_payload", bmphone::build_frame("{}", 5)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonStream, UnfinishedFirstFrameIsClosedAfterTheLimit) {
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 0.1; });
    TcpPeer silent(srv.tcp_port());
    TcpPeer partial(srv.tcp_port());
    partial.send(frame(hello_text(5, "dev-U", 1)).substr(0, 30));
    // 5 s scaled by 0.1.
    EXPECT_TRUE(silent.wait_closed(3.0));
    EXPECT_TRUE(partial.wait_closed(3.0));
}

// A phone that vanishes without closing is found by TCP keep-alive probes.
TEST(JsonStream, AcceptedConnectionsProbeAVanishedPhone) {
    TestServer srv;
    TcpPeer peer(srv.tcp_port());
    ASSERT_TRUE(bmtest::wait_until([&] {
        std::size_t n = 0;
        srv.call([&] { n = srv->controllers.controller_connections.size(); });
        return n == 1;
    }));
    int on = 0, idle = 0, interval = 0, count = 0;
    srv.call([&] {
        const int fd = srv->controllers.controller_connections.first()->sock;
        socklen_t len = sizeof(int);
        getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &len);
    });
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, 10);
    EXPECT_EQ(interval, 5);
    EXPECT_EQ(count, 3);
}

// A connected phone that sends but never reads fills its output queue; it is
// dropped and the loop keeps serving everybody else.
// Exactly n bytes from fd, or nullopt after timeout_s.
std::optional<std::string> recv_exact(int fd, std::size_t n, double timeout_s = 5.0) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (out.size() < n) {
        pollfd pfd{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char buf[4096];
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

std::optional<std::string> recv_frame(int fd) {
    auto head = recv_exact(fd, 3);
    if (!head) return std::nullopt;
    const std::size_t length =
        static_cast<unsigned char>((*head)[1]) * 256u + static_cast<unsigned char>((*head)[2]);
    auto rest = recv_exact(fd, length + 1);
    if (!rest) return std::nullopt;
    rest->pop_back();
    return rest;
}

// A connected phone that sends but never reads fills its output queue; it is
// dropped and the loop keeps serving everybody else.
TEST(JsonStream, PhoneThatStopsReadingIsDropped) {
    TestServer srv;
    // Small kernel buffers on both ends (the phone's before it connects), so the
    // desktop's own queue is what fills.
    const int small = 4096;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    ASSERT_TRUE(net_make_addr("127.0.0.1", srv.tcp_port(), &addr));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto send_all = [&](const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    };
    ASSERT_TRUE(send_all(frame(hello_text(5, "dev-stalled", 1))));
    const auto auth = recv_frame(fd);
    ASSERT_TRUE(auth.has_value());
    const auto code = next_code(srv, 0);
    ASSERT_TRUE(code.has_value());
    ASSERT_TRUE(send_all(frame(
        "{\"op\":\"CONNECT\", \"type\":0, \"seq\":2, \"tstamp\":1, "
        "\"auth\":\"" +
        sha1_hex(member_str(*auth, "nonce") + *code + member_str(*auth, "timestamp")) + "\"}")));
    const auto confirm = recv_frame(fd);
    ASSERT_TRUE(confirm.has_value());
    const std::string cookie = member_str(*confirm, "cookie");
    srv.call([&] {
        const int server_fd = srv->controllers.controller_connections.first()->sock;
        setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    });

    std::string burst;
    for (int i = 0; i < 200; ++i) {
        burst += frame(bmphone::sign_envelope(
            "{\"op\":\"NOTIFY\", \"type\":0, \"seq\":" + std::to_string(3 + i) + ", \"tstamp\":1}",
            cookie));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < deadline) {
        std::size_t off = 0;
        while (off < burst.size()) {
            const ssize_t n =
                ::send(fd, burst.data() + off, burst.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        if (off < burst.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dropped = srv.count_notes(NOTE_CLIENT_DISCONNECTED) > 0;
    }
    ::close(fd);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(client_count(srv), 0u);

    bmphone::Phone other(phone_options(srv.tcp_port(), 4, "dev-other"));
    EXPECT_TRUE(pair(srv, other)) << other.last_error();
}

TEST(JsonStream, UnadmittedConnectionsAreBounded) {
    // Connects beyond the listen backlog wait for a SYN resend (1 s, then 3 s): the
    // first-frame limit must not close the early ones meanwhile.
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 4.0; });
    // Four hosts, each within its own share, fill the desktop.
    std::vector<std::unique_ptr<bmphone::Phone>> idle;
    for (std::size_t i = 0; i < BM_MAX_UNADMITTED_CONNECTIONS; ++i) {
        idle.push_back(connect_from(srv, host(2 + static_cast<int>(i % 4))));
        ASSERT_TRUE(idle.back());
    }
    auto connections = [&] {
        std::size_t n = 0;
        srv.call([&] { n = srv->controllers.controller_connections.size(); });
        return n;
    };
    ASSERT_TRUE(bmtest::wait_until([&] { return connections() == BM_MAX_UNADMITTED_CONNECTIONS; }));
    // One more takes the place of the oldest: their number stays bounded.
    auto extra = connect_from(srv, host(9));
    ASSERT_TRUE(extra);
    EXPECT_TRUE(idle.front()->wait_closed(3.0));
    EXPECT_EQ(connections(), BM_MAX_UNADMITTED_CONNECTIONS);

    // One that was let in still gets its handshake; once admitted it no longer
    // counts, so a newcomer takes nobody's place.
    ASSERT_TRUE(idle[1]->hello());
    ASSERT_TRUE(idle[1]->read_auth());
    auto newcomer = connect_from(srv, host(9), "dev-C");
    ASSERT_TRUE(newcomer && newcomer->hello());
    EXPECT_TRUE(newcomer->read_auth());
    EXPECT_FALSE(idle[2]->wait_closed(0.1));
}

// ---- Registry ----------------------------------------------------------------------

TEST(JsonRegistry, CidIsTheSmallestFree) {
    TestServer srv;
    bmphone::Phone a(phone_options(srv.tcp_port(), 5, "dev-1"));
    bmphone::Phone b(phone_options(srv.tcp_port(), 5, "dev-2"));
    bmphone::Phone c(phone_options(srv.tcp_port(), 4, "dev-3"));
    bmphone::Phone d(phone_options(srv.tcp_port(), 5, "dev-4"));
    ASSERT_TRUE(pair(srv, a)) << a.last_error();
    ASSERT_TRUE(pair(srv, b)) << b.last_error();
    EXPECT_EQ(a.cid(), 1);
    EXPECT_EQ(b.cid(), 2);
    a.close();
    ASSERT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 1; }));
    EXPECT_EQ(srv.count_notes(NOTE_CLIENT_DISCONNECTED), 0u);  // one is still there
    ASSERT_TRUE(pair(srv, c)) << c.last_error();
    EXPECT_EQ(c.cid(), 1);
    ASSERT_TRUE(pair(srv, d)) << d.last_error();
    EXPECT_EQ(d.cid(), 3);
}

TEST(JsonRegistry, SameDeviceFromANewAddressReplacesTheOldRecord) {
    TestServer srv;
    bmphone::Phone old_phone(phone_options(srv.tcp_port(), 5, "dev-moving"));
    ASSERT_TRUE(pair(srv, old_phone)) << old_phone.last_error();
    bmphone::Phone new_phone(phone_options(srv.tcp_port(), 5, "dev-moving"));
    ASSERT_TRUE(new_phone.open());
    ASSERT_TRUE(new_phone.hello());
    ASSERT_TRUE(new_phone.read_auth());
    EXPECT_TRUE(old_phone.wait_closed());
    EXPECT_EQ(client_count(srv), 1u);
    EXPECT_TRUE(new_phone.auto_admitted());  // it paired before
    ASSERT_TRUE(new_phone.read_confirm()) << new_phone.last_error();
    EXPECT_EQ(new_phone.cid(), 1);
}

// ---- Guards against unpaired strangers ----------------------------------------------

TEST(PairingGuards, AtMostEightNewDevicesWaitTheNewestInPlaceOfTheOldest) {
    TestServer srv;
    // Two from each of four hosts: every host within its share, the desktop full.
    std::vector<std::unique_ptr<bmphone::Phone>> waiting;
    for (int i = 0; i < BM_MAX_DEVICES_PAIRING; ++i) {
        waiting.push_back(connect_from(srv, host(2 + i / 2), "dev-w" + std::to_string(i)));
        ASSERT_TRUE(waiting.back() && waiting.back()->hello());
        ASSERT_TRUE(waiting.back()->read_auth()) << i;
    }
    const auto full = static_cast<std::size_t>(BM_MAX_DEVICES_PAIRING);
    // From a fifth host: in the place of the oldest of all.
    auto ninth = connect_from(srv, host(9), "dev-ninth");
    ASSERT_TRUE(ninth && ninth->hello());
    EXPECT_TRUE(ninth->read_auth());
    EXPECT_TRUE(waiting[0]->wait_closed());
    EXPECT_EQ(client_count(srv), full);
    // A third from a host that has its share: in the place of that host's oldest.
    auto third = connect_from(srv, host(3), "dev-third");
    ASSERT_TRUE(third && third->hello());
    EXPECT_TRUE(third->read_auth());
    EXPECT_TRUE(waiting[2]->wait_closed());
    EXPECT_FALSE(waiting[1]->wait_closed(0.2));
    EXPECT_EQ(client_count(srv), full);
}

TEST(PairingGuards, WrongCodesPauseNewDevicesButNotKnownOnes) {
    // The refusals and the stranger must fall into one window: 60 s scaled to 12 s
    // leaves a slow machine room for them.
    TestServer srv([](bm_server_options& o) { o.client_time_scale = 0.2; });
    bmphone::Phone known(phone_options(srv.tcp_port(), 5, "dev-trusted"));
    ASSERT_TRUE(pair(srv, known)) << known.last_error();
    known.close();
    ASSERT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }));

    testing::internal::CaptureStderr();
    // From four hosts in turn, each within its rate of new requests.
    auto guess_wrong = [&](int i) {
        TcpPeer peer(srv.tcp_port(), host(2 + i % 4));
        peer.send(frame(hello_text(5, "dev-guess" + std::to_string(i), 1)));
        if (!read_frame(peer)) return false;
        peer.send(
            frame("{\"op\":\"CONNECT\", \"type\":0, \"seq\":2, \"tstamp\":1, "
                  "\"auth\":\"0000000000000000000000000000000000000000\"}"));
        return read_frame(peer).has_value() && peer.wait_closed();
    };
    for (int i = 0; i <= BM_PAIRING_REFUSALS_LIMIT; ++i) EXPECT_TRUE(guess_wrong(i)) << i;

    TcpPeer stranger(srv.tcp_port());
    stranger.send(frame(hello_text(5, "dev-stranger", 1)));
    EXPECT_TRUE(stranger.wait_closed());
    EXPECT_EQ(srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN),
              static_cast<std::size_t>(BM_PAIRING_REFUSALS_LIMIT + 2));

    bmphone::Phone trusted(phone_options(srv.tcp_port(), 5, "dev-trusted"));
    EXPECT_TRUE(pair(srv, trusted)) << trusted.last_error();
    trusted.close();

    // The window drains and new devices are let in again.
    ASSERT_TRUE(bmtest::wait_until([&] {
        bool paused = true;
        srv.call([&] { paused = srv->controllers.pairing_paused; });
        return !paused;
    }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pairing paused: too many wrong pairing codes\n"), std::string::npos);
    EXPECT_NE(err.find("pairing resumed\n"), std::string::npos);
    TcpPeer welcome(srv.tcp_port());
    welcome.send(frame(hello_text(5, "dev-stranger", 1)));
    EXPECT_TRUE(read_frame(welcome).has_value());
}

}  // namespace

// ---- Records that strangers or odd frame orders must not reach ----------------------

TEST(JsonRegistry, ADatagramFromATcpControllersAddressDoesNotReachIt) {
    TestServer srv;
    bmphone::Phone phone(phone_options(srv.tcp_port(), 5, "dev-tcp"));
    ASSERT_TRUE(pair(srv, phone)) << phone.last_error();
    // A forged datagram carrying the phone's address and port.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    ASSERT_TRUE(net_make_addr("127.0.0.1", phone.local_port(), &self));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
    sockaddr_in desktop{};
    net_make_addr("127.0.0.1", srv.udp_port(), &desktop);
    for (const char* line : {"BYE", "CONNECT x 1 y z"}) {
        ::sendto(fd, line, std::strlen(line), 0, reinterpret_cast<sockaddr*>(&desktop),
                 sizeof desktop);
    }
    ::close(fd);
    // Fence: the desktop reads its datagram socket in order, so once a short HELLO
    // sent after them is answered (plain BYE), the lines above have been handled.
    bmtest::UdpPeer fence;
    fence.send_to(srv.udp_port(), "HELLO 0");
    ASSERT_TRUE(fence.recv().has_value());
    EXPECT_EQ(client_count(srv), 1u);
    ASSERT_TRUE(phone.send_op("KEY", "\"value\":\"A\""));
    auto reply = phone.read(bmtest::PATIENCE_S);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->op, "OK");
}

TEST(JsonRegistry, ConnectOutOfTurnThenHelloInOneReadDoesNotAdmitTwice) {
    TestServer srv;
    bmphone::Phone phone(phone_options(srv.tcp_port(), 5, "dev-twice"));
    ASSERT_TRUE(pair(srv, phone)) << phone.last_error();
    ASSERT_EQ(phone.cid(), 1);
    // A signed CONNECT (out of turn: BYE, back to the start) and a bare HELLO together.
    std::string connect = phone.packet("CONNECT", "\"auth\":\"x\"");
    std::string bytes = frame(bmphone::sign_envelope(connect, phone.cookie())) +
                        frame(hello_text(5, "dev-twice", 99));
    ASSERT_TRUE(phone.send_raw(bytes));
    EXPECT_TRUE(phone.wait_closed());
    EXPECT_TRUE(bmtest::wait_until([&] { return client_count(srv) == 0; }));
    EXPECT_EQ(srv.count_notes(NOTE_CLIENT_DISCONNECTED), 1u);
}
