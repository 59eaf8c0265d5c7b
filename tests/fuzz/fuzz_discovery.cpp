// Fuzz target: the discovery request parser (discovery_reply), once for a desktop
// without controllers and once for one whose only controller is device "dev1".
// No sockets and no database: the known-device lookup answers 0 without one.
//
// The same bytes also drive the reply limits (discovery_admit) as a series of
// requests, two bytes each: the source address (one of 256) and the time since the
// previous request (0 to 63 ms, so floods happen). Oracle: a reply is admitted
// exactly when, counting the admitted replies of the last second, its source has
// fewer than 10 and all sources fewer than 200; and the table of sources never
// holds more than 200 entries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "controllers/client.h"
#include "controllers/discovery.h"
#include "core/core.h"

namespace {

bm_server* make_server(bool with_controller) {
    auto* server = new bm_server;
    server->controllers.store = &server->store;
    std::strcpy(server->store.server_uid, "6f1c0e2a-1111-4222-8333-444455556666");
    server->store.escaped_name = "Fuzz%20Desktop";
    if (with_controller) {
        auto* client = new bm_client;
        std::strcpy(client->device_id, "dev1");
        std::strcpy(client->addr_key, "127.0.0.1:40000");
        server->controllers.client_registry.insert(client->addr_key, client);
    }
    return server;
}

void check_limits(const std::uint8_t* data, std::size_t size) {
    bm_discovery_limits limits;
    std::vector<std::pair<double, std::uint32_t>> admitted;  // every admitted reply
    double now = 1000.0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const std::uint32_t source = data[i];
        now += (data[i + 1] & 0x3F) * 0.001;
        std::size_t in_window = 0;
        std::size_t from_source = 0;
        for (const auto& [at, from] : admitted) {
            if (now - at >= BM_DISCOVERY_WINDOW_S) continue;
            ++in_window;
            if (from == source) ++from_source;
        }
        const bool want =
            in_window < BM_DISCOVERY_REPLIES_TOTAL && from_source < BM_DISCOVERY_REPLIES_PER_SOURCE;
        if (discovery_admit(limits, source, now) != want) __builtin_trap();
        if (want) admitted.emplace_back(now, source);
        if (limits.by_source.size() > BM_DISCOVERY_REPLIES_TOTAL) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bm_server* empty = make_server(false);
    static bm_server* busy = make_server(true);
    const char* bytes = reinterpret_cast<const char*>(data);
    for (bm_server* server : {empty, busy}) {
        std::string reply = discovery_reply(&server->controllers, bytes, size);
        if (!reply.empty()) {
            // Every reply is one line naming this desktop.
            if (reply.rfind("CLIENT 6f1c0e2a-1111-4222-8333-444455556666 Fuzz%20Desktop ", 0) !=
                    0 ||
                reply.back() != '\n') {
                __builtin_trap();
            }
        }
    }
    check_limits(data, size);
    return 0;
}
