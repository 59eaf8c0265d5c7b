// The handshake of both protocol families: HELLO admits a controller to the
// registry and is answered with AUTH; a known device is connected by its connect
// timer, a new one by a CONNECT whose digest proves that its user read the
// pairing code; CONFIRM hands over the cookie.
//
// Guards bound what an unpaired stranger on the network can do: at most
// BM_MAX_DEVICES_PAIRING new devices wait for their code at once, at most
// BM_MAX_DEVICES_PAIRING_PER_ADDRESS of them from one address (so one host cannot
// keep the phones of others from pairing), each for at most BM_PAIRING_WAIT_S; and
// after more than BM_PAIRING_REFUSALS_LIMIT wrong digests within
// BM_PAIRING_WINDOW_S new devices are not admitted at all until the window has
// drained (a four-digit code is otherwise guessed in minutes); the lock of
// trust.h slows a patient guesser to a guess an hour. Pause and lock hold both at
// admission and when a code is checked; only codes that were shown count as
// guesses. Known devices pass every guard, unless "always pair" makes them pair
// like new ones, or they speak from a new place (trust.h).
//
// A HELLO costs its sender little and, over datagrams, names any source address,
// so what it can make the desktop do is bounded too: new pairing requests are
// limited in rate (per source, in all, per device: see handshake.h), which bounds
// the codes a person is shown; a request that finds the pairing slots full takes
// the place of the oldest one still waiting for its code, so that held slots keep
// no phone out; and a datagram source that has not completed a handshake is sent at
// most three times what it sent (sequencing.cpp). A HELLO with the id of a
// connected device never ends that session by itself: the newcomer takes over
// only once it is connected, by its code, or on its id after the connect delay
// when the session has fallen silent (handshake_known_takes_over).
#include "controllers/handshake.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "controllers/binding.h"
#include "controllers/client.h"
#include "controllers/commands.h"
#include "controllers/inbound.h"
#include "controllers/json_protocol.h"
#include "controllers/link.h"
#include "controllers/protocol.h"
#include "controllers/text_protocol.h"
#include "controllers/trust.h"
#include "input/held_keys.h"
#include "json/cson.h"
#include "server/server.h"
#include "store/store.h"
#include "util/strutil.h"

