// Game-declared layouts on the controller page: SPD with the layout, LABEL, and
// the page's AXIS messages to the games and the virtual gamepad.
#include "controllers/page_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "consumers/consumers.h"
#include "consumers/layout.h"
#include "controllers/client.h"
#include "controllers/commands.h"
#include "controllers/json_protocol.h"
#include "controllers/pad_pacing.h"
#include "controllers/protocol.h"
#include "controllers/sequencing.h"
#include "input/gamepad.h"
#include "json/cson.h"

namespace {

constexpr std::string_view CUSTOM_PREFIX = "custom:";

// A connected controller in the page whose protocol draws layouts.
bool is_connected_page(const bm_client* client) {
    return client->conn_state == ClientState::Connected && client->protocol != nullptr &&
           client->protocol->shows_layouts(client) && client->link != nullptr &&
           client->link->kind() == LinkKind::Page;
}

// The member as a finite double; false when absent, not a number or not finite.
bool finite_member(const cson_value* msg, const char* key, double* out) {
    const cson_value* value = cson_object_get(cson_value_get_object(msg), key);
    if (!cson_value_is_number(value)) return false;
    *out = cson_value_get_double(value);
    return std::isfinite(*out);
}

}  // namespace

bool controller_show_layout(bm_client* client, const char* kind, const char* format) {
    if (kind == nullptr || !is_connected_page(client)) return false;
    const std::string_view text = kind;
    if (!text.starts_with(CUSTOM_PREFIX)) return false;
    const std::string* layout =
        layout_find(client->owner->games, text.substr(CUSTOM_PREFIX.size()));
    if (layout == nullptr) return false;
    cson_value* parsed = nullptr;
    if (cson_parse_string(&parsed, layout->data(), static_cast<unsigned>(layout->size()), nullptr,
                          nullptr) != CSON_RC_OK)
        return false;
    JsonPtr message(json_new_message("SPD", 0));
    if (!message) {
        cson_value_free(parsed);
        return false;
    }
    json_set_text(message.get(), "use", text);
    if (format != nullptr) json_set_text(message.get(), "format", format);
    cson_object_set(cson_value_get_object(message.get()), "layout", parsed);
    json_send_signed(client, client->owner, message.get());
    return true;
}

void controller_set_label(bm_client* client, const char* control, const char* text) {
    // A label changes what the page shows: the layout, sent again, resets it.
    pad_shown_forget(client);
    if (is_connected_page(client))
        controller_send(client, {.wire = "LABEL",
                                 .members = {{"control", control}, {"text", text}},
                                 .json_only = true});
}

void axis_event(bm_client* client, bm_controllers* controllers, int seq, int last,
                const cson_value* msg) {
    if (seq <= last) return;
    const cson_value* name = cson_object_get(cson_value_get_object(msg), "name");
    if (!cson_value_is_string(name)) return;
    const char* text = cson_value_get_cstr(name);
    if (!layout_name_valid({text, cson_value_get_string_length(name)})) return;
    double x = 0.0, y = 0.0;
    if (!finite_member(msg, "x", &x)) return;
    const bool stick = cson_object_get(cson_value_get_object(msg), "y") != nullptr;
    if (stick && !finite_member(msg, "y", &y)) return;
    if (stick) {
        x = std::clamp(x, -1.0, 1.0);
        y = std::clamp(y, -1.0, 1.0);
    } else {
        x = std::clamp(x, 0.0, 1.0);
    }
    notify_axis(controllers->games, client->cid, text, x, stick ? &y : nullptr);
    gamepad_axis(client->pad.gamepad, text, x, stick ? &y : nullptr);
}
