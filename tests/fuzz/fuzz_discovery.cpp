// Fuzz target: the discovery request parser (discovery_reply), once for a desktop
// without controllers and once for one whose only controller is device "dev1".
// No sockets and no database: the known-device lookup answers 0 without one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "controllers/client.h"
#include "server/discovery.h"
#include "server/server.h"

namespace {

bm_server* make_server(bool with_controller) {
    auto* server = new bm_server;
    std::strcpy(server->server_uid, "6f1c0e2a-1111-4222-8333-444455556666");
    server->escaped_name = "Fuzz%20Desktop";
    if (with_controller) {
        auto* client = new bm_client;
        std::strcpy(client->device_id, "dev1");
        std::strcpy(client->addr_key, "127.0.0.1:40000");
        server->client_registry.insert(client->addr_key, client);
    }
    return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bm_server* empty = make_server(false);
    static bm_server* busy = make_server(true);
    const char* bytes = reinterpret_cast<const char*>(data);
    for (bm_server* server : {empty, busy}) {
        std::string reply = discovery_reply(server, bytes, size);
        if (!reply.empty()) {
            // Every reply is one line naming this desktop.
            if (reply.rfind("CLIENT 6f1c0e2a-1111-4222-8333-444455556666 Fuzz%20Desktop ", 0) != 0 ||
                reply.back() != '\n') {
                __builtin_trap();
            }
        }
    }
    return 0;
}