namespace {

constexpr int TEXT_HELLO_WORDS = 8;
constexpr int TEXT_CONNECT_WORDS = 5;
constexpr std::size_t PAIRING_CODE_DIGITS = 4;

// The window follows the test-only time scale like every other protocol period.
double guard_window(const bm_controllers* controllers) {
    return controllers_period(controllers, BM_PAIRING_WINDOW_S);
}

// Drops refusals older than the window and prints the resume line when the
// guard lets new devices in again.
void guard_prune(bm_controllers* controllers) {
    const double now = controllers_now();
    while (!controllers->pairing_refusals.empty() &&
           now - controllers->pairing_refusals.front() > guard_window(controllers)) {
        controllers->pairing_refusals.pop_front();
    }
    if (controllers->pairing_paused && controllers->pairing_refusals.size() <=
                                           static_cast<std::size_t>(BM_PAIRING_REFUSALS_LIMIT)) {
        controllers->pairing_paused = false;
        std::fprintf(stderr, "pairing resumed\n");
    }
}

void guard_record_refusal(bm_controllers* controllers) {
    guard_prune(controllers);
    controllers->pairing_refusals.push_back(controllers_now());
    if (!controllers->pairing_paused && controllers->pairing_refusals.size() >
                                            static_cast<std::size_t>(BM_PAIRING_REFUSALS_LIMIT)) {
        controllers->pairing_paused = true;
        std::fprintf(stderr, "pairing paused: too many wrong pairing codes\n");
        controllers->events.pairing_paused();
    }
    trust_record_refusal(controllers, controllers->pairing_refusals.back());
}

// Whether new devices are held back now: pairing locked, or paused.
bool guard_holds(bm_controllers* controllers) {
    const double now = controllers_now();
    if (trust_pairing_locked(controllers, now)) return true;
    guard_prune(controllers);
    return controllers->pairing_paused;
}

enum class Replace {
    PairingAttempts,  // records of the device still waiting for their code
    Sessions,         // every record of the device
};

// Removes the records of client's device held at other addresses.
void replace_other_records(bm_client* client, Replace which) {
    bm_controllers* controllers = client->owner;
    for (bm_client* other : controllers->client_registry.snapshot()) {
        if (other == client || other->removed ||
            std::strcmp(other->device_id, client->device_id) != 0 ||
            std::strcmp(other->addr_key, client->addr_key) == 0) {
            continue;
        }
        const bool pairing =
            other->conn_state == ClientState::Authenticating && !other->known_device;
        if (which == Replace::Sessions || pairing) client_remove(other);
    }
}

bool waits_for_code(const bm_client* client) {
    return !client->removed && client->pairing_shown &&
           client->conn_state == ClientState::Authenticating;
}

// A client that is about to be connected takes over its device's sessions at other
// addresses, which are removed, and with them the smallest free cid (the one of the
// session it replaces, usually): games hear of this client only once it is
// connected, so a phone that comes back stays the same controller to them. false
// when the client itself was removed meanwhile.
bool take_over_sessions(bm_client* client) {
    replace_other_records(client, Replace::Sessions);
    if (client->removed) return false;
    client->cid = std::min(client->cid, client_next_cid(client->owner));
    return true;
}

struct pairing_count {
    std::size_t total = 0;             // new devices waiting for their code
    std::size_t same_address = 0;      // of them, those at the newcomer's address
    bm_client* oldest = nullptr;       // the longest waiting of them
    bm_client* oldest_here = nullptr;  // the longest waiting at the newcomer's address
};

// Devices waiting for their code, besides the newcomer and any record of its own
// device, which its admission replaces. The registry keeps the order of admission.
pairing_count devices_pairing(const bm_controllers* controllers, const bm_client* newcomer) {
    pairing_count count;
    for (const auto& item : controllers->client_registry) {
        bm_client* other = item.second;
        if (other == newcomer || !waits_for_code(other) ||
            std::strcmp(other->device_id, newcomer->device_id) == 0) {
            continue;
        }
        ++count.total;
        if (count.oldest == nullptr) count.oldest = other;
        if (other->peer_addr.sin_addr.s_addr == newcomer->peer_addr.sin_addr.s_addr) {
            ++count.same_address;
            if (count.oldest_here == nullptr) count.oldest_here = other;
        }
    }
    return count;
}

// Whether a new pairing request of client may start now (see handshake.h); one that
// may is counted. Turned away: a device whose code is on show since less than the
// repeat period, an address over its share of the window, or none left in all.
bool pairing_request_allowed(bm_controllers* controllers, const bm_client* client, double now) {
    for (const auto& item : controllers->client_registry) {
        const bm_client* other = item.second;
        if (other != client && waits_for_code(other) &&
            std::strcmp(other->device_id, client->device_id) == 0 &&
            now - other->admitted_at < controllers_period(controllers, BM_PAIRING_CODE_REPEAT_S)) {
            return false;
        }
    }
    bm_pairing_requests& requests = controllers->pairing_requests;
    const double window = controllers_period(controllers, BM_PAIRING_SOURCE_WINDOW_S);
    const auto expire = [&](std::deque<double>& times) {
        while (!times.empty() && now - times.front() >= window) times.pop_front();
    };
    // A source gets an entry only once one of its requests is let in, so a flood of
    // turned-away requests from ever new addresses adds nothing.
    const std::uint32_t source = client->peer_addr.sin_addr.s_addr;
    if (auto mine = requests.by_source.find(source); mine != requests.by_source.end()) {
        expire(mine->second);
        if (mine->second.size() >= BM_PAIRING_REQUESTS_PER_SOURCE) return false;
    }

    const double burst = static_cast<double>(BM_PAIRING_REQUESTS_BURST);
    if (requests.tokens < 0.0) {
        requests.tokens = burst;
    } else {
        const double interval = controllers_period(controllers, BM_PAIRING_REQUEST_INTERVAL_S);
        requests.tokens =
            std::min(burst, requests.tokens + (now - requests.refilled_at) / interval);
    }
    requests.refilled_at = now;
    if (requests.tokens < 1.0) return false;
    requests.tokens -= 1.0;
    requests.by_source[source].push_back(now);
    // At most BURST requests plus one per interval are let in within a window, each
    // with its source's entry: sweeping the emptied entries keeps the table that
    // small, whatever source addresses a flood names.
    if (requests.by_source.size() > 2 * BM_PAIRING_REQUESTS_BURST) {
        for (auto it = requests.by_source.begin(); it != requests.by_source.end();) {
            expire(it->second);
            it = it->second.empty() ? requests.by_source.erase(it) : std::next(it);
        }
    }
    return true;
}

// A request whose code was typed was a person's, not a flood's: it is not counted
// against the rate any longer, so that a household pairing phone after phone (or a
// stream of them, as a soak has) is never turned away by its own successes.
void pairing_request_paired(bm_controllers* controllers, const bm_client* client) {
    bm_pairing_requests& requests = controllers->pairing_requests;
    if (requests.tokens >= 0.0) {
        requests.tokens =
            std::min(static_cast<double>(BM_PAIRING_REQUESTS_BURST), requests.tokens + 1.0);
    }
    if (auto mine = requests.by_source.find(client->peer_addr.sin_addr.s_addr);
        mine != requests.by_source.end() && !mine->second.empty()) {
        mine->second.pop_front();
    }
}

// A new request that finds the pairing slots full (its address's share, or all of
// them) takes the place of the oldest one still waiting, from its own address when
// that address has its share. The one replaced is sent BYE quietly: the newcomer's
// code goes on the screen at once.
void make_pairing_room(bm_controllers* controllers, const bm_client* newcomer) {
    const pairing_count pairing = devices_pairing(controllers, newcomer);
    bm_client* replaced = nullptr;
    if (pairing.same_address >= static_cast<std::size_t>(BM_MAX_DEVICES_PAIRING_PER_ADDRESS)) {
        replaced = pairing.oldest_here;
    } else if (pairing.total >= static_cast<std::size_t>(BM_MAX_DEVICES_PAIRING)) {
        replaced = pairing.oldest;
    }
    if (replaced == nullptr) return;
    replaced->pairing_shown = false;
    if (controllers->pairing_on_screen == replaced) controllers->pairing_on_screen = nullptr;
    controller_bye(replaced, ClientState::Dismissed);
    client_remove(replaced);
}

void show_code(bm_controllers* controllers, bm_client* client) {
    client->pairing_shown = true;
    controllers->pairing_on_screen = client;
    controllers->events.show_pairing_code(client->pairing_code);
}

// A queued AUTH or CONFIRM (plain lines begin with their message word) that the
// phone has not acknowledged yet.
bool handshake_line_pending(const bm_client* client) {
    for (const pending_line& entry : client->pending) {
        const std::string_view line = entry.line;
        if (line.starts_with("AUTH ") || line.starts_with("CONFIRM ")) return true;
    }
    return false;
}

// "%Y%m%d'T'%H%M%S": the apostrophes are part of the text (17 characters).
void format_auth_timestamp(char (&out)[33]) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    if (std::strftime(out, sizeof out, "%Y%m%d'T'%H%M%S", &local) == 0) out[0] = '\0';
}

