// Device trust: known devices, "always pair", the pairing lock and Forget. The
// short pause after a burst of wrong codes is the handshake's; this file adds the
// lock that a patient guesser runs into, and the rules a known device passes.
#include "controllers/trust.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "controllers/client.h"
#include "controllers/commands.h"
#include "server/server.h"
#include "util/strutil.h"

namespace {

// BYE in the client's protocol, then removal.
void dismiss(bm_client* client) {
    controller_bye(client, ClientState::Dismissed);
    client_remove(client);
}

}  // namespace

bool trust_always_pair(bm_controllers* controllers) {
    return controllers->trust.always_pair_run || db_always_pair(controllers->store);
}

bool trust_any_address(bm_controllers* controllers) {
    return controllers->trust.any_address_run || db_known_any_address(controllers->store);
}

DeviceTrust trust_device(bm_controllers* controllers, bm_client* client) {
    const std::optional<db_client_place> place =
        db_client_last_place(controllers->store, client->device_id);
    if (!place || trust_always_pair(controllers)) return DeviceTrust::New;
    if (trust_any_address(controllers)) return DeviceTrust::Known;
    if (place->location != client->ip_text) return DeviceTrust::KnownElsewhere;
    // A row from before link-layer addresses were kept, or a peer the neighbour
    // table does not hold (loopback, routed): the address alone decides.
    if (place->link.empty()) return DeviceTrust::Known;
    if (client->link_addr[0] == '\0') {
        copy_truncated(client->link_addr, net_link_address(client->ip_text));
    }
    if (client->link_addr[0] != '\0' && place->link != client->link_addr) {
        return DeviceTrust::KnownElsewhere;
    }
    return DeviceTrust::Known;
}

void trust_record_refusal(bm_controllers* controllers, double now) {
    bm_trust& trust = controllers->trust;
    const double window = controllers_period(controllers, BM_PAIRING_LOCK_WINDOW_S);
    while (!trust.lock_refusals.empty() && now - trust.lock_refusals.front() > window) {
        trust.lock_refusals.pop_front();
    }
    trust.lock_refusals.push_back(now);
    if (trust_pairing_locked(controllers, now) ||
        trust.lock_refusals.size() < static_cast<std::size_t>(BM_PAIRING_LOCK_REFUSALS)) {
        return;
    }
    trust.locked = true;
    trust.locked_at = now;
    std::fprintf(stderr,
                 "pairing locked for an hour after %zu wrong codes; restart to allow pairing "
                 "again sooner\n",
                 trust.lock_refusals.size());
    controllers->events.pairing_locked(trust.lock_refusals.size());
}

bool trust_pairing_locked(bm_controllers* controllers, double now) {
    bm_trust& trust = controllers->trust;
    if (!trust.locked) return false;
    if (now - trust.locked_at < controllers_period(controllers, BM_PAIRING_LOCK_HOLD_S))
        return true;
    // The refusals stay counted: the next wrong code within the window locks again.
    trust.locked = false;
    std::fprintf(stderr, "pairing allowed again\n");
    controllers->events.pairing_allowed();
    return false;
}

bool trust_allow_pairing(bm_controllers* controllers) {
    bm_trust& trust = controllers->trust;
    const bool was_locked = trust.locked;
    trust.locked = false;
    trust.lock_refusals.clear();
    controllers->pairing_refusals.clear();
    controllers->pairing_paused = false;
    if (was_locked) {
        std::fprintf(stderr, "pairing allowed again\n");
        controllers->events.pairing_allowed();
    }
    return was_locked;
}

db_forget_result trust_forget_device(bm_controllers* controllers, const char* device_id) {
    db_forget_result result = db_forget_client(controllers->store, device_id);
    // Sessions end whatever the row said: the user no longer trusts the device.
    for (bm_client* client : controllers->client_registry.snapshot()) {
        if (!client->removed && std::strcmp(client->device_id, device_id) == 0) dismiss(client);
    }
    return result;
}

bool trust_confirm_known(bm_client* client) {
    if (trust_device(client->owner, client) == DeviceTrust::Known) return true;
    // Forgotten, "always pair" turned on, or "any address" turned off since its
    // HELLO: it was told it would be admitted without a code, so it is sent away
    // and starts over.
    dismiss(client);
    return false;
}
