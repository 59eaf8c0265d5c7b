// The sticks and triggers of the layout a page shows: which AXIS are heard, the
// repeats dropped, and each control held to its rate with its last value kept.
// The rules are page_axes.h's.
#include "controllers/page_axes.h"

#include <ev.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "consumers/layout.h"
#include "controllers/record.h"
#include "input/gamepad.h"
#include "json/cson.h"

namespace {

// The shortest time between two values of one control.
constexpr double AXIS_PERIOD_S = 1.0 / BM_AXIS_PER_SECOND;
// A turn is due at this much before its exact time: the loop's clock is read once
// per iteration, and a turn that comes a hair early is not put off for a whole
// timer round.
constexpr double TURN_SLACK_S = 1e-6;

// One stick or trigger of the shown layout.
struct page_axis {
    bool stick = false;       // sends x and y; a trigger sends x only
    bool sent = false;        // a value has been sent (sent_x, sent_y hold it)
    double sent_x = 0.0;      // the value last sent
    double sent_y = 0.0;      // the same, for a stick
    double sent_at = 0.0;     // ev_now of the last send
    bool waiting = false;     // x, y wait for the control's next turn
    double x = 0.0, y = 0.0;  // the value waiting
};

}  // namespace

struct bm_page_axes {
    bm_client* client = nullptr;  // the owner
    struct ev_loop* loop = nullptr;
    std::map<std::string, page_axis, std::less<>> controls;  // by name
    ev_timer turn_timer{};  // the next waiting control's turn; data = this
};

void bm_page_axes_deleter::operator()(bm_page_axes* axes) const {
    ev_timer_stop(axes->loop, &axes->turn_timer);
    delete axes;
}

namespace {

// The member as a finite double; false when absent, not a number or not finite.
bool finite_member(const cson_object* msg, const char* key, double* out) {
    const cson_value* value = cson_object_get(msg, key);
    if (!cson_value_is_number(value)) return false;
    *out = cson_value_get_double(value);
    return std::isfinite(*out);
}

void send_value(bm_page_axes* axes, const std::string& name, page_axis& control, double x,
                double y) {
    control.sent = true;
    control.sent_x = x;
    control.sent_y = y;
    control.sent_at = ev_now(axes->loop);
    control.waiting = false;
    bm_client* client = axes->client;
    const double* stick_y = control.stick ? &y : nullptr;
    notify_axis(client->owner->games, client->cid, name.c_str(), x, stick_y);
    gamepad_axis(client->pad.gamepad, name.c_str(), x, stick_y);
}

// Starts the timer for the earliest turn of a waiting control; none: stopped.
void arm_turn(bm_page_axes* axes) {
    ev_timer_stop(axes->loop, &axes->turn_timer);
    double due = INFINITY;
    for (const auto& [name, control] : axes->controls)
        if (control.waiting) due = std::min(due, control.sent_at + AXIS_PERIOD_S);
    if (!std::isfinite(due)) return;
    ev_timer_set(&axes->turn_timer, std::max(0.0, due - ev_now(axes->loop)), 0.0);
    ev_timer_start(axes->loop, &axes->turn_timer);
}

// Sends every waiting value whose turn has come (every one when all is set).
void send_due(bm_page_axes* axes, bool all) {
    const double now = ev_now(axes->loop);
    for (auto& [name, control] : axes->controls) {
        if (control.waiting && (all || now + TURN_SLACK_S >= control.sent_at + AXIS_PERIOD_S))
            send_value(axes, name, control, control.x, control.y);
    }
}

void on_turn(struct ev_loop*, ev_timer* timer, int) {
    auto* axes = static_cast<bm_page_axes*>(timer->data);
    send_due(axes, false);
    arm_turn(axes);
}

// A new value of control: sent now when its turn has come, else kept for it.
void offer(bm_page_axes* axes, const std::string& name, page_axis& control, double x, double y) {
    const bool same_as_sent = control.sent && x == control.sent_x && y == control.sent_y;
    if (control.waiting) {
        // Back to what was sent: nothing is left to send.
        control.waiting = !same_as_sent;
        control.x = x;
        control.y = y;
        if (!control.waiting) arm_turn(axes);
        return;
    }
    if (same_as_sent) return;
    if (!control.sent || ev_now(axes->loop) + TURN_SLACK_S >= control.sent_at + AXIS_PERIOD_S) {
        send_value(axes, name, control, x, y);
        return;
    }
    control.waiting = true;
    control.x = x;
    control.y = y;
    arm_turn(axes);
}

}  // namespace

void page_axes_show(bm_client* client, const cson_value* layout) {
    if (client->page_axes) {
        send_due(client->page_axes.get(), true);
        client->page_axes.reset();
    }
    const cson_array* controls =
        cson_value_get_array(cson_object_get(cson_value_get_object(layout), "controls"));
    if (controls == nullptr) return;
    std::unique_ptr<bm_page_axes, bm_page_axes_deleter> axes(new bm_page_axes);
    axes->client = client;
    axes->loop = client->owner->loop->event_loop;
    ev_timer_init(&axes->turn_timer, on_turn, 0.0, 0.0);
    axes->turn_timer.data = axes.get();
    const unsigned count = cson_array_length(controls);
    for (unsigned i = 0; i < count; ++i) {
        const cson_object* control = cson_value_get_object(cson_array_get(controls, i));
        const cson_value* type = cson_object_get(control, "type");
        const cson_value* name = cson_object_get(control, "name");
        if (!cson_value_is_string(type) || !cson_value_is_string(name)) continue;
        const std::string_view kind = cson_value_get_cstr(type);
        if (kind != "stick" && kind != "trigger") continue;
        axes->controls[cson_value_get_cstr(name)].stick = kind == "stick";
    }
    if (!axes->controls.empty()) client->page_axes = std::move(axes);
}

void axis_event(bm_client* client, int seq, int last, const cson_value* msg) {
    if (seq <= last || !client->page_axes) return;
    bm_page_axes* axes = client->page_axes.get();
    const cson_object* object = cson_value_get_object(msg);
    const cson_value* name = cson_object_get(object, "name");
    if (!cson_value_is_string(name)) return;
    const std::string_view text(cson_value_get_cstr(name), cson_value_get_string_length(name));
    auto found = axes->controls.find(text);
    if (found == axes->controls.end()) return;
    page_axis& control = found->second;
    double x = 0.0, y = 0.0;
    if (!finite_member(object, "x", &x)) return;
    const bool has_y = cson_object_get(object, "y") != nullptr;
    if (has_y != control.stick) return;
    if (control.stick) {
        if (!finite_member(object, "y", &y)) return;
        x = std::clamp(x, -1.0, 1.0);
        y = std::clamp(y, -1.0, 1.0);
    } else {
        x = std::clamp(x, 0.0, 1.0);
    }
    offer(axes, found->first, control, x, y);
}
