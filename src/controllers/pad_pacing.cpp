// The pace of a game's pad changes and the room for its other commands, per
// controller; the rules are pad_pacing.h's.
#include "controllers/pad_pacing.h"

#include <ev.h>

#include <string>
#include <string_view>

#include "consumers/layout.h"
#include "controllers/commands.h"
#include "controllers/page_layout.h"
#include "controllers/record.h"

namespace {

constexpr std::string_view CUSTOM_PREFIX = "custom:";
// What a pad change costs besides its layout: the SPD's members, the envelope.
constexpr std::size_t PAD_MESSAGE_BYTES = 256;
// How soon a change that waits for room or for the next loop pass looks again:
// at once for the next pass (the loop reads its sockets first), a little later
// for a phone's queue to drain.
constexpr double NEXT_PASS_S = 0.0;
constexpr double ROOM_RETRY_S = 0.02;

struct ev_loop* loop_of(const bm_client* client) {
    return client->owner->loop->event_loop;
}

// The game layout text of kind, nullptr when kind names none.
const std::string* layout_of(const bm_client* client, std::string_view kind) {
    if (!kind.starts_with(CUSTOM_PREFIX)) return nullptr;
    return layout_find(client->owner->games, kind.substr(CUSTOM_PREFIX.size()));
}

// What a page shows of a game layout: its kind (the page names it) and its text.
std::string shown_key(std::string_view kind, const std::string& layout) {
    std::string key(kind);
    key += '\0';
    return key + layout;
}

void arm(bm_client* client, double after_s);

// Sends the pending change when its time has come, else arms the timer for when
// it will have.
void try_send(bm_client* client) {
    bm_pad_pacing& pacing = client->pad_pacing;
    if (!pacing.has_pending) return;
    const std::string* layout = layout_of(client, pacing.pending);
    if (layout != nullptr && !pacing.shown_layout.empty() &&
        pacing.shown_layout == shown_key(pacing.pending, *layout)) {
        pacing.has_pending = false;  // shown already
        return;
    }
    const double now = ev_now(loop_of(client));
    if (pacing.sent_at >= 0 && now < pacing.sent_at + BM_PAD_CHANGE_WINDOW_S)
        return arm(client, pacing.sent_at + BM_PAD_CHANGE_WINDOW_S - now);
    if (!controller_has_room(client)) return arm(client, ROOM_RETRY_S);
    bm_controllers* controllers = client->owner;
    const unsigned pass = ev_iteration(loop_of(client));
    if (controllers->pad_pass != pass) {
        controllers->pad_pass = pass;
        controllers->pad_pass_bytes = 0;
    }
    const std::size_t cost = PAD_MESSAGE_BYTES + (layout != nullptr ? layout->size() : 0);
    // The first change of a pass always goes, however large.
    if (controllers->pad_pass_bytes > 0 && controllers->pad_pass_bytes + cost > BM_PAD_PASS_BYTES)
        return arm(client, NEXT_PASS_S);
    controllers->pad_pass_bytes += cost;

    const std::string kind = std::move(pacing.pending);
    pacing.pending.clear();
    pacing.has_pending = false;
    pacing.sent_at = now;
    if (controller_show_layout(client, kind.c_str(), "stateevents")) {
        pacing.shown_layout = shown_key(kind, *layout);
    } else {
        controller_set_pad_type(client, kind.c_str(), "stateevents");
    }
}

void on_timer(struct ev_loop* /*loop*/, ev_timer* timer, int /*revents*/) {
    auto* client = static_cast<bm_client*>(timer->data);
    client->pad_pacing.timer_running = false;
    try_send(client);
}

void arm(bm_client* client, double after_s) {
    bm_pad_pacing& pacing = client->pad_pacing;
    if (pacing.timer_running) ev_timer_stop(loop_of(client), &pacing.timer);
    ev_timer_init(&pacing.timer, on_timer, after_s, 0.0);
    pacing.timer.data = client;
    ev_timer_start(loop_of(client), &pacing.timer);
    pacing.timer_running = true;
}

}  // namespace

void pad_change_request(bm_client* client, const char* kind) {
    bm_pad_pacing& pacing = client->pad_pacing;
    pacing.pending = kind;
    pacing.has_pending = true;
    // A change waiting for its time keeps its timer; only the kind is replaced.
    if (!pacing.timer_running) try_send(client);
}

bool controller_has_room(const bm_client* client) {
    // Protocol 3 lines wait for their OK in the client's own queue, which drops the
    // phone when it passes BM_MAX_PENDING_LINES.
    if (client->pending.size() >= BM_MAX_PENDING_LINES / 2) return false;
    return client->link == nullptr || client->link->unsent_bytes() <= BM_CONTROLLER_HELD_BYTES;
}

void pad_shown_forget(bm_client* client) {
    client->pad_pacing.shown_layout.clear();
}

void pad_pacing_reset(bm_client* client) {
    bm_pad_pacing& pacing = client->pad_pacing;
    if (pacing.timer_running) ev_timer_stop(loop_of(client), &pacing.timer);
    pacing = bm_pad_pacing{};
}
