// Version-neutral controller commands: each calls the client's protocol (chosen
// at its HELLO, protocol.h) once, and does nothing while the protocol is unknown.
// Also the commands that games send to controllers (controller_game_ops).
#include "controllers/commands.h"

#include <string>
#include <string_view>
#include <vector>

#include "consumers/consumers.h"
#include "controllers/page_layout.h"
#include "controllers/protocol.h"
#include "util/strutil.h"

// The name games see: the protocol's, "unknown Brindlemarch" while it is unknown.
std::string client_player_name(const bm_client* client) {
    return client->protocol ? client->protocol->player_name(client) : BM_UNKNOWN_PLAYER;
}

void controller_enable_gyro(bm_client* client, bool on) {
    if (client->protocol) client->protocol->enable_sensor(client, Sensor::Gyroscope, on);
}

void controller_enable_accel(bm_client* client, bool on) {
    if (client->protocol) client->protocol->enable_sensor(client, Sensor::Accelerometer, on);
}

void controller_enable_tilt(bm_client* client, bool on) {
    if (client->protocol) client->protocol->enable_sensor(client, Sensor::Tilt, on);
}

void controller_beep(bm_client* client, std::int32_t duration) {
    if (client->protocol) client->protocol->beep(client, duration);
}

void controller_vibrate(bm_client* client, std::int32_t duration) {
    if (client->protocol) client->protocol->vibrate(client, duration);
}

void controller_set_pad_type(bm_client* client, const char* kind, const char* format) {
    if (client->protocol) client->protocol->set_pad_type(client, kind, format);
}

void controller_send_ack(bm_client* client, std::int32_t src) {
    if (client->protocol) client->protocol->acknowledge(client, src);
}

void controller_bye(bm_client* client, ClientState next) {
    if (client->protocol) client->protocol->bye(client, next);
}

int pad_tap_seen(const bm_client* client, const char* buttons) {
    if (client->pad.config_doc == nullptr || buttons == nullptr) return 0;
    // pad_event trims the list and skips empty pieces between "|": it names a
    // button when anything but separators is left.
    std::string list = buttons;
    str_trim(list.data());
    return std::string_view(list.c_str()).find_first_not_of('|') != std::string_view::npos ? 1 : 0;
}

// ---- Commands from games --------------------------------------------------------

namespace {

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

void game_set_pad_type(void* controllers, int cid, const char* pad) {
    bm_client* client = registered_with_cid(controllers, cid);
    if (client != nullptr && !controller_show_layout(client, pad, "stateevents"))
        controller_set_pad_type(client, pad, "stateevents");
}
void game_set_label(void* controllers, int cid, const char* control, const char* text) {
    if (bm_client* client = registered_with_cid(controllers, cid))
        controller_set_label(client, control, text);
}
void game_enable_tilt(void* controllers, int cid, bool on) {
    if (bm_client* client = registered_with_cid(controllers, cid))
        controller_enable_tilt(client, on);
}
void game_enable_accel(void* controllers, int cid, bool on) {
    if (bm_client* client = registered_with_cid(controllers, cid))
        controller_enable_accel(client, on);
}
void game_enable_gyro(void* controllers, int cid, bool on) {
    if (bm_client* client = registered_with_cid(controllers, cid))
        controller_enable_gyro(client, on);
}
void game_beep(void* controllers, int cid, std::int32_t duration) {
    if (bm_client* client = registered_with_cid(controllers, cid))
        controller_beep(client, duration);
}
void game_vibrate(void* controllers, int cid, std::int32_t duration) {
    if (bm_client* client = registered_with_cid(controllers, cid))
        controller_vibrate(client, duration);
}

constexpr bm_controller_ops GAME_OPS = {game_list,         game_set_pad_type, game_enable_tilt,
                                        game_enable_accel, game_enable_gyro,  game_beep,
                                        game_vibrate,      game_set_label};

}  // namespace

const bm_controller_ops* controller_game_ops() {
    return &GAME_OPS;
}
