// The controller record and its lifecycle: provisional records, the per-client
// timers, the connected actions, the one removal procedure, the requested-
// disconnect poll.
//
// Admission (HELLO, AUTH, pairing) is handshake.cpp's; the bytes on the wire are
// the protocols' (protocol.h) and the links' (link.h).
#include "controllers/client.h"

#include <arpa/inet.h>

#include <set>

#include "consumers/consumers.h"
#include "controllers/commands.h"
#include "controllers/handshake.h"
#include "controllers/link.h"
#include "controllers/pad_pacing.h"
#include "controllers/protocol.h"
#include "controllers/sequencing.h"
#include "controllers/trust.h"
#include "input/gamepad.h"
#include "input/held_keys.h"
#include "input/injector.h"
#include "json/cson.h"
#include "server/server.h"
#include "store/store.h"
#include "store/usage.h"
#include "util/strutil.h"

namespace {

// Fires once, BM_CONNECT_DELAY_S after client_start_connect_timer armed it. The client is marked
// connected only when both trust_confirm_known and handshake_known_takes_over return true;
// otherwise the record is left as it is.
void on_connect_timer(struct ev_loop*, ev_timer* timer, int) {
    auto* client = static_cast<bm_client*>(timer->data);
    if (trust_confirm_known(client) && handshake_known_takes_over(client)) {
        client_on_connected(client);
    }
}

void on_ping_timer(struct ev_loop*, ev_timer* timer, int) {
    auto* client = static_cast<bm_client*>(timer->data);
    // The post-increment compares the count from before this tick. With a limit of 2, for example,
    // the first two ticks ping and the third removes the client.
    const unsigned missed = client->missed_pings++;
    if (missed >= BM_MAX_MISSED_PINGS) {
        client_remove(client);
        return;
    }
    // A record with no protocol yet sends no ping, but its missed count still rises.
    if (client->protocol) client->protocol->ping(client);
}

// The code was not typed in time: BYE, and the slot is free for the next device.
void on_pairing_timer(struct ev_loop*, ev_timer* timer, int) {
    auto* client = static_cast<bm_client*>(timer->data);
    // The one-shot timer has already stopped, so the flag is cleared first; a later
    // client_stop_pairing_timer, such as the one in client_remove, then does not stop it again.
    client->pairing_timer_prepared = false;
    // A client that has left Authenticating since the timer was armed is left alone.
    if (client->conn_state != ClientState::Authenticating) return;
    controller_bye(client, ClientState::Dismissed);
    client_remove(client);
}

void on_resend_timer(struct ev_loop* loop, ev_timer* timer, int) {
    auto* client = static_cast<bm_client*>(timer->data);
    // The repeating timer stops itself once nothing is pending, instead of firing empty.
    if (client->pending.empty()) {
        ev_timer_stop(loop, timer);
        return;
    }
    if (client->protocol) client->protocol->resend(client);
}

// A game's rumble on the controller's gamepad: the same command as the game link's "vib".
void on_gamepad_rumble(void* context, std::int32_t duration_ms) {
    // The context is the bm_client that client_on_connected passed to gamepad_connect.
    controller_vibrate(static_cast<bm_client*>(context), duration_ms);
}

// Only a watcher that was ev_timer_init'd may be stopped, and the prepared flags record that.
// Callers clear the flag themselves where they need to.
void stop_timer(bm_controllers* controllers, ev_timer* timer, bool prepared) {
    if (prepared) ev_timer_stop(controllers->loop->event_loop, timer);
}

}  // namespace

