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
// Oracle: while the connection is open, the consumer holds exactly the bytes after
// the last zero byte of the stream so far.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
        controller.owner = server.get();
        std::strcpy(pressed.key_name, "SPACE");
        controller.key_states.insert("SPACE", &pressed);
        server.call([&] { server->client_registry.insert(controller.addr_key, &controller); });
    }
};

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

    h.server.call([&] {
        bm_server* server = h.server.get();
        sockaddr_in peer{};
        net_make_addr("127.0.0.1", 50000, &peer);
        bm_tcp_connection* conn = conn_create(server, pair[0], peer, ConnKind::Consumer);
        server->consumer_connections.insert(conn->addr_key, conn);

        std::size_t tail = 0;  // bytes since the last zero byte
        for (std::size_t at = 0; at < length && !conn->closing;) {
            std::size_t n = step == 0 ? length : std::min(step, length - at);
            consumer_receive(server, conn, stream + at, n);
            for (std::size_t i = at; i < at + n; ++i) tail = stream[i] == 0 ? 0 : tail + 1;
            at += n;
            bm_consumer* consumer = server->consumer_table.find(conn->addr_key);
            if (!conn->closing && (consumer == nullptr || consumer->rx_fill != tail)) std::abort();
        }
        consumer_close_connection(server, conn);
        if (!server->consumer_table.empty() || !server->consumer_connections.empty()) std::abort();
    });
    ::close(pair[1]);
    return 0;
}
