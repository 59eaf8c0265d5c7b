// Commands from games: one complete message is parsed and carried out here. Only
// "info" and "layout" are answered; a command that cannot be carried out is dropped
// without a word and the connection stays open.
//
// The game link's own commands:
//   "op"           members used (other members are ignored)
//   "info"         "game" string, "url" string (both optional) -> INFO reply
//   "save"         "cid" integer, "type" "achievement" (string "value") or
//                  "score" (number "value"); accepted, kept nowhere
//   "layout"       "name" string, "layout" object -> LAYOUT reply (layout.h)
// Any other op is a command for the controller its integer "cid" names, carried
// out by the controllers' table of game commands (bm_controller_ops::command:
// "pad", "enabletilt", "beep", "label" and the rest); without such a "cid" it is
// dropped here.
//
// Names are matched exactly (case-sensitive). A member of another type than listed
// counts as missing.
#include "consumers/consumers.h"

#include <cstdint>
#include <string_view>

#include "json/cson.h"
#include "server/server.h"
#include "util/strutil.h"

namespace {

enum class Command { Info, Save, Layout };

struct command_name {
    std::string_view op;
    Command command;
};

constexpr command_name COMMANDS[] = {
    {"info", Command::Info}, {"save", Command::Save}, {"layout", Command::Layout},  // layout.h
};

// Exact match, so a name with an escaped zero byte inside ("info\u0000x") is no name.
const command_name* find_command(std::string_view op) {
    for (const command_name& entry : COMMANDS)
        if (entry.op == op) return &entry;
    return nullptr;
}

void run_info(bm_consumer* consumer, const cson_object* command) {
    const cson_value* game = cson_object_get(command, "game");
    if (cson_value_is_string(game)) copy_truncated(consumer->game_name, cson_value_get_cstr(game));
    const cson_value* url = cson_object_get(command, "url");
    if (cson_value_is_string(url)) copy_truncated(consumer->game_url, cson_value_get_cstr(url));
    notify_info(consumer);
}

// A command for one controller: the controllers' table decides whether op is one
// and whether a controller has that index.
void run_controller_command(bm_consumer* consumer, std::string_view op,
                            const cson_object* command) {
    bm_games* games = consumer->owner;
    const cson_value* cid = cson_object_get(command, "cid");
    if (games->controller_ops == nullptr || !cson_value_is_integer(cid)) return;
    games->controller_ops->command(
        games->controllers, static_cast<std::int32_t>(cson_value_get_integer(cid)), op, command);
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
    const std::string_view name(cson_value_get_cstr(op), cson_value_get_string_length(op));
    const command_name* entry = find_command(name);
    if (entry == nullptr) return run_controller_command(consumer, name, object);
    switch (entry->command) {
        case Command::Info:
            return run_info(consumer, object);
        case Command::Layout:
            return layout_command(consumer, object, length);
        case Command::Save:
            // Save records are accepted and kept nowhere; valid or not, nothing answers.
            return;
    }
}
