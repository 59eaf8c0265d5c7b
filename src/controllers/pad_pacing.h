// The pace of a game's commands to one controller. A game's command is 40 bytes,
// but a pad change may carry a 16 KB layout to a page, parsed, written and signed
// anew for each controller: a game in a loop would hold the loop (and every other
// phone's keys) and overflow the phones' queues. So, per controller:
//   - a game layout the page already shows is not sent again;
//   - pad changes go out at most once per BM_PAD_CHANGE_WINDOW_S; those asked for
//     meanwhile are coalesced into the latest, sent when the window ends (so the
//     last one asked for always arrives);
//   - while more than BM_CONTROLLER_HELD_BYTES of its output wait unsent (for
//     protocol 3: half its queue of lines waits for their OK), a pad change
//     waits and the game's other commands to it are dropped, so a game never
//     makes a slow phone's queue overflow (which disconnects the phone);
// and over all controllers, the pad changes of one loop pass carry at most
// BM_PAD_PASS_BYTES; the rest wait for the next pass, after the loop has read
// its sockets again.
#pragma once

#include <cstddef>

struct bm_client;

constexpr double BM_PAD_CHANGE_WINDOW_S = 0.1;
constexpr std::size_t BM_CONTROLLER_HELD_BYTES = 64 * 1024;
constexpr std::size_t BM_PAD_PASS_BYTES = 32 * 1024;

// A game's pad change (kind as the "pad" command gives it, with "stateevents"):
// sent now, or kept as the controller's pending change and sent when its time
// comes.
void pad_change_request(bm_client* client, const char* kind);

// Whether the controller may be sent a game's command now: false while more than
// BM_CONTROLLER_HELD_BYTES of its output wait unsent, or half its protocol 3
// lines wait for their OK.
bool controller_has_room(const bm_client* client);

// What the page shows changed by other means (another pad type, a label update,
// the phone's own NOTIFY): the next layout is sent even when it is the same.
void pad_shown_forget(bm_client* client);

// Drops the pending change and stops its timer (client removal; tests that reuse
// a record).
void pad_pacing_reset(bm_client* client);