std::string auth_digest(const bm_client* client) {
    std::string joined = std::string(client->nonce) + client->pairing_code + client->auth_timestamp;
    joined.resize(std::strlen(str_trim(joined.data())));
    char hex[41];
    sha1_hex(joined, "", hex);
    return hex;
}

const char* member_cstr(const cson_object* obj, const char* key) {
    const char* text = cson_value_get_cstr(cson_object_get(obj, key));
    return text != nullptr ? text : "";
}

// The admission core for a client in state 0 whose identity fields are set.
// false: the HELLO is ignored (a guard holds a new device back); the client then
// stays in state 0 and its transport removes it.
bool admit(bm_client* client, bm_controllers* controllers) {
    const double now = controllers_now();
    const DeviceTrust trust = trust_device(controllers, client);
    const bool known = trust == DeviceTrust::Known;
    if (!known) {
        if (guard_holds(controllers)) return false;
        if (!pairing_request_allowed(controllers, client, now)) return false;
        make_pairing_room(controllers, client);
    }
    client->in_seq = 0;
    random_alnum(client->nonce);
    random_digits(
        std::span<char>(client->pairing_code, PAIRING_CODE_DIGITS + 1));  // and the terminator
    format_auth_timestamp(client->auth_timestamp);

    // A device that reconnects from a new address replaces its old records only
    // once it is connected (accept_digest, handshake_known_takes_over), so that a
    // HELLO with a connected phone's id does not end its session; an attempt of
    // the same device still waiting for its code is replaced now, so that one code
    // of a device is on the screen.
    replace_other_records(client, Replace::PairingAttempts);

    // The same address key on the other transport (a datagram client and a TCP peer
    // on one ip:port) must not leave a record behind that the registry forgot.
    if (bm_client* holder = controllers->client_registry.find(client->addr_key);
        holder != nullptr && holder != client) {
        client_remove(holder);
    }
    if (client->in_registry) controllers->client_registry.erase(client->addr_key);
    client->cid = client_next_cid(controllers);
    controllers->client_registry.insert(client->addr_key, client);
    client->in_registry = true;
    if (controllers->client_registry.size() == 1) {
        held_keys_restart_timer(controllers->input);
        binding_results_wake(controllers);  // documents that waited for a controller
    }
    client->conn_state = ClientState::Authenticating;
    client->missed_pings = 0;
    client->known_device = known;
    client->known_elsewhere = trust == DeviceTrust::KnownElsewhere;
    client->admitted_at = now;

    send_auth(client);
    if (client->removed) return true;
    if (known) {
        client_start_connect_timer(client);
    } else {
        client_start_pairing_timer(client);
        show_code(controllers, client);
    }
    return true;
}

