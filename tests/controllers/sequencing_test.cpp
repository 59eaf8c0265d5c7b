// Outbound packet forms, checked on real sockets: the unstuffed stream frame, the
// plain and signed datagram lines, and the stop-and-wait queue's bookkeeping.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "controllers/client.h"
#include "controllers/link.h"
#include "controllers/sequencing.h"
#include "json/cson.h"
#include "server/connection.h"
#include "support.h"
#include "util/strutil.h"

using bmtest::TestServer;
using bmtest::UdpPeer;

namespace {

// Hex-encodes the 20-byte SHA-1 of text in lowercase, two digits per byte, giving 40 characters;
// the signed line's first word is compared against it.
std::string sha1_hex(const std::string& text) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    std::string hex;
    char two[3];
    for (unsigned char b : d) {
        // two holds two hex digits plus the terminator, so sizeof two is 3 and no digit is cut
        // off.
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// A datagram client of srv whose replies go to peer.
bm_client* make_datagram_client(const TestServer& srv, const UdpPeer& peer) {
    sockaddr_in addr{};
    // The client's address is the peer's own socket, so whatever the server sends this client
    // arrives at peer.recv().
    net_make_addr("127.0.0.1", peer.port(), &addr);
    bm_client* client = nullptr;
    srv.call([&] {
        // Built inside srv.call, like every other touch of server state in these tests; the client
        // is keyed by the text form of the peer address.
        client = client_create_provisional(&srv.get()->controllers, net_addr_key(addr).c_str(),
                                           addr, sizeof addr, nullptr);
        client->proto_version = 3;
        // As after a handshake: these tests are about the lines, not the limit on
        // what an unproven source is sent.
        client->address_proven = true;
    });
    return client;
}

// Takes line by value because strtok_r writes terminators into the buffer; it splits on spaces and
// newlines only, so a tab or carriage return would stay inside a word.
std::vector<std::string> words(std::string line) {
    std::vector<std::string> out;
    char* cursor = nullptr;
    for (char* w = strtok_r(line.data(), " \n", &cursor); w; w = strtok_r(nullptr, " \n", &cursor))
        out.push_back(w);
    return out;
}

// A 192-byte payload: its low length byte is 0xC0, which this side writes as it is.
TEST(StreamFrame, LengthBytesAreNotStuffed) {
    TestServer srv;
    int pair[2];
    // pair[0] becomes the server's connection and pair[1] is read back here as the far end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string payload(192, 'p');
    srv.call([&] {
        bm_tcp_connection* conn =
            conn_create(&srv.get()->loop, pair[0], sockaddr_in{}, BM_CONTROLLER_OUT_LIMIT);
        StreamLink link(&srv.get()->loop, &srv.get()->controllers.controller_connections, conn);
        bm_client client;
        client.owner = &srv.get()->controllers;
        client.link = &link;
        json_send_frame(&client, payload);
        conn_release(conn);
    });
    std::string got(200, '\0');
    // 196 = 3 header bytes + 192 payload + 1 trailing byte; the header is the marker byte, then
    // the length big-endian, 0x00 0xC0 for 192.
    ASSERT_EQ(read(pair[1], got.data(), got.size()), 196);
    got.resize(196);
    EXPECT_EQ(got, std::string("\xC0\x00\xC0", 3) + payload + "\xC0");
    close(pair[1]);
}

// The signed OK written directly has the bytes of the general signed send of the
// same object, at the extremes of both numbers.
TEST(StreamFrame, DirectSignedOkMatchesTheGeneralWriter) {
    TestServer srv;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Zero, one, minus one, 192 (whose low byte is the marker) and both int32 limits, tried for
    // every src and seq pair: 36 combinations.
    const std::int32_t numbers[] = {0, 1, -1, 192, 2147483647, -2147483647 - 1};
    for (std::int32_t src : numbers) {
        for (std::int32_t seq : numbers) {
            std::string direct, general;
            // Both carry the current second: a pair that straddles a second is redone.
            for (int attempt = 0; attempt < 3 && (direct.empty() || direct != general); ++attempt) {
                srv.call([&] {
                    bm_tcp_connection* conn = conn_create(&srv.get()->loop, pair[0], sockaddr_in{},
                                                          BM_CONTROLLER_OUT_LIMIT);
                    StreamLink link(&srv.get()->loop,
                                    &srv.get()->controllers.controller_connections, conn);
                    bm_client client;
                    client.owner = &srv.get()->controllers;
                    client.link = &link;
                    client.proto_version = 5;
                    std::snprintf(
                        client.cookie, sizeof client.cookie, "%s",
                        "Ab3dEf7hIj1lMn5pQr9tUv2xYz4BcDeFgHiJkLmNoPqRsTuVwXyZ0123456789ab");
                    client.out_seq = seq;
                    json_send_signed_ok(&client, src);
                    // out_seq advances by one with unsigned wraparound: seq 2147483647 leaves
                    // -2147483648 rather than overflowing a signed add.
                    EXPECT_EQ(client.out_seq,
                              static_cast<std::int32_t>(static_cast<std::uint32_t>(seq) + 1u));
                    // Reset so that the general writer signs with the same sequence number the
                    // direct one used.
                    client.out_seq = seq;
                    JsonPtr ok(cson_value_object_alloc());
                    cson_object* obj = cson_value_get_object(ok.get());
                    cson_object_set(obj, "op", cson_value_new_string("OK", 2));
                    cson_object_set(obj, "type", cson_value_new_integer(1));
                    cson_object_set(obj, "src", cson_value_new_integer(src));
                    json_send_signed(&client, &srv.get()->controllers, ok.get());
                    conn_release(conn);  // sends both frames, closes pair[0]
                });
                std::string both(4096, '\0');
                ssize_t n = read(pair[1], both.data(), both.size());
                ASSERT_GT(n, 4);
                both.resize(static_cast<std::size_t>(n));
                // The first frame's length from bytes 1 and 2, plus 4 for the marker, two length
                // bytes and trailer; a 60-byte body gives 64, and the rest of the read is the
                // second frame.
                const std::size_t first = 4 + (static_cast<unsigned char>(both[1]) << 8 |
                                               static_cast<unsigned char>(both[2]));
                direct = both.substr(0, first);
                general = both.substr(first);
                close(pair[1]);
                // Each attempt needs a fresh pair because conn_release closed pair[0] and pair[1]
                // was just closed; the last pair made here is closed after the loops.
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            }
            EXPECT_EQ(direct, general) << "src " << src << ", seq " << seq;
        }
    }
    close(pair[0]);
    close(pair[1]);
}

TEST(TextLines, PlainSignedAndOkForms) {
    TestServer srv;
    UdpPeer peer;
    bm_client* client = make_datagram_client(srv, peer);
    srv.call([&] {
        copy_truncated(client->cookie, "cookie");
        client->out_seq = 41;
        // Extra spaces, a tab and CRLF in the text are collapsed: the line comes back as
        // single-space-separated words, with the sequence 41 placed third and one trailing
        // newline.
        text_send_plain(client, &srv.get()->controllers, "  SPD  NES\tstate\r\nevents  ", 0);
        text_send_signed(client, &srv.get()->controllers, "BEEP 500", 0);
        text_send_ok(client, &srv.get()->controllers, 4000000000u);
    });
    const auto plain = peer.recv();
    ASSERT_TRUE(plain.has_value());
    const auto p = words(*plain);
    ASSERT_EQ(p.size(), 6u);
    // p[1] is copied from the line itself, so only the layout and the other words are fixed by
    // this check.
    EXPECT_EQ(*plain, "SPD " + p[1] + " 41 NES state events\n");

    const auto signed_line = peer.recv();
    ASSERT_TRUE(signed_line.has_value());
    const auto s = words(*signed_line);
    ASSERT_EQ(s.size(), 5u);
    // The plain send used 41, so the signed one carries 42; its first word is the SHA-1 hex of the
    // body followed directly by the cookie.
    const std::string body = s[1] + " 42 BEEP 500";
    EXPECT_EQ(*signed_line, sha1_hex(body + "cookie") + " " + body + "\n");

    const auto ok = peer.recv();
    ASSERT_TRUE(ok.has_value());
    // Sequence 43 follows the signed line; this OK line has no trailing newline and prints
    // 4000000000 as unsigned, beyond the int32 range.
    EXPECT_EQ(*ok, words(*ok)[0] + " 43 OK 4000000000");
    srv.call([&] { client_remove(client); });
}

// Queued lines: one in flight; an OK releases the next at once; an OK for a number
// no entry carries changes nothing; the last OK stops the resend timer.
TEST(TextQueueBookkeeping, OkReleasesTheNextLine) {
    TestServer srv;
    UdpPeer peer;
    bm_client* client = make_datagram_client(srv, peer);
    std::vector<std::int32_t> seqs;
    bool timer_running = false;
    // Copies the queue's sequence numbers and whether the libev resend timer is active, read on
    // the server side through srv.call.
    auto snapshot = [&] {
        srv.call([&] {
            seqs.clear();
            for (const auto& line : client->pending) seqs.push_back(line.seq);
            timer_running = ev_is_active(&client->resend_timer);
        });
    };
    srv.call([&] {
        // The final argument 1 queues each line; the three get sequences 0, 1 and 2, and only the
        // first goes out.
        for (const char* text : {"BEEP 1", "BEEP 2", "BEEP 3"})
            text_send_plain(client, &srv.get()->controllers, text, 1);
    });
    const auto first = peer.recv();
    ASSERT_TRUE(first.has_value());
    // The fourth word is the text's argument, so "1" identifies BEEP 1.
    EXPECT_EQ(words(*first)[3], "1");
    EXPECT_FALSE(peer.recv(0.2).has_value());
    snapshot();
    EXPECT_EQ(seqs, (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_TRUE(timer_running);

    auto ok = [&](const char* src) {
        srv.call([&] {
            // An incoming OK line split into words the way text_handle_ok receives them, with the
            // acknowledged sequence as the fourth word.
            std::string line = std::string("1 1 OK ") + src;
            std::vector<char*> w;
            char* cursor = nullptr;
            for (char* t = strtok_r(line.data(), " ", &cursor); t;
                 t = strtok_r(nullptr, " ", &cursor))
                w.push_back(t);
            text_handle_ok(client, &srv.get()->controllers, w.data(), static_cast<int>(w.size()));
        });
    };
    ok("77");
    snapshot();
    EXPECT_EQ(seqs.size(), 3u);
    // A 0.2 s silence shows that the OK for 77 released nothing.
    EXPECT_FALSE(peer.recv(0.2).has_value());

    // Acknowledging 0 sends BEEP 2 immediately, without waiting for the resend timer.
    ok("0");
    const auto second = peer.recv();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(words(*second)[3], "2");
    ok("1");
    ok("2");
    snapshot();
    EXPECT_TRUE(seqs.empty());
    EXPECT_FALSE(timer_running);
    srv.call([&] { client_remove(client); });
}

}  // namespace
