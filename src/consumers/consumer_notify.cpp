// Notifications to games: INFO to the game that asked, and the controller events
// broadcast to every game connection. Each message is one JSON object whose first
// member is "op", written compactly (", " between members) and framed by
// consumer_send / consumer_broadcast:
//
//   {"op":"INFO", "controllercount":N, "controllers":[{"index":cid, "playername":text,
//        "padstate":{"KEY":true, ...}}, ...]}      "controllers" only when N > 0,
//                                                   "padstate" only when keys were seen
//   {"op":"PADSTATUS", "cid":cid, "value":button, "state":state}
//   {"op":"CONTROLLERSTATUS", "cid":cid, "state":"connect"|"disconnect"|"paddismiss"|"background"}
//   {"op":"ACCELEROMETERVALUES", "cid":cid, "x":x, "y":y, "z":z}
//   {"op":"GYROSCOPEVALUES", "cid":cid, "x":x, "y":y, "z":z}
//
// Motion readings arrive as floats and are widened to double for the writer, so
// 123.456 reads back as 123.456001: games have always seen these digits.
//
// Broadcasts cost nothing when no game is connected: they return before building.
#include "consumers/consumers.h"

#include <cstring>

#include "json/cson.h"
#include "server/server.h"

namespace {

cson_value* text_value(const char* text) {
    if (text == nullptr) text = "";
    return cson_value_new_string(text, static_cast<unsigned>(std::strlen(text)));
}

// A new object whose first member is "op".
JsonPtr message_for(const char* op) {
    JsonPtr message(cson_value_object_alloc());
    if (message) cson_object_set(cson_value_get_object(message.get()), "op", text_value(op));
    return message;
}

void set(cson_value* object, const char* key, cson_value* value) {
    cson_object_set(cson_value_get_object(object), key, value);
}

void broadcast_controller_status(bm_games* games, int cid, const char* state) {
    if (games->consumer_connections.empty()) return;
    JsonPtr message = message_for("CONTROLLERSTATUS");
    if (!message) return;
    set(message.get(), "cid", cson_value_new_integer(cid));
    set(message.get(), "state", text_value(state));
    consumer_broadcast(games, message.get());
}

void broadcast_motion(bm_games* games, const char* op, int cid, float x, float y, float z) {
    if (games->consumer_connections.empty()) return;
    JsonPtr message = message_for(op);
    if (!message) return;
    set(message.get(), "cid", cson_value_new_integer(cid));
    set(message.get(), "x", cson_value_new_double(static_cast<double>(x)));
    set(message.get(), "y", cson_value_new_double(static_cast<double>(y)));
    set(message.get(), "z", cson_value_new_double(static_cast<double>(z)));
    consumer_broadcast(games, message.get());
}

cson_value* controller_entry(const bm_controller_summary& controller) {
    cson_value* entry = cson_value_object_alloc();
    if (entry == nullptr) return nullptr;
    set(entry, "index", cson_value_new_integer(controller.cid));
    const std::string& name = controller.player_name;
    set(entry, "playername",
        cson_value_new_string(name.data(), static_cast<unsigned>(name.size())));
    if (!controller.keys_down.empty()) {
        cson_value* pads = cson_value_object_alloc();
        if (pads != nullptr) {
            for (const std::string& key : controller.keys_down)
                set(pads, key.c_str(), cson_value_true());
            set(entry, "padstate", pads);
        }
    }
    return entry;
}

}  // namespace

void notify_info(bm_consumer* consumer) {
    bm_games* games = consumer->owner;
    JsonPtr message = message_for("INFO");
    if (!message) return;
    std::vector<bm_controller_summary> controllers;
    if (games->controller_ops != nullptr)
        controllers = games->controller_ops->list(games->controllers);
    std::size_t count = controllers.size();
    set(message.get(), "controllercount", cson_value_new_integer(static_cast<std::int64_t>(count)));
    if (count > 0) {
        cson_value* list = cson_value_array_alloc();
        if (list != nullptr) {
            set(message.get(), "controllers", list);
            cson_array* items = cson_value_get_array(list);
            for (const bm_controller_summary& controller : controllers) {
                cson_value* entry = controller_entry(controller);
                if (entry != nullptr && cson_array_append(items, entry) != CSON_RC_OK)
                    cson_value_free(entry);
            }
        }
    }
    consumer_send(consumer, message.get());
}

void notify_pad_status(bm_games* games, int cid, const char* value, const char* state) {
    if (games->consumer_connections.empty()) return;
    JsonPtr message = message_for("PADSTATUS");
    if (!message) return;
    set(message.get(), "cid", cson_value_new_integer(cid));
    set(message.get(), "value", text_value(value));
    set(message.get(), "state", text_value(state));
    consumer_broadcast(games, message.get());
}

void notify_controller_connect(bm_games* games, int cid) {
    broadcast_controller_status(games, cid, "connect");
}

void notify_controller_disconnect(bm_games* games, int cid) {
    broadcast_controller_status(games, cid, "disconnect");
}

void notify_pad_dismiss(bm_games* games, int cid) {
    broadcast_controller_status(games, cid, "paddismiss");
}

void notify_background(bm_games* games, int cid) {
    broadcast_controller_status(games, cid, "background");
}

void notify_accelerometer(bm_games* games, int cid, float x, float y, float z) {
    broadcast_motion(games, "ACCELEROMETERVALUES", cid, x, y, z);
}

void notify_gyroscope(bm_games* games, int cid, float x, float y, float z) {
    broadcast_motion(games, "GYROSCOPEVALUES", cid, x, y, z);
}

void notify_event(bm_games* games, int cid, const char* event) {
    if (event == nullptr) return;
    if (std::strcmp(event, "paddismiss") == 0)
        notify_pad_dismiss(games, cid);
    else if (std::strcmp(event, "background") == 0)
        notify_background(games, cid);
}
