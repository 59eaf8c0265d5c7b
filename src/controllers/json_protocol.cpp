// JSON controller protocols 4 and 5, outbound: the protocol table (protocol.h)
// and the builders of its messages. One table serves both versions; they differ
// only in the SPD kinds they know (protocol.cpp).
//
// Every message carries "op" (string) and "type" (0 request/event, 1 reply);
// sequencing.cpp adds "seq" and "tstamp", signs ({"sig": sha1_hex(packet,
// cookie), "packet": "<JSON text>"} once connected) and hands the packet to the
// client's link. Inbound objects are json_inbound.cpp's.
#include "controllers/json_protocol.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "controllers/protocol.h"
#include "controllers/sequencing.h"
#include "json/cson.h"

namespace {

// Sends obj signed or plain in the client's JSON protocol, then releases it.
void send_object(bm_client* client, bm_controllers* controllers, cson_value* obj, bool is_signed) {
    if (!obj) return;
    if (is_signed) {
        json_send_signed(client, controllers, obj);
    } else {
        json_send_plain(client, controllers, obj);
    }
    cson_value_free(obj);
}

void set_int(cson_value* obj, const char* key, std::int64_t n) {
    cson_object_set(cson_value_get_object(obj), key, cson_value_new_integer(n));
}

void json_send_message(bm_client* client, const OutboundMessage& message) {
    if (client->conn_state != ClientState::Connected) return;
    cson_value* obj = json_new_message(message.wire, 0);
    if (!obj) return;
    for (const MessageMember& member : message.members) {
        if (const auto* number = std::get_if<std::int64_t>(&member.value))
            set_int(obj, member.name, *number);
        else
            json_set_text(obj, member.name, std::get<std::string_view>(member.value));
    }
    send_object(client, client->owner, obj, true);
}

void json_acknowledge(bm_client* client, std::int32_t src) {
    send_ok_message(client, client->owner, src);
}

void json_bye(bm_client* client, ClientState next) {
    send_bye_message(client, client->owner, next);
}

void json_auth(bm_client* client) {
    JsonPtr value(json_new_message("AUTH", 1));
    if (!value) return;
    json_set_text(value.get(), "nonce", client->nonce);
    json_set_text(value.get(), "timestamp", client->auth_timestamp);
    json_set_text(value.get(), "platform", BM_AUTH_PLATFORM);
    set_int(value.get(), "auto", client->known_device ? 1 : 0);
    json_send_plain(client, client->owner, value.get());
}

void json_confirm(bm_client* client) {
    JsonPtr value(json_new_message("CONFIRM", 1));
    if (!value) return;
    json_set_text(value.get(), "cookie", client->cookie);
    set_int(value.get(), "cid", client->cid);
    json_send_plain(client, client->owner, value.get());
}

void json_ping(bm_client* client) {
    send_ping_message(client, client->owner);
}

// Nothing is ever queued for a JSON controller.
void json_resend(bm_client*) {}

const char* json_player_name(const bm_client* client) {
    return client->display_name.has_value() ? client->display_name->c_str() : BM_UNKNOWN_PLAYER;
}

bool json_shows_layouts(const bm_client* client) {
    return client->proto_version == 5;
}

void json_set_pad_type(bm_client* client, const char* kind, const char* format) {
    send_pad_type_message(client, kind, format);
}

constexpr ControllerProtocol JSON_PROTOCOL = {
    4,           json_set_pad_type, json_send_message,  json_acknowledge,
    json_bye,    json_auth,         json_confirm,       json_ping,
    json_resend, json_player_name,  json_shows_layouts,
};

}  // namespace

cson_value* json_new_message(const char* op, int type) {
    cson_value* obj = cson_value_object_alloc();
    if (!obj) return nullptr;
    json_set_text(obj, "op", op);
    set_int(obj, "type", type);
    return obj;
}

void json_set_text(cson_value* obj, const char* key, std::string_view text) {
    cson_object_set(cson_value_get_object(obj), key,
                    cson_value_new_string(text.data(), static_cast<unsigned>(text.size())));
}

const ControllerProtocol* json_protocol(int version) {
    return version == 4 || version == 5 ? &JSON_PROTOCOL : nullptr;
}

void send_ping_message(bm_client* client, bm_controllers* controllers) {
    send_object(client, controllers, json_new_message("PING", 0),
                client->conn_state == ClientState::Connected);
}

void send_ok_message(bm_client* client, bm_controllers* controllers, std::int32_t src) {
    if (client->conn_state == ClientState::Connected) {
        json_send_signed_ok(client, src);
        return;
    }
    cson_value* obj = json_new_message("OK", 1);
    if (!obj) return;
    set_int(obj, "src", src);
    send_object(client, controllers, obj, client->conn_state == ClientState::Connected);
}

void send_bye_message(bm_client* client, bm_controllers* controllers, ClientState next_state) {
    send_object(client, controllers, json_new_message("BYE", 1),
                client->conn_state == ClientState::Connected);
    client->conn_state = next_state;
}

void send_pad_type_message(bm_client* client, const char* kind, const char* format) {
    cson_value* obj = json_new_message("SPD", 0);
    if (!obj) return;
    // An unknown kind (for version 5 also a "custom:" kind) goes out as op and type only.
    if (const char* use = controller_kind_json_name(kind, client->proto_version)) {
        json_set_text(obj, "use", use);
        if (format) json_set_text(obj, "format", format);
    }
    send_object(client, client->owner, obj, true);
}

bool json_protocol_choose(bm_client* client, const cson_object* first) {
    if (client->proto_version != -1) return true;
    const cson_value* op = cson_object_get(first, "op");
    const cson_value* proto = cson_object_get(first, "proto");
    if (!cson_value_is_string(op) || !cson_value_is_string(proto)) return false;
    if (std::strcmp(cson_value_get_cstr(op), "HELLO") != 0) return false;
    client->proto_version = std::atoi(cson_value_get_cstr(proto));
    // Another version's HELLO chooses no protocol: nothing is dispatched, and its
    // client is removed at the end of the read, unanswered.
    client->protocol = json_protocol(client->proto_version);
    return true;
}
