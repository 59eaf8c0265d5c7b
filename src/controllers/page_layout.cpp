// Game-declared layouts on the controller page: SPD with the layout, LABEL.
#include "controllers/page_layout.h"

#include <cstring>
#include <string_view>

#include "consumers/consumers.h"
#include "consumers/layout.h"
#include "controllers/client.h"
#include "controllers/commands.h"
#include "controllers/json_protocol.h"
#include "controllers/page_axes.h"
#include "controllers/pad_pacing.h"
#include "controllers/protocol.h"
#include "controllers/sequencing.h"
#include "json/cson.h"

namespace {

constexpr std::string_view CUSTOM_PREFIX = "custom:";

// A connected controller in the page whose protocol draws layouts.
bool is_connected_page(const bm_client* client) {
    return client->conn_state == ClientState::Connected && client->protocol != nullptr &&
           client->protocol->shows_layouts(client) && client->link != nullptr &&
           client->link->kind() == LinkKind::Page;
}

}  // namespace

bool controller_show_layout(bm_client* client, const char* kind, const char* format) {
    // A null kind or a client that cannot draw layouts returns false before any lookup, so the
    // caller falls back to the ordinary SPD or pad type.
    if (kind == nullptr || !is_connected_page(client)) return false;
    const std::string_view text = kind;
    if (!text.starts_with(CUSTOM_PREFIX)) return false;
    const std::string* layout =
        layout_find(client->owner->games, text.substr(CUSTOM_PREFIX.size()));
    if (layout == nullptr) return false;
    // The stored layout text is parsed anew on every call, so each controller's message gets its
    // own tree.
    cson_value* parsed = nullptr;
    if (cson_parse_string(&parsed, layout->data(), static_cast<unsigned>(layout->size()), nullptr,
                          nullptr) != CSON_RC_OK)
        return false;
    // Until cson_object_set below puts parsed into the message, nothing else frees it, hence the
    // manual free on this failure path.
    JsonPtr message(json_new_message("SPD", 0));
    if (!message) {
        cson_value_free(parsed);
        return false;
    }
    json_set_text(message.get(), "use", text);
    if (format != nullptr) json_set_text(message.get(), "format", format);
    cson_object_set(cson_value_get_object(message.get()), "layout", parsed);
    json_send_signed(client, client->owner, message.get());
    // Called with parsed while message, which now holds it, is still in scope; switches AXIS
    // handling to this layout's sticks and triggers.
    page_axes_show(client, parsed);
    return true;
}

void controller_set_label(bm_client* client, const char* control, const char* text) {
    // A label changes what the page shows: the layout, sent again, resets it.
    pad_shown_forget(client);
    // The shown layout is forgotten for every client, but only a connected page gets LABEL;
    // json_only keeps it from protocol 3 controllers.
    if (is_connected_page(client))
        controller_send(client, {.wire = "LABEL",
                                 .members = {{"control", control}, {"text", text}},
                                 .json_only = true});
}
