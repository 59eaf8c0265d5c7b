// Game-declared controller layouts: a game describes the controls a phone's
// browser page draws for it, shows one on a controller with the "pad" command and
// the kind "custom:NAME", updates its text controls, and hears its sticks and
// triggers as AXIS notifications.
//
// Commands (game -> desktop, one JSON object each, as every game command):
//   {"op":"layout", "name":NAME, "layout":{...}}
//       -> {"op":"LAYOUT", "name":NAME, "state":"accepted"}
//       or {"op":"LAYOUT", "name":NAME, "state":"refused", "error":"what is wrong"}
//   {"op":"label", "cid":N, "control":NAME, "text":TEXT}     no answer
//
// The layout object (members other than these are refused):
//   "orientation"  "landscape" (default) or "portrait"
//   "columns", "rows"   the grid, 1..BM_LAYOUT_GRID_MAX each (default 12 x 6)
//   "background"   colour
//   "controls"     1..BM_LAYOUT_CONTROLS_MAX objects:
//       "type"     "button", "dpad", "stick", "trigger", "touchpad" or "text"
//       "name"     required for button, stick, trigger and text; unique in the layout
//       "x", "y"   the top left cell (default 0); "w", "h" cells (default 1), inside the grid
//       "label"    text (never markup) of at most BM_LAYOUT_LABEL_MAX bytes, no control bytes
//       "color"    colour
//       "deadzone" sticks only: 0 to 0.9 of the radius (default 0.15)
// Names (the layout's and the controls') are 1..32 of A-Z a-z 0-9 _ . -; a colour is
// #rgb or #rrggbb. A layout command whose text as the game sent it (its zero
// byte not counted) exceeds BM_LAYOUT_BYTES_MAX is refused. The desktop keeps at most
// BM_LAYOUTS_MAX layouts; a layout lives while the game that declared it is connected, and a layout
// of the same name from any game replaces it. A refused layout changes nothing.
//
// What the page is sent is the validated layout written anew (the members above
// only, defaults filled in), so nothing else of a game's text reaches it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct bm_consumer;
struct bm_games;
struct cson_object;
struct cson_value;

constexpr std::size_t BM_LAYOUTS_MAX = 32;
constexpr std::size_t BM_LAYOUT_BYTES_MAX = 16 * 1024;
constexpr std::size_t BM_LAYOUT_CONTROLS_MAX = 64;
constexpr std::size_t BM_LAYOUT_NAME_MAX = 32;
constexpr std::size_t BM_LAYOUT_LABEL_MAX = 64;
constexpr int BM_LAYOUT_GRID_MAX = 24;

struct bm_layout {
    std::string name;
    const bm_consumer* owner = nullptr;  // the game that declared it; not owned
    std::string json;                    // the validated layout, compact JSON text
};

// The layouts of a game link (bm_games::layouts).
struct bm_layout_store {
    std::vector<bm_layout> layouts;  // declaration order
};

// Whether text is a layout or control name (1..32 of A-Z a-z 0-9 _ . -).
bool layout_name_valid(std::string_view text);

// Checks a layout object; on success json is its validated text, else error says
// what is wrong ("controls[2].color: ..."). Exposed for tests.
bool layout_validate(const cson_value* layout, std::string* json, std::string* error);

// The "layout" command of a game (consumer_commands.cpp dispatches); sent_bytes
// is the length of the command's text as it arrived, without its zero byte.
void layout_command(bm_consumer* consumer, const cson_object* command, std::size_t sent_bytes);

// The arguments of a "label" command (the game commands of controllers/ carry it
// out): "control" a name (layout_name_valid) and "text" a label's text. false,
// out untouched, when either is missing, of another type or breaks its rule;
// else out points into command.
struct bm_label_update {
    const char* control = nullptr;
    const char* text = nullptr;
};
bool label_update_parse(const cson_object* command, bm_label_update* out);

// Forgets the layouts a departing game declared (consumer_release).
void layouts_forget_owner(bm_games* games, const bm_consumer* owner);

// The validated JSON text of the layout name, nullptr when none is declared.
const std::string* layout_find(const bm_games* games, std::string_view name);

// {"op":"AXIS", "cid":cid, "name":name, "x":x} and, for sticks, "y":y, to every game.
void notify_axis(bm_games* games, int cid, const char* name, double x, const double* y);