// Creates a record in state New with proto_version -1; nothing here puts it into client_registry.
// A given link is used but not owned. With a null link the record owns a DatagramLink on the UDP
// socket and gets resend and ping timers, which are prepared but not started.
bm_client* client_create_provisional(bm_controllers* controllers, const char* key,
                                     const sockaddr_in& peer, int peer_len, ConnectionLink* link) {
    auto* client = new bm_client;
    copy_truncated(client->addr_key, key);
    client->line_len = 0;
    client->peer_addr = peer;
    client->peer_addr_len = peer_len;
    client->proto_version = -1;
    char ip[INET_ADDRSTRLEN] = {};
    // ip starts zeroed, so if inet_ntop fails, ip_text ends up empty.
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    copy_truncated(client->ip_text, ip);
    client->conn_state = ClientState::New;
    client->owner = controllers;
    client->remove_soon = client_remove_soon;
    client->link = link;
    if (link == nullptr) {
        client->own_link = std::make_unique<DatagramLink>(controllers->udp_fd, peer, peer_len);
        client->link = client->own_link.get();
        // An after of 0.0 with a repeat period means ev_timer_again (client_restart_ping_timer)
        // starts each timer with a full period.
        ev_timer_init(&client->resend_timer, on_resend_timer, 0.0,
                      controllers_period(controllers, BM_RESEND_PERIOD_S));
        client->resend_timer.data = client;
        client->resend_timer_prepared = true;
        ev_timer_init(&client->ping_timer, on_ping_timer, 0.0,
                      controllers_period(controllers, BM_PING_PERIOD_S));
        client->ping_timer.data = client;
        client->ping_timer_prepared = true;
        client->missed_pings = 0;
    }
    return client;
}

void client_start_connect_timer(bm_client* client) {
    bm_controllers* controllers = client->owner;
    ev_timer_init(&client->connect_timer, on_connect_timer,
                  controllers_period(controllers, BM_CONNECT_DELAY_S), 0.0);
    client->connect_timer.data = client;
    client->connect_timer_prepared = true;
    ev_timer_start(controllers->loop->event_loop, &client->connect_timer);
}

void client_restart_ping_timer(bm_client* client) {
    // Only datagram records have a ping timer. ev_timer_again restarts the countdown from now, so
    // each call pushes the next ping a whole period away.
    if (client->ping_timer_prepared)
        ev_timer_again(client->owner->loop->event_loop, &client->ping_timer);
}

void client_start_pairing_timer(bm_client* client) {
    bm_controllers* controllers = client->owner;
    // Stopping first keeps ev_timer_init off a watcher that may still be running, and a restart
    // gets the full BM_PAIRING_WAIT_S again.
    client_stop_pairing_timer(client);
    ev_timer_init(&client->pairing_timer, on_pairing_timer,
                  controllers_period(controllers, BM_PAIRING_WAIT_S), 0.0);
    client->pairing_timer.data = client;
    client->pairing_timer_prepared = true;
    ev_timer_start(controllers->loop->event_loop, &client->pairing_timer);
}

void client_stop_pairing_timer(bm_client* client) {
    stop_timer(client->owner, &client->pairing_timer, client->pairing_timer_prepared);
    client->pairing_timer_prepared = false;
}

void client_on_connected(bm_client* client) {
    if (client->removed) return;
    bm_controllers* controllers = client->owner;
    client->address_proven = true;
    if (client->link_addr[0] == '\0')
        copy_truncated(client->link_addr, net_link_address(client->ip_text));
    // Each connection gets a fresh cookie and drops the previous session's binding document.
    random_alnum(client->cookie);
    cson_value_free(client->pad.config_doc);
    client->pad.config_doc = nullptr;
    controllers->events.client_connected(client->device_name, client->ip_text, client->cid);
    db_record_client_login(controllers->store, client_device(client));
    // This can be reached from the connect timer itself or from elsewhere, so the timer is stopped
    // only when it is armed.
    if (client->connect_timer_prepared) {
        ev_timer_stop(controllers->loop->event_loop, &client->connect_timer);
        client->connect_timer_prepared = false;
    }
    client_stop_pairing_timer(client);
    client->conn_state = ClientState::Connected;
    if (client->pairing_shown) handshake_pairing_ended(client);
    report_device_connect(controllers->store, client->device_id);
    send_confirm(client);
    // send_confirm can lead to removal or a change of state. Games are told, and a gamepad is
    // made, only if the client is still connected afterwards.
    if (!client->removed && client->conn_state == ClientState::Connected) {
        notify_controller_connect(controllers->games, client->cid);
        // A record gets at most one gamepad; connecting again keeps the one it has.
        if (client->pad.gamepad == nullptr) {
            client->pad.gamepad =
                gamepad_connect(controllers->input, client->cid, client_player_name(client),
                                on_gamepad_rumble, client);
        }
    }
}

