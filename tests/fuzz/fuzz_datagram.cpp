// The controller datagram handler of a real server (loopback, ephemeral ports)
// over arbitrary datagrams. The first input byte picks one of four source
// addresses on 127.0.0.1, so sequences of lines from one or several phones are
// explored; every reply goes to sockets of this process. After each input every
// controller is removed again, so inputs do not depend on each other.
#include <cstdint>
#include <memory>
#include <string>

#include "controllers/client.h"
#include "controllers/transport.h"
#include "support.h"

namespace {

struct Harness {
    bmtest::TestServer server;
    bmtest::UdpPeer sources[4];
};

Harness& harness() {
    static auto* h = new Harness;  // lives until exit; the loop thread keeps running
    return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Harness& h = harness();
    sockaddr_in source{};
    net_make_addr("127.0.0.1", h.sources[data[0] % 4].port(), &source);
    // The rest is one or more datagrams separated by 0xFF bytes.
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    h.server.call([&] {
        std::size_t start = 0;
        while (start <= rest.size()) {
            std::size_t end = rest.find('\xFF', start);
            if (end == std::string::npos) end = rest.size();
            const std::string datagram = rest.substr(start, std::min<std::size_t>(end - start, 1023));
            if (!datagram.empty()) {
                handle_controller_datagram(h.server.get(), datagram.data(), datagram.size(),
                                           source, sizeof source);
            }
            start = end + 1;
        }
        for (bm_client* client : h.server->client_registry.snapshot()) client_remove(client);
    });
    return 0;
}