// BYE, refused (the transport removes the client), without looking at its code.
void turn_away(bm_client* client, bm_controllers*) {
    controller_bye(client, ClientState::Refused);
    client->conn_state = ClientState::Refused;
    if (client->pairing_shown) handshake_pairing_ended(client);
}

// A wrong or missing digest: turned away, and counted by the guards when the code
// was one to guess. A device admitted as known never had its code shown, and
// connects without one: its wrong digest guesses at nothing, and counting it would
// let anyone who knows a device id pause and lock pairing for everyone at will.
void refuse(bm_client* client, bm_controllers* controllers) {
    const bool guess = !client->known_device;
    turn_away(client, controllers);
    if (guess) guard_record_refusal(controllers);
}

// The digest is compared in constant time, like the packet signatures.
bool digest_matches(const bm_client* client, const char* received) {
    return received != nullptr && digest_equal(auth_digest(client), received);
}

// A CONNECT's digest: true when it is accepted, and the client may be connected.
// The guards hold when the code is checked, not only at admission: a device
// admitted before a pause or lock is turned away unchecked (and uncounted) while
// it lasts, so admitting many devices first gains no guesses.
bool accept_digest(bm_client* client, bm_controllers* controllers, const char* received) {
    if (!client->known_device && guard_holds(controllers)) {
        turn_away(client, controllers);
        return false;
    }
    if (!digest_matches(client, received)) {
        refuse(client, controllers);
        return false;
    }
    if (!client->known_device) pairing_request_paired(controllers, client);
    return take_over_sessions(client);
}

// A HELLO from a client that is past admission: AUTH again (same nonce, timestamp and
// code) while it pairs, CONFIRM again once it is connected; nothing when refused or
// dismissed, or while the answer sent before still waits for its OK (the resend
// timer repeats it). true when the HELLO was answered.
bool answer_repeated_hello(bm_client* client) {
    if (handshake_line_pending(client)) return false;
    switch (client->conn_state) {
        case ClientState::Authenticating:
            send_auth(client);
            return true;
        case ClientState::Connected:
            send_confirm(client);
            return true;
        default:
            return false;
    }
}

std::uint32_t word_seq(const char* word) {
    return static_cast<std::uint32_t>(std::strtoul(word, nullptr, 10));
}

}  // namespace

void handshake_guard_tick(bm_controllers* controllers) {
    if (controllers->pairing_paused) guard_prune(controllers);
    trust_pairing_locked(controllers, controllers_now());
}

void text_hello(bm_client* client, bm_controllers* controllers, char** words, int n) {
    if (n != TEXT_HELLO_WORDS || std::strcmp(words[0], "HELLO") != 0) return;
    const bool v3 = std::strcmp(words[4], "V3") == 0;
    const bool v4 = std::strcmp(words[4], "V4") == 0;
    if ((!v3 && !v4) || client->link->kind() != LinkKind::Datagram) return;

    switch (client->conn_state) {
        case ClientState::New: {
            // A "V4" phone that speaks over datagrams has no stream to carry JSON:
            // it is served in the text protocol like a "V3" one.
            client->proto_version = 3;
            client->protocol = text_protocol();
            client->out_seq = 0;
            const auto name = url_unescape(words[7]);
            copy_truncated(client->device_name, name.value_or(""));
            copy_truncated(client->device_id, words[3]);
            copy_truncated(client->server_url, words[6]);
            copy_truncated(client->app_name, BM_DEFAULT_APP_NAME);
            if (admit(client, controllers) && !client->removed) client_restart_ping_timer(client);
            break;
        }
        default:
            // Unsigned, so anyone may send it with the phone's address as source:
            // it never lowers in_seq, or signed lines seen before could be replayed.
            // A session's numbering starts again only when a new session's CONNECT
            // is accepted (text_connect).
            answer_repeated_hello(client);
            break;
    }
}