void client_remove(bm_client* client) {
    // The removed flag makes repeated calls harmless; the record itself is freed only through the
    // deferred delete below.
    if (client == nullptr || client->removed) return;
    client->removed = true;
    bm_controllers* controllers = client->owner;

    // A device leaving while its code is shown takes the panel (or its code) away.
    if (client->pairing_shown) handshake_pairing_ended(client);

    // Games only ever heard of admitted controllers.
    if (client->cid != 0) notify_controller_disconnect(controllers->games, client->cid);

    client->display_name.reset();

    // The key is erased only when it maps to this very record, so a newer record registered under
    // the same key stays.
    if (controllers->client_registry.find(client->addr_key) == client) {
        controllers->client_registry.erase(client->addr_key);
        client->in_registry = false;
        // last_client_disconnected fires only on the removal that empties the registry.
        if (controllers->client_registry.empty()) {
            controllers->events.last_client_disconnected();
        }
    }

    client->pending.clear();

    stop_timer(controllers, &client->resend_timer, client->resend_timer_prepared);
    stop_timer(controllers, &client->ping_timer, client->ping_timer_prepared);
    stop_timer(controllers, &client->connect_timer, client->connect_timer_prepared);
    client->connect_timer_prepared = false;
    client_stop_pairing_timer(client);
    client->page_axes.reset();
    pad_pacing_reset(client);

    // held_keys_clear acts on the whole injector, not only on this controller's keys.
    held_keys_clear(controllers->input);
    // Keys and buttons this controller's pad left down go up before their records go.
    pad_release_all(&client->pad, controllers->input);
    gamepad_disconnect(controllers->input, client->pad.gamepad);
    client->pad.gamepad = nullptr;
    pad_state_clear(&client->pad);

    // Closing the link leaves an owned DatagramLink object alive until the record is deleted.
    if (client->link != nullptr) {
        client->link->close();
        client->link = nullptr;
    }
    // Deleting later keeps the pointer valid for callers further up the stack, which see removed
    // set.
    server_defer_release(controllers->loop, [client] { delete client; });
}

void client_remove_soon(bm_client* client) {
    // removal_due lets only the first call queue a removal; e.g. two calls in one loop pass queue
    // one.
    if (client == nullptr || client->removed || client->removal_due) return;
    client->removal_due = true;
    // The record is freed through the same queue only after client_remove, which
    // cannot have run yet (removed was false), so it is still there when this runs.
    server_defer_release(client->owner->loop, [client] { client_remove(client); });
}

// Returns 1 only when the pad injected input. Without a document, a non-null state goes to games
// as pad status instead.
int client_pad_event(bm_client* client, std::int32_t seq, char* buttons, const char* state) {
    bm_controllers* controllers = client->owner;
    switch (pad_event(&client->pad, controllers->input, seq, buttons, state)) {
        case pad_route::no_document:
            if (state) notify_pad_status(controllers->games, client->cid, buttons, state);
            return 0;
        case pad_route::ignored:
            return 0;
        case pad_route::injected:
            return 1;
    }
    // Reached only if pad_event returns a value outside the three routes.
    return 0;
}

void on_disconnect_poll(bm_controllers* controllers) {
    handshake_guard_tick(controllers);
}

// Returns the smallest positive cid not held by a registered record; e.g. taken {1,2,4} gives 3.
// Records not in client_registry are not counted.
int client_next_cid(const bm_controllers* controllers) {
    std::set<int> taken;
    for (const auto& item : controllers->client_registry) taken.insert(item.second->cid);
    int cid = 1;
    while (taken.count(cid) != 0) ++cid;
    return cid;
}
