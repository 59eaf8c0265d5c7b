// The commands games send to one controller, as one table: each row is the op
// (the game's "op", matched exactly), the check of its arguments and the one
// version-neutral call that carries it out. The game link hands over every op it
// does not answer itself, with an integer "cid" (consumers.h); an op that no row
// names, a cid that names no controller and arguments that fail the check do
// nothing, without a word.
//
//   "op"          members besides "cid"            sent (commands.h, page_layout.h)
//   "pad"         "pad" string                     the pad type with "stateevents",
//                                                  or a game's layout on the page,
//                                                  at the pace of pad_pacing.h
//   "enabletilt"  "value" boolean                  TILT (not on protocol 3)
//   "enableaccel" "value" boolean                  SEN ACC (not on protocol 3)
//   "enablegyro"  "value" boolean                  SEN ORI (not on protocol 3)
//   "beep"        "duration" integer, milliseconds     BEEP, held to 0..10000
//   "vib"         "duration" integer, milliseconds     VIB, held to 0..10000
//   "label"       "control", "text" (layout.h)     LABEL, to the page only
//
// A member of another type than listed counts as missing. While a controller's
// output piles up unsent (pad_pacing.h), commands other than "pad" to it are
// dropped.
#include "controllers/game_commands.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consumers/consumers.h"
#include "consumers/layout.h"
#include "controllers/commands.h"
#include "controllers/pad_pacing.h"
#include "controllers/page_layout.h"
#include "json/cson.h"

namespace {

// The argument checks: a member of the type asked for, else nullopt (nullptr).
std::optional<bool> boolean_argument(const cson_object* args, const char* name) {
    const cson_value* value = cson_object_get(args, name);
    if (!cson_value_is_bool(value)) return std::nullopt;
    return cson_value_get_bool(value);
}

const char* string_argument(const cson_object* args, const char* name) {
    const cson_value* value = cson_object_get(args, name);
    return cson_value_is_string(value) ? cson_value_get_cstr(value) : nullptr;
}

// Rows whose one argument is a boolean "value" or an integer "duration".
template <void (*call)(bm_client*, bool)>
void with_value(bm_client* client, const cson_object* args) {
    if (std::optional<bool> on = boolean_argument(args, "value")) call(client, *on);
}

// The longest beep or vibration a game may ask for. A phone carries out what it is
// sent, so without a bound any local game could keep it buzzing for weeks; a game
// that wants more asks again. (The virtual gamepad's rumble goes to the phone in
// pieces of its own, not through here.)
constexpr std::int64_t DURATION_MAX_MS = 10000;

template <void (*call)(bm_client*, std::int32_t)>
void with_duration(bm_client* client, const cson_object* args) {
    const cson_value* value = cson_object_get(args, "duration");
    if (!cson_value_is_integer(value)) return;
    // Held before any narrowing, so that no value wraps into range; a negative one,
    // which an app may read as unsigned, is no sound at all.
    call(client, static_cast<std::int32_t>(
                     std::clamp<std::int64_t>(cson_value_get_integer(value), 0, DURATION_MAX_MS)));
}

void pad(bm_client* client, const cson_object* args) {
    if (const char* kind = string_argument(args, "pad")) pad_change_request(client, kind);
}

void label(bm_client* client, const cson_object* args) {
    bm_label_update update;
    if (label_update_parse(args, &update))
        controller_set_label(client, update.control, update.text);
}

struct game_command {
    std::string_view op;
    // Checks the arguments and, when they hold, makes the one version-neutral call.
    void (*run)(bm_client* client, const cson_object* args);
};

constexpr game_command GAME_COMMANDS[] = {
    {"pad", pad},
    {"enabletilt", with_value<controller_enable_tilt>},
    {"enableaccel", with_value<controller_enable_accel>},
    {"enablegyro", with_value<controller_enable_gyro>},
    {"beep", with_duration<controller_beep>},
    {"vib", with_duration<controller_vibrate>},
    {"label", label},
};

// The game link hands back the controllers record it was opened with as context.

// The first registered controller whose index is cid (indexes are not unique after
// a departure), or nullptr.
bm_client* registered_with_cid(void* context, int cid) {
    auto* controllers = static_cast<bm_controllers*>(context);
    for (const auto& [key, client] : controllers->client_registry)
        if (client->cid == cid) return client;
    return nullptr;
}

std::vector<bm_controller_summary> game_list(void* context) {
    auto* controllers = static_cast<bm_controllers*>(context);
    std::vector<bm_controller_summary> out;
    out.reserve(controllers->client_registry.size());
    for (const auto& [key, client] : controllers->client_registry) {
        bm_controller_summary summary;
        summary.cid = client->cid;
        summary.player_name = client_player_name(client);
        for (const auto& [name, state] : client->pad.key_states)
            summary.keys_down.emplace_back(state->key_name);
        out.push_back(std::move(summary));
    }
    return out;
}

void game_command_run(void* context, int cid, std::string_view op, const cson_object* args) {
    for (const game_command& command : GAME_COMMANDS) {
        if (command.op != op) continue;
        bm_client* client = registered_with_cid(context, cid);
        // A pad change waits for room; any other command to a phone whose output
        // piles up is dropped, so that no game can make its queue overflow.
        if (client != nullptr && (command.run == pad || controller_has_room(client)))
            command.run(client, args);
        return;
    }
}

constexpr bm_controller_ops GAME_OPS = {game_list, game_command_run};

}  // namespace

const bm_controller_ops* controller_game_ops() {
    return &GAME_OPS;
}
