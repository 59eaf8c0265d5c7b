// Virtual gamepads: one kernel uinput device per connected controller, so that
// native games read the phones as ordinary gamepads. The mapping of pad button
// names, states and tilt onto gamepad events (GamepadMap) is separate from the
// device writes, so it can be checked without a kernel.
//
// The module's record lives in the input record (bm_input::gamepads) and owns every
// device; a controller holds a borrowed bm_gamepad* between gamepad_connect and
// gamepad_disconnect. Rumble requests from games reach the controller through the
// callback handed to gamepad_connect. Everything runs on the loop thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct bm_input;
struct bm_loop;

// One evdev event (type, code, value) as written to the device.
struct bm_gamepad_event {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
    bool operator==(const bm_gamepad_event&) const = default;
};

// Stick and trigger ranges, as wired pads of the default layout report them.
constexpr std::int32_t BM_GAMEPAD_STICK_MAX = 32767;
constexpr std::int32_t BM_GAMEPAD_STICK_MIN = -32768;
// Tilt that gives full stick deflection, and tilt below which the stick rests.
constexpr double BM_GAMEPAD_TILT_FULL_DEG = 45.0;
constexpr double BM_GAMEPAD_TILT_DEAD_DEG = 3.0;
// Extra buttons (BTN_TRIGGER_HAPPY1 up) a device offers for names the table lacks.
constexpr int BM_GAMEPAD_EXTRA_BUTTONS = 40;
// The kernel's device-name limit (UINPUT_MAX_NAME_SIZE, its terminating NUL included).
constexpr std::size_t BM_GAMEPAD_NAME_MAX = 79;

// The state of one gamepad and the events that each pad event turns into. Events
// come out with their syncs (EV_SYN SYN_REPORT); a list without events means the
// pad event changed nothing.
class GamepadMap {
  public:
    // One button name. state "pressed" or "released"; anything else (nullptr
    // included) is a tap: press, sync, release, sync. seq orders events with a
    // state: one older than the last recorded for that name is ignored.
    std::vector<bm_gamepad_event> button(const char* name, std::int32_t seq, const char* state);
    // Accelerometer reading (any unit; the direction of gravity is what counts):
    // x and y tilt drive the left stick.
    std::vector<bm_gamepad_event> tilt(double x, double y, double z);
    // A stick (y given: x and y from -1 to 1, y negative up) or a trigger (no y: x
    // from 0 to 1) of a game's layout. "left" and "right" are the two sticks, "lt"
    // and "rt" the two triggers; another name takes the first stick or trigger
    // that no name has taken yet (first come), and is dropped when none is left.
    // The left stick is the one tilt drives.
    std::vector<bm_gamepad_event> axis(const char* name, double x, const double* y);
    // Everything held goes up and every axis back to rest, then a sync; empty when
    // nothing was held.
    std::vector<bm_gamepad_event> release_all();

    // The key code for a button name: the fixed table, else the extra button this
    // map gave the name (assigned on first sight); 0 when every extra is taken.
    std::uint16_t code_for(const char* name);

    // Keys and absolute axes every device offers (the extras included).
    static std::vector<std::uint16_t> device_keys();
    static std::vector<std::uint16_t> device_axes();

  private:
    enum Direction { UP, DOWN, LEFT, RIGHT, DIRECTIONS };
    std::vector<bm_gamepad_event> set_direction(int direction, bool down);
    std::int32_t hat_value(bool vertical) const;

    bool m_directions[DIRECTIONS] = {};
    std::map<std::uint16_t, bool> m_keys;            // key code -> down
    std::map<std::string, std::uint16_t> m_extras;   // name -> BTN_TRIGGER_HAPPYn
    std::map<std::string, std::int32_t> m_last_seq;  // name -> seq of its last state event
    std::int32_t m_stick_x = 0, m_stick_y = 0;
    enum AxisSlot { LEFT_STICK, RIGHT_STICK, LEFT_TRIGGER, RIGHT_TRIGGER, AXIS_SLOTS };
    std::map<std::string, int> m_axis_names;  // name -> AxisSlot
    bool m_slot_taken[AXIS_SLOTS] = {};
    std::int32_t m_right_x = 0, m_right_y = 0, m_left_trigger = 0, m_right_trigger = 0;
};

// Device identities.
enum class bm_gamepad_id {
    wired_pad,  // 0x045e/0x028e: the layout SDL's and Steam's mapping databases know
    generic,    // a neutral id; games need their own mapping
};

struct bm_gamepad_options {
    bool enabled = true;
    bm_gamepad_id id = bm_gamepad_id::wired_pad;
    std::string uinput_path = "/dev/uinput";
};

struct bm_gamepads;  // the module's record, defined in gamepad.cpp
struct bm_gamepads_deleter {
    void operator()(bm_gamepads* gamepads) const;
};
struct bm_gamepad;  // one device

// Opens the module in input (creating thread, after input_open). Checks that the
// uinput node opens for writing; when it does not (or options.enabled is false),
// gamepads stay off and gamepad_connect returns nullptr. Never fails the server.
void gamepads_open(bm_input* input, const bm_gamepad_options& options);
// The summary's line after "gamepads: ": "on (/dev/uinput, id 045e:028e)" or
// "off (<reason>; <fix>)".
std::string gamepads_status(const bm_input* input);
// Loop thread, at shutdown: every device left is released and, a tenth of a
// second later (the loop waits), destroyed.
void gamepads_close(bm_input* input);

// Called with the effect's length in milliseconds when a game plays a rumble effect.
using bm_gamepad_rumble_fn = void (*)(void* context, std::int32_t duration_ms);

// A new device for the controller with player index (cid) and player name; nullptr
// when gamepads are off or the device could not be created (a line on standard
// error). The device is the module's; the caller gives it back with
// gamepad_disconnect.
bm_gamepad* gamepad_connect(bm_input* input, int index, const std::string& player,
                            bm_gamepad_rumble_fn rumble, void* context);
// Releases everything held (with a sync) at once and destroys the device a tenth
// of a second later, so that readers see the releases first; the rumble callback
// is not called after this. nullptr: no-op.
void gamepad_disconnect(bm_input* input, bm_gamepad* gamepad);

// Pad events and tilt for one device; gamepad may be nullptr (nothing happens).
// buttons: names separated by "|", as the pads send them.
void gamepad_buttons(bm_gamepad* gamepad, std::int32_t seq, const char* buttons, const char* state);
void gamepad_tilt(bm_gamepad* gamepad, double x, double y, double z);
// A stick or trigger of a game's layout (GamepadMap::axis); y nullptr for a trigger.
void gamepad_axis(bm_gamepad* gamepad, const char* name, double x, const double* y);

// Why path (the uinput node) did not open with errno error, and the fix:
// "/dev/uinput: No such file or directory; load the uinput module (modprobe uinput)".
std::string uinput_open_failure(const std::string& path, int error);

// The device name for index and player: "Brindlemarch Pad N (player)", cut to
// BM_GAMEPAD_NAME_MAX bytes on a character boundary, control bytes replaced.
std::string gamepad_device_name(int index, const std::string& player);
