// Version-independent controller commands: each operation picks the sender or
// builder of the client's protocol (3: text lines; 4 and 5: JSON objects) and does
// nothing while the protocol is unknown. Owns the table of controller kinds.
//
// The builders of the JSON messages are json_protocol.cpp's, the text and JSON
// sends (numbering, signing, queueing) sequencing.cpp's.
#include "controllers/commands.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "consumers/consumers.h"
#include "controllers/client.h"
#include "controllers/json_protocol.h"
#include "controllers/page_layout.h"
#include "controllers/sequencing.h"
#include "server/server.h"
#include "server/strutil.h"

namespace {

// Controller kinds with their wire names. The JSON message is SPD for every kind
// (the keyboard included); protocol 3 has its own command word for the keyboard.
//   kind text      JSON "use"     protocol 3 line (" <format>" appended when given)
struct kind_entry {
    const char* kind;
    const char* json_use;
    const char* text_command;
};

constexpr kind_entry KINDS[] = {
    {"2button", "NES", "SPD NES"},   {"4button", "SNES", "SPD SNES"},
    {"mouse", "mouse", "SPD mouse"}, {"accmouse", "accmouse", "SPD accmouse"},
    {"tilt", "TILT", "SPD TILT"},    {"keyboard", "SKB", "SKB"},
    {"1button", "1BTN", "SPD 1BTN"}, {"3button", "3BTN", "SPD 3BTN"},
    {"race", "RACE", "SPD RACE"},    {"dpadmouse", "DPADMOUSE", "SPD DPADMOUSE"},
};

// Protocol 4 passes kinds with this prefix through as they stand.
constexpr std::string_view CUSTOM_PREFIX = "custom:";

const kind_entry* find_kind(const char* kind) {
    if (!kind) return nullptr;
    for (const auto& entry : KINDS) {
        if (std::strcmp(entry.kind, kind) == 0) return &entry;
    }
    return nullptr;
}

bool is_json_version(const bm_client* client) {
    return client->proto_version == 4 || client->proto_version == 5;
}

}  // namespace

const char* controller_kind_json_name(const char* kind, int version) {
    if (const kind_entry* entry = find_kind(kind)) return entry->json_use;
    if (kind && version == 4 && std::string_view(kind).starts_with(CUSTOM_PREFIX)) return kind;
    return nullptr;
}

std::string controller_kind_text_line(const char* kind, const char* format) {
    const kind_entry* entry = find_kind(kind);
    if (!entry) return {};
    std::string line = entry->text_command;
    if (format) {
        line += ' ';
        line += format;
    }
    return line;
}

void controller_enable_gyro(bm_client* client, bool on) {
    if (is_json_version(client)) send_sensor_message(client, "ORI", on);
}

void controller_enable_accel(bm_client* client, bool on) {
    if (is_json_version(client)) send_sensor_message(client, "ACC", on);
}

void controller_enable_tilt(bm_client* client, bool on) {
    if (is_json_version(client)) send_tilt_message(client, on);
}

void controller_beep(bm_client* client, std::int32_t duration) {
    if (client->proto_version == 3) {
        if (client->conn_state == CS_CONNECTED) {
            text_send_signed(client, client->owner, "BEEP " + std::to_string(duration), 1);
        }
    } else if (is_json_version(client)) {
        send_beep_message(client, duration);
    }
}

void controller_vibrate(bm_client* client, std::int32_t duration) {
    if (client->proto_version == 3) {
        if (client->conn_state == CS_CONNECTED) {
            text_send_signed(client, client->owner, "VIB " + std::to_string(duration), 1);
        }
    } else if (is_json_version(client)) {
        send_vib_message(client, duration);
    }
}

void controller_set_pad_type(bm_client* client, const char* kind, const char* format) {
    if (client->proto_version == 3) {
        // The text protocol has no form for kinds outside the table: nothing is sent.
        std::string line = controller_kind_text_line(kind, format);
        if (!line.empty()) text_send_signed(client, client->owner, line, 1);
    } else if (is_json_version(client)) {
        send_pad_type_message(client, kind, format);
    }
}

void controller_send_signed(bm_client* client, bm_controllers* controllers,
                            const controller_message& msg, int queue) {
    if (client->proto_version == 3) {
        text_send_signed(client, controllers, msg.text, queue);
    } else if (is_json_version(client) && msg.object) {
        json_send_signed(client, controllers, msg.object);
    }
}

void controller_send_plain(bm_client* client, bm_controllers* controllers,
                           const controller_message& msg, int queue) {
    if (client->proto_version == 3) {
        text_send_plain(client, controllers, msg.text, queue);
    } else if (is_json_version(client) && msg.object) {
        json_send_plain(client, controllers, msg.object);
    }
}

void controller_send_ack(bm_client* client, bm_controllers* controllers, std::int32_t src) {
    if (client->proto_version == 3) {
        text_send_ok(client, controllers, static_cast<std::uint32_t>(src));
    } else if (is_json_version(client)) {
        send_ok_message(client, controllers, src);
    }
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
