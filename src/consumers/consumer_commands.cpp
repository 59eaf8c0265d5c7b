// Commands from games: one complete message is parsed and carried out here. Only
// "info" and "layout" are answered; a command that cannot be carried out is dropped
// without a word and the connection stays open.
//
//   "op"           members used (other members are ignored)
//   "info"         "game" string, "url" string (both optional) -> INFO reply
//   "pad"          "cid" integer, "pad" string      -> pad type, "stateevents"
//   "enabletilt"   "cid" integer, "value" boolean
//   "enableaccel"  "cid" integer, "value" boolean
//   "enablegyro"   "cid" integer, "value" boolean
//   "beep"         "cid" integer, "duration" integer
//   "vib"          "cid" integer, "duration" integer
//   "save"         "cid" integer, "type" "achievement" (string "value") or
//                  "score" (number "value"); validated, no effect
//   "layout"       "name" string, "layout" object -> LAYOUT reply (layout.h)
//   "label"        "cid" integer, "control" string, "text" string (layout.h)
//
// Names are matched exactly (case-sensitive). A member of another type than listed
// counts as missing. The controller commands send in each controller's protocol.
#include "consumers/consumers.h"

#include <cstdint>
#include <cstring>

#include "json/cson.h"
#include "server/server.h"
#include "util/strutil.h"

namespace {

enum class Command {
    Info,
    Pad,
    EnableTilt,
    EnableAccel,
    EnableGyro,
    Beep,
    Vib,
    Save,
    Layout,
    Label
};

struct command_name {
    const char* op;
    Command command;
};

constexpr command_name COMMANDS[] = {
    {"info", Command::Info},
    {"pad", Command::Pad},
    {"enabletilt", Command::EnableTilt},
    {"enableaccel", Command::EnableAccel},
    {"enablegyro", Command::EnableGyro},
    {"beep", Command::Beep},
    {"vib", Command::Vib},
    {"save", Command::Save},
    {"layout", Command::Layout},  // layout.h
    {"label", Command::Label},    // layout.h
};

// Exact match, so a name with an escaped zero byte inside ("info\u0000x") is no name.
const command_name* find_command(const cson_value* op) {
    const char* text = cson_value_get_cstr(op);
    std::size_t length = cson_value_get_string_length(op);
    for (const command_name& entry : COMMANDS)
        if (std::strlen(entry.op) == length && std::memcmp(entry.op, text, length) == 0)
            return &entry;
    return nullptr;
}

// The controller index a command names; false when it names none (the controllers'
// table then decides whether a controller has that index).
bool command_cid(const cson_object* command, std::int32_t* out) {
    const cson_value* cid = cson_object_get(command, "cid");
    if (!cson_value_is_integer(cid)) return false;
    *out = static_cast<std::int32_t>(cson_value_get_integer(cid));
    return true;
}

void run_info(bm_consumer* consumer, const cson_object* command) {
    const cson_value* game = cson_object_get(command, "game");
    if (cson_value_is_string(game)) copy_truncated(consumer->game_name, cson_value_get_cstr(game));
    const cson_value* url = cson_object_get(command, "url");
    if (cson_value_is_string(url)) copy_truncated(consumer->game_url, cson_value_get_cstr(url));
    notify_info(consumer);
}

void run_controller_command(bm_consumer* consumer, Command command, const cson_object* args) {
    bm_games* games = consumer->owner;
    const bm_controller_ops* ops = games->controller_ops;
    std::int32_t cid = 0;
    if (ops == nullptr || !command_cid(args, &cid)) return;
    switch (command) {
        case Command::Info:
            return;
        case Command::Pad: {
            const cson_value* pad = cson_object_get(args, "pad");
            if (cson_value_is_string(pad))
                ops->set_pad_type(games->controllers, cid, cson_value_get_cstr(pad));
            return;
        }
        case Command::EnableTilt:
        case Command::EnableAccel:
        case Command::EnableGyro: {
            const cson_value* value = cson_object_get(args, "value");
            if (!cson_value_is_bool(value)) return;
            bool on = cson_value_get_bool(value);
            if (command == Command::EnableTilt) ops->enable_tilt(games->controllers, cid, on);
            if (command == Command::EnableAccel) ops->enable_accel(games->controllers, cid, on);
            if (command == Command::EnableGyro) ops->enable_gyro(games->controllers, cid, on);
            return;
        }
        case Command::Beep:
        case Command::Vib: {
            const cson_value* duration = cson_object_get(args, "duration");
            if (!cson_value_is_integer(duration)) return;
            auto ms = static_cast<std::int32_t>(cson_value_get_integer(duration));
            if (command == Command::Beep)
                ops->beep(games->controllers, cid, ms);
            else
                ops->vibrate(games->controllers, cid, ms);
            return;
        }
        case Command::Layout:
        case Command::Label:
            return;
        case Command::Save:
            // Save records are accepted and kept nowhere; valid or not, nothing answers.
            return;
    }
}

}  // namespace

void consumer_dispatch(bm_consumer* consumer) {
    unsigned length = consumer->rx_fill > 0 ? consumer->rx_fill - 1 : 0;  // less the zero
    consumer->rx_fill = 0;
    consumer_dispatch_text(consumer, consumer->rx_buffer, length);
}

void consumer_dispatch_text(bm_consumer* consumer, const char* text, std::size_t length) {
    if (length < 2) return;

    cson_value* root = nullptr;
    if (cson_parse_string(&root, text, static_cast<unsigned>(length), nullptr, nullptr) !=
        CSON_RC_OK)
        return;
    JsonPtr message(root);
    const cson_object* object = cson_value_get_object(root);
    if (object == nullptr) return;
    const cson_value* op = cson_object_get(object, "op");
    if (!cson_value_is_string(op)) return;
    const command_name* entry = find_command(op);
    if (entry == nullptr) return;
    if (entry->command == Command::Info)
        run_info(consumer, object);
    else if (entry->command == Command::Layout)
        layout_command(consumer, object);
    else if (entry->command == Command::Label)
        label_command(consumer, object);
    else
        run_controller_command(consumer, entry->command, object);
}
