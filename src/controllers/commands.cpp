// Version-neutral controller commands: each calls the client's protocol (chosen
// at its HELLO, protocol.h) once, and does nothing while the protocol is unknown.
//
// The messages of beep, vibrate and the sensors are OutboundMessages (protocol.h):
//   BEEP, VIB   "duration" (milliseconds)                      both families
//   SEN         "sensor" ("ORI", "ACC"), "state" ("on", "off")  JSON only
//   TILT        "state" ("on", "off")                          JSON only
#include "controllers/commands.h"

#include <string>
#include <string_view>

#include "controllers/page_axes.h"
#include "controllers/pad_pacing.h"
#include "controllers/protocol.h"
#include "util/strutil.h"

// The name games see: the protocol's, "unknown Brindlemarch" while it is unknown.
std::string client_player_name(const bm_client* client) {
    return client->protocol ? client->protocol->player_name(client) : BM_UNKNOWN_PLAYER;
}

void controller_send(bm_client* client, const OutboundMessage& message) {
    if (client->protocol) client->protocol->send(client, message);
}

void controller_enable_gyro(bm_client* client, bool on) {
    controller_send(client, {.wire = "SEN",
                             .members = {{"sensor", "ORI"}, {"state", on ? "on" : "off"}},
                             .json_only = true});
}

void controller_enable_accel(bm_client* client, bool on) {
    controller_send(client, {.wire = "SEN",
                             .members = {{"sensor", "ACC"}, {"state", on ? "on" : "off"}},
                             .json_only = true});
}

void controller_enable_tilt(bm_client* client, bool on) {
    controller_send(client,
                    {.wire = "TILT", .members = {{"state", on ? "on" : "off"}}, .json_only = true});
}

void controller_beep(bm_client* client, std::int32_t duration) {
    controller_send(client, {.wire = "BEEP", .members = {{"duration", duration}}});
}

void controller_vibrate(bm_client* client, std::int32_t duration) {
    controller_send(client, {.wire = "VIB", .members = {{"duration", duration}}});
}

void controller_set_pad_type(bm_client* client, const char* kind, const char* format) {
    // A built-in pad has no sticks or triggers: the page's AXIS end with its layout.
    // A kind the page does not know reaches it as an SPD without "use", and the page
    // keeps what it shows.
    if (client->page_axes && controller_kind_json_name(kind, client->proto_version) != nullptr)
        page_axes_show(client, nullptr);
    pad_shown_forget(client);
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
