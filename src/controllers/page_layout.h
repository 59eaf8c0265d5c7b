// Game-declared layouts on controllers (consumers/layout.h has the layouts and
// their rules): showing one on a browser controller and its text controls'
// updates. The AXIS messages its sticks and triggers send are page_axes.h's.
//
// Only the controller page draws layouts. Protocol 4 apps get "custom:NAME" by
// name in SPD and protocol 5 apps an SPD without "use", as for any custom kind.
//
//   desktop -> page  {"op":"SPD", "type":0, "use":"custom:NAME", "format":F,
//                     "layout":{...the validated layout...}}            signed
//                    {"op":"LABEL", "type":0, "control":NAME, "text":TEXT}  signed
//   page -> desktop  {"op":"AXIS", "name":NAME, "x":X} for a trigger (0..1),
//                    {"op":"AXIS", "name":NAME, "x":X, "y":Y} for a stick (-1..1,
//                    y negative up), signed and sequenced, never acknowledged
#pragma once

struct bm_client;
struct cson_value;

// Sends the layout of kind ("custom:NAME") to a connected page client when a game
// declared it; false (nothing sent) otherwise, and the caller sends SPD as usual.
bool controller_show_layout(bm_client* client, const char* kind, const char* format);

// A label update for a connected page client; other clients get nothing.
void controller_set_label(bm_client* client, const char* control, const char* text);