void text_connect(bm_client* client, bm_controllers* controllers, char** words, int n) {
    if (client->conn_state != ClientState::Authenticating) return;
    const bool well_formed = n == TEXT_CONNECT_WORDS && std::strcmp(words[0], "CONNECT") == 0;
    if (!accept_digest(client, controllers, well_formed ? words[3] : nullptr)) return;
    if (const std::uint32_t seq = word_seq(words[2]); seq > 0) client->in_seq = seq;
    client_on_connected(client);
}

void json_hello(bm_client* client, bm_controllers* controllers, const cson_value* msg,
                std::int32_t seq) {
    const cson_object* obj = cson_value_get_object(msg);
    if (obj == nullptr) return;
    for (const char* required : {"platform", "did", "sw", "srv"}) {
        if (cson_object_get(obj, required) == nullptr) return;
    }
    if (const cson_value* name = cson_object_get(obj, "name")) {
        char buf[65];
        const char* text = cson_value_get_cstr(name);
        copy_truncated(buf, text != nullptr ? text : "");
        client->display_name = buf;
    }

    switch (client->conn_state) {
        case ClientState::New: {
            // proto_version was fixed by the first frame (4 or 5).
            client->out_seq = seq;
            const cson_value* app = cson_object_get(obj, "appname");
            const char* app_text = cson_value_get_cstr(app);
            copy_truncated(client->app_name,
                           app != nullptr && app_text != nullptr ? app_text : BM_DEFAULT_APP_NAME);
            copy_truncated(client->device_name, member_cstr(obj, "device"));
            copy_truncated(client->device_id, member_cstr(obj, "did"));
            copy_truncated(client->server_url, member_cstr(obj, "srv"));
            admit(client, controllers);
            break;
        }
        default:
            answer_repeated_hello(client);
            break;
    }
}

void json_connect(bm_client* client, bm_controllers* controllers, const cson_value* msg,
                  std::int32_t seq) {
    if (client->conn_state != ClientState::Authenticating) return;
    const cson_value* auth = cson_object_get(cson_value_get_object(msg), "auth");
    if (!accept_digest(client, controllers,
                       cson_value_is_string(auth) ? cson_value_get_cstr(auth) : nullptr)) {
        return;
    }
    client->in_seq = static_cast<std::uint32_t>(seq);
    client_on_connected(client);
}

void send_auth(bm_client* client) {
    if (client->protocol) client->protocol->auth(client);
}

void send_confirm(bm_client* client) {
    if (client->protocol) client->protocol->confirm(client);
}

void handshake_pairing_ended(bm_client* client) {
    bm_controllers* controllers = client->owner;
    client->pairing_shown = false;
    // Another device's code on the screen stays; only the code that goes away is
    // replaced, by the newest device still waiting for its code, if any.
    if (controllers->pairing_on_screen != client) return;
    controllers->pairing_on_screen = nullptr;
    bm_client* still_pairing = nullptr;
    for (const auto& item : controllers->client_registry) {
        if (item.second != client && waits_for_code(item.second)) still_pairing = item.second;
    }
    if (still_pairing != nullptr) {
        show_code(controllers, still_pairing);
    } else {
        controllers->events.remove_pairing_screen();
    }
}

bool handshake_known_takes_over(bm_client* client) {
    for (const auto& item : client->owner->client_registry) {
        const bm_client* other = item.second;
        if (other != client && !other->removed && other->conn_state == ClientState::Connected &&
            std::strcmp(other->device_id, client->device_id) == 0 &&
            other->heard_at > client->admitted_at) {
            controller_bye(client, ClientState::Dismissed);
            client_remove(client);
            return false;
        }
    }
    return take_over_sessions(client);
}
