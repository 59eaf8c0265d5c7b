// The game link's inbound byte stream on a real server: message cutting, the
// buffer limit, the policy check and every command, over a connection record whose
// socket is one end of a socket pair owned by this process.
//
// Input: byte 0 picks how the rest is cut into reads (1..16 bytes each, or all in
// one read when it is 0); the rest is the stream. One controller (protocol not yet
// known, so commands reach it and send nothing) with pad state is registered, so
// INFO and the controller lookup are exercised. Each input gets a fresh connection
// and leaves nothing behind.
//
// Oracles:
//   - while the connection is open, the consumer holds exactly the bytes after the
//     last zero byte of the stream so far;
//   - the opening bytes decide, however the reads split them: a connection whose
//     stream does not start with "{" after optional white space, or with the 23
//     bytes of the policy request, is closed as soon as that shows and receives
//     nothing (so no command was carried out); one that starts with the policy
//     request receives exactly the policy document.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "consumers/consumers.h"
#include "controllers/client.h"
#include "server/connection.h"
#include "support/support.h"

namespace {

struct Harness {
    bmtest::TestServer server;
    bm_client controller;
    pad_state_entry pressed;

    Harness() {
        std::strcpy(controller.addr_key, "127.0.0.2:40000");
        controller.cid = 1;
        controller.owner = &server.get()->controllers;
        std::strcpy(pressed.key_name, "SPACE");
        controller.pad.key_states.insert("SPACE", &pressed);
        server.call(
            [&] { server->controllers.client_registry.insert(controller.addr_key, &controller); });
    }
};

enum class Verdict { Undecided, Game, Policy, Refused };

// What the stream seen so far makes of the peer, from the description of the game
// port rather than from the link's code.
Verdict verdict_of(std::string_view seen) {
    const std::string_view policy(BM_POLICY_REQUEST, sizeof BM_POLICY_REQUEST);  // with its zero
    if (!seen.empty() && seen[0] == '<') {
        std::size_t n = std::min(seen.size(), policy.size());
        if (seen.substr(0, n) != policy.substr(0, n)) return Verdict::Refused;
        return n == policy.size() ? Verdict::Policy : Verdict::Undecided;
    }
    std::size_t first = seen.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return Verdict::Undecided;
    return seen[first] == '{' ? Verdict::Game : Verdict::Refused;
}

// Everything the server wrote to the game's end so far.
std::string received(int fd) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) all.append(buf, n);
    return all;
}

Harness& harness() {
    static auto* h = new Harness;  // lives until exit; the loop thread keeps running
    return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Harness& h = harness();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    const std::size_t step = data[0] % 17;
    const char* stream = reinterpret_cast<const char*>(data) + 1;
    const std::size_t length = size - 1;
    Verdict verdict = Verdict::Undecided;

    h.server.call([&] {
        bm_server* server = h.server.get();
        sockaddr_in peer{};
        net_make_addr("127.0.0.1", 50000, &peer);
        bm_tcp_connection* conn = conn_create(&server->loop, pair[0], peer, BM_CONSUMER_OUT_LIMIT);
        server->games.consumer_connections.insert(conn->addr_key, conn);

        std::size_t tail = 0;  // bytes since the last zero byte
        std::size_t at = 0;
        while (at < length && !conn->closing) {
            std::size_t n = step == 0 ? length : std::min(step, length - at);
            consumer_receive(&server->games, conn, stream + at, n);
            for (std::size_t i = at; i < at + n; ++i) tail = stream[i] == 0 ? 0 : tail + 1;
            at += n;
            bm_consumer* consumer = server->games.consumer_table.find(conn->addr_key);
            if (!conn->closing && (consumer == nullptr || consumer->rx_fill != tail)) std::abort();
            verdict = verdict_of({stream, at});
            if ((verdict == Verdict::Refused || verdict == Verdict::Policy) && !conn->closing)
                std::abort();
            if (verdict == Verdict::Undecided && conn->closing && at <= BM_CONSUMER_RX_SIZE)
                std::abort();
        }
        consumer_close_connection(&server->games, conn);
        if (!server->games.consumer_table.empty() || !server->games.consumer_connections.empty())
            std::abort();
    });
    std::string answer = received(pair[1]);
    ::close(pair[1]);
    if (verdict == Verdict::Policy && answer != BM_POLICY_DOCUMENT) std::abort();
    if ((verdict == Verdict::Refused || verdict == Verdict::Undecided) && !answer.empty())
        std::abort();
    return 0;
}
