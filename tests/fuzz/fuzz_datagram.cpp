// The controller datagram handler of a real server (loopback, ephemeral ports)
// over arbitrary datagrams from several phones on several hosts. Every reply goes
// to sockets of this process. After each datagram the bounds that hold against
// any sender are checked (queue length, one pending AUTH or CONFIRM, devices
// waiting for their code per host and in all); after each input every controller
// is removed again, so inputs do not depend on each other.
//
// Input: a source byte, then datagrams separated by 0xFF. 0xFE followed by a byte
// switches the source for the datagrams after it (neither byte occurs in UTF-8
// text, so protocol lines never contain them).
//   source byte % 8: host 127.0.0.(1 + n / 2), one of two sockets there
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "controllers/client.h"
#include "controllers/handshake.h"
#include "controllers/transport.h"
#include "support.h"

namespace {

constexpr int SOURCES = 8;

// A UDP socket bound to address on an ephemeral port; its address in *out.
int bound_socket(const char* address, sockaddr_in* out) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !net_make_addr(address, 0, out) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(out), sizeof *out) != 0) {
        std::abort();
    }
    socklen_t len = sizeof *out;
    getsockname(fd, reinterpret_cast<sockaddr*>(out), &len);
    return fd;
}

struct Harness {
    bmtest::TestServer server;
    int fds[SOURCES];
    sockaddr_in sources[SOURCES];
    Harness() {
        for (int i = 0; i < SOURCES; ++i) {
            const std::string host = "127.0.0." + std::to_string(1 + i / 2);
            fds[i] = bound_socket(host.c_str(), &sources[i]);
        }
    }
};

Harness& harness() {
    static auto* h = new Harness;  // lives until exit; the loop thread keeps running
    return *h;
}

// The bounds no sequence of datagrams may break (loop thread).
void check_bounds(bm_server* server) {
    std::map<std::uint32_t, int> pairing_per_host;
    int pairing = 0;
    for (const auto& item : server->controllers.client_registry) {
        const bm_client* client = item.second;
        if (client->pending.size() > BM_MAX_PENDING_LINES) std::abort();
        int handshake_lines = 0;
        for (const pending_line& entry : client->pending) {
            const std::string_view line = entry.line;
            if (line.starts_with("AUTH ") || line.starts_with("CONFIRM ")) ++handshake_lines;
        }
        if (handshake_lines > 1) std::abort();
        if (client->pairing_shown && client->conn_state == ClientState::Authenticating) {
            ++pairing;
            ++pairing_per_host[client->peer_addr.sin_addr.s_addr];
        }
    }
    if (pairing > BM_MAX_DEVICES_PAIRING) std::abort();
    for (const auto& [host, count] : pairing_per_host) {
        if (count > BM_MAX_DEVICES_PAIRING_PER_ADDRESS) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Harness& h = harness();
    int source = data[0] % SOURCES;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    h.server.call([&] {
        std::size_t at = 0;
        while (at < rest.size()) {
            if (rest[at] == '\xFE') {
                if (at + 1 == rest.size()) break;
                source = static_cast<unsigned char>(rest[at + 1]) % SOURCES;
                at += 2;
                continue;
            }
            if (rest[at] == '\xFF') {
                ++at;
                continue;
            }
            std::size_t end = rest.find_first_of("\xFE\xFF", at);
            if (end == std::string::npos) end = rest.size();
            const std::string datagram =
                rest.substr(at, std::min<std::size_t>(end - at, BM_MAX_DATAGRAM));
            handle_controller_datagram(&h.server.get()->controllers, datagram.data(),
                                       datagram.size(), h.sources[source],
                                       sizeof h.sources[source]);
            check_bounds(h.server.get());
            at = end;
        }
        for (bm_client* client : h.server->controllers.client_registry.snapshot())
            client_remove(client);
    });
    return 0;
}
