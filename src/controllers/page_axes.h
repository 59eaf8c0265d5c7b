// The AXIS messages of a page's sticks and triggers, on their way to the games
// and the controller's virtual gamepad.
//
// Only a controller that shows a game's layout (page_layout.h) has sticks and
// triggers, so only its AXIS are heard, and only for the controls of the layout
// it shows:
//
//   page -> desktop  {"op":"AXIS", "name":NAME, "x":X}          a trigger: no "y"
//                    {"op":"AXIS", "name":NAME, "x":X, "y":Y}   a stick: both
//
// A value equal to the one the control last sent goes nowhere. Each control is
// heard at most BM_AXIS_PER_SECOND times a second: a value that comes sooner waits
// for the control's next turn, replaced by any newer one meanwhile, so that the
// last value always arrives. Games and the gamepad see the same values.
//
// Everything here runs on the loop thread.
#pragma once

struct bm_client;
struct cson_value;

constexpr double BM_AXIS_PER_SECOND = 60.0;

// The layout (validated, as a game declared it) that client's page now shows, or
// nullptr when it shows none (a built-in pad). What the previous layout's
// controls held back is sent first, so a control's last value is not lost with
// its layout.
void page_axes_show(bm_client* client, const cson_value* layout);

// An AXIS message of client with its sequence number (seq) and the highest one seen
// before (last). Dropped when it was seen already, when the client shows no
// layout, when the name is none of the shown layout's sticks and triggers, when
// "x" (or a stick's "y") is missing or not a finite number, or when a trigger has
// a "y"; values are clamped to their range (stick -1..1, trigger 0..1).
void axis_event(bm_client* client, int seq, int last, const cson_value* msg);
